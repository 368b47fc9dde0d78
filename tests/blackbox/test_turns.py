#!/usr/bin/env python3
"""Sweeps that take turns: while requests overlap, one pass runs per session
directory and one more request waits to run the next; the others leave their
sweep to that one.  No request loses its sweep, the directory at rest holds
nothing of the turns, and without them every request sweeps on its own."""

import errno
import fcntl
import os
import shutil
import signal
import subprocess
import time
import unittest

import harness
from harness import INVALID_ID, OK, expired, live, plant, wait_until, write_files

TURN_FILE = ".sweep.lock"
IS_ROOT = os.geteuid() == 0
NOBODY = 65534
HAS_STRACE = shutil.which("strace") is not None


class Turns(harness.SessionDirTest):

    def start(self, query=None, stdout=subprocess.DEVNULL, prefix=(), extra_env=None):
        return subprocess.Popen(list(prefix) + harness.PROGRAM,
                                env=harness.environment(query, self.prefix, extra_env),
                                stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.DEVNULL)

    def traced(self, query, trace, calls, injections=()):
        """A request under strace, its calls written to TRACE.PID files."""
        return self.start(query, prefix=harness.strace(trace, calls, injections),
                          extra_env=harness.TRACED_ENV)

    def start_long_sweep(self, records=100000):
        """A request whose pass over many live records is under way."""
        write_files(self.dir, ("l%d" % i for i in range(records)), live())
        long_sweep = self.start()
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(self.dir, TURN_FILE)):
            self.assertIsNone(long_sweep.poll(), "the long sweep ended before it was seen")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.001)
        time.sleep(0.05)  # Well inside its pass.
        self.assertIsNone(long_sweep.poll())
        return long_sweep

    def test_a_request_during_a_long_sweep_has_its_own_sweep(self):
        for kill_the_long_sweep in (False, True):
            with self.subTest(killed=kill_the_long_sweep):
                long_sweep = self.start_long_sweep()
                plant(self.dir, "late", expired())
                later = self.start("sessionid=abc&url=x")
                if kill_the_long_sweep:
                    time.sleep(0.05)
                    long_sweep.kill()
                self.assertEqual(later.wait(timeout=120), 0)
                self.assertNotIn("late", self.names(),
                                 "the expired record outlived the request that came after it")
                long_sweep.wait(timeout=120)
                self.assertEqual(self.run_request(None), (INVALID_ID, 1))
                self.assertNotIn(TURN_FILE, self.names())
                for name in self.names():
                    os.remove(os.path.join(self.dir, name))

    def test_at_most_two_requests_stay_after_their_response(self):
        write_files(self.dir, ("l%d" % i for i in range(50000)), live())
        most = 0
        for _ in range(3):
            processes = [self.start("sessionid=c%d&url=x" % i, stdout=subprocess.PIPE)
                         for i in range(8)]
            for process in processes:
                self.assertEqual(process.stdout.read(), OK)  # The end of its response.
                process.stdout.close()
            # Those that leave their sweep to another exit at once; give them
            # a moment, then count the ones still alive.
            time.sleep(0.2)
            alive = sum(process.poll() is None for process in processes)
            most = max(most, alive)
            for process in processes:
                self.assertEqual(process.wait(timeout=120), 0)
        print("\nat most %d of 8 requests alive after their responses" % most)
        self.assertLessEqual(most, 2)
        self.assertEqual([n for n in self.names() if n.startswith(".")], [])

    def test_nothing_of_the_turns_is_left_at_rest(self):
        write_files(self.dir, ("l%d" % i for i in range(5000)), live())
        write_files(self.dir, ("e%d" % i for i in range(500)), expired())
        processes = [self.start("sessionid=s%d&url=x" % (i % 5)) for i in range(40)]
        for process in processes:
            self.assertEqual(process.wait(timeout=120), 0)
        names = self.names()
        self.assertEqual([n for n in names if n.startswith(".")], [])
        self.assertEqual(len(names), 5005)
        self.assertFalse([n for n in names if n.startswith("e")])

    def test_a_stuck_turn_is_waited_for_a_bounded_time(self):
        # Another process holds the running byte and never lets go; a
        # request waits for it about 20 seconds, then sweeps on its own.  It
        # does so even when started with SIGALRM blocked, and even when its
        # alarm rings before its wait has begun (the alarm is set, and the
        # process is held up, here by strace, before it blocks).
        path = os.path.join(self.dir, TURN_FILE)
        holder = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, holder)
        fcntl.lockf(holder, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0, os.SEEK_SET)

        def alarm_blocked():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})

        cases = {"alarm blocked": ((), {})}
        if HAS_STRACE:
            early = harness.strace(os.path.join(self.root, "alarm"), ["setitimer"],
                                   ["setitimer:delay_exit=21000000:when=1"])
            cases["alarm rings before the wait"] = (early, harness.TRACED_ENV)
        for case, (prefix, extra_env) in cases.items():
            with self.subTest(case=case):
                plant(self.dir, "old", expired())
                started = time.monotonic()
                out = harness.run("sessionid=abc&url=x", self.prefix, timeout=120,
                                  preexec_fn=alarm_blocked, prefix=prefix, extra_env=extra_env)
                elapsed = time.monotonic() - started
                self.assertEqual(out, (OK, 0))
                self.assertNotIn("old", self.names())
                self.assertTrue(15 < elapsed < 60, "waited %.1f s" % elapsed)

    @unittest.skipUnless(HAS_STRACE, "needs strace")
    def test_a_request_queued_on_a_removed_turn_file_goes_round_again(self):
        # The last runner sees that nobody waits, and then removes the turn
        # file: here it is held up just before the removal.  A request that
        # queues on the file meanwhile must not run its pass on the removed
        # file while the next arrival makes a new one and runs at once.
        write_files(self.dir, ("l%d" % i for i in range(200)), live())
        trace = os.path.join(self.root, "trace")
        last = self.traced(None, trace + "-last", ["getdents64", "unlinkat"],
                           ["unlinkat:delay_enter=1000000:when=1"])
        # Its listing is done once its second getdents64 has returned.
        wait_until(lambda: len(harness.listing_passes(trace + "-last")) == 1 and [
            c for c in harness.traced_calls(trace + "-last") if c[4] == "0"],
            what="the last runner's listing")
        time.sleep(0.2)  # Now it waits to remove the file.
        queued = self.traced(None, trace, ["getdents64"], ["getdents64:delay_enter=700000"])
        time.sleep(0.2)  # It has queued behind the last runner.
        self.assertEqual(last.wait(timeout=30), 1)
        time.sleep(0.3)  # The queued request's pass is under way.
        arrival = self.traced(None, trace, ["getdents64"])
        self.assertEqual(queued.wait(timeout=30), 1)
        self.assertEqual(arrival.wait(timeout=30), 1)
        passes = harness.listing_passes(trace)
        self.assertEqual(len(passes), 2, passes)
        self.assertEqual(harness.overlapping(passes), [], "two passes ran at once")
        self.assertNotIn(TURN_FILE, self.names())

    @unittest.skipUnless(HAS_STRACE and harness.CALL_NUMBERS, "needs strace")
    def test_a_turn_file_removed_before_it_is_opened_is_opened_again(self):
        # A request finds the turn file there when it tries to make it, and
        # the last one out removes it before the request opens it.  The
        # request must make a new one and take its turn on it, so that the
        # next arrival queues behind its pass instead of running beside it.
        write_files(self.dir, ("l%d" % i for i in range(200)), live())
        path = os.path.join(self.dir, TURN_FILE)
        plant(self.dir, TURN_FILE, "")
        trace = os.path.join(self.root, "openat")
        harness.run(None, self.prefix, extra_env=harness.TRACED_ENV,
                    prefix=["strace", "-qq", "-o", trace, "-e", "trace=openat"])
        which = harness.occurrence(trace, "openat",
                                   lambda line: TURN_FILE in line and "O_CREAT" not in line)
        self.assertIsNotNone(which)
        plant(self.dir, TURN_FILE, "")
        passes = os.path.join(self.root, "trace")
        held = self.traced(None, passes + "-held", ["getdents64", "openat"],
                           ["openat:delay_enter=500000:when=%d" % which,
                            "getdents64:delay_enter=300000"])
        self.assertTrue(harness.held_up_at(held, "openat"))
        os.remove(path)  # As the last one out does.

        def opened():
            for name in os.listdir(self.root):
                if name.startswith("trace-held."):
                    with open(os.path.join(self.root, name)) as f:
                        if "(DELAYED)" in f.read():
                            return True
            return False

        wait_until(opened, what="the held-up open")
        arrival = self.traced(None, passes, ["getdents64"], ["getdents64:delay_enter=300000"])
        self.assertEqual(held.wait(timeout=30), 1)
        self.assertEqual(arrival.wait(timeout=30), 1)
        found = harness.listing_passes(passes + "-held")
        found.update(harness.listing_passes(passes))
        self.assertEqual(len(found), 2, found)
        self.assertEqual(harness.overlapping(found), [], "two passes ran at once")
        self.assertNotIn(TURN_FILE, self.names())

    def test_a_stopped_waiter_is_trusted_for_a_bounded_time(self):
        # Another process holds the running byte; a request queues as next
        # and is stopped there (SIGSTOP, a debugger, a frozen cgroup).  While
        # it has waited no longer than a healthy waiter can, later requests
        # leave their sweep to it; once it has waited longer (its turn file
        # made to look so by its modification time), they sweep on their own.
        path = os.path.join(self.dir, TURN_FILE)
        holder = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, holder)
        fcntl.lockf(holder, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0, os.SEEK_SET)
        waiter = self.start("sessionid=w&url=x")
        self.addCleanup(waiter.wait)
        self.addCleanup(waiter.kill)
        wait_until(lambda: harness.lock_held(path, "OFDLCK", 1), what="the waiter")
        os.kill(waiter.pid, signal.SIGSTOP)
        for waited, swept in ((5, False), (3600, True)):
            with self.subTest(waited=waited):
                moment = time.time() - waited
                os.utime(path, (moment, moment))
                plant(self.dir, "old", expired())
                self.assertEqual(self.run_request(None), (INVALID_ID, 1))
                self.assertEqual("old" not in self.names(), swept)
        self.assertTrue(harness.lock_held(path, "OFDLCK", 1))

    @unittest.skipUnless(IS_ROOT, "needs root to leave a file of another user")
    def test_a_turn_file_of_another_user_is_replaced_once_it_is_old(self):
        # Root ran the program by hand and was interrupted mid-sweep: its
        # turn file, 0600, stays.  The web server's user cannot open it.
        # Once nobody has taken a turn on it for longer than a waiter waits,
        # it is left over: the request removes it, takes its turn on a file
        # of its own, and leaves nothing behind.  A young one may be a
        # running pass's: the request sweeps alone and leaves it.
        os.chmod(self.root, 0o755)
        os.chown(self.dir, NOBODY, NOBODY)
        copy = os.path.join(self.root, "session-register")
        shutil.copy(harness.PROGRAM[-1], copy)
        os.chmod(copy, 0o755)
        as_nobody = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        for age, left in ((3600, []), (5, [TURN_FILE])):
            with self.subTest(age=age):
                path = plant(self.dir, TURN_FILE, "")
                os.utime(path, (time.time() - age, time.time() - age))
                plant(self.dir, "old", expired())
                os.chown(os.path.join(self.dir, "old"), NOBODY, NOBODY)
                out = harness.run(None, self.prefix, prefix=as_nobody,
                                  program=harness.PROGRAM[:-1] + [copy])
                self.assertEqual(out, (INVALID_ID, 1))
                self.assertEqual(self.names(), left)

    @unittest.skipUnless(HAS_STRACE, "needs strace")
    def test_a_request_on_a_left_turn_file_is_not_taken_for_a_stopped_one(self):
        # A turn file left long ago by a killed runner looks old.  A request
        # that takes both turns on it at once holds the next turn for a
        # moment (here held up while it holds it): the next arrival must take
        # it for the waiter it is, and leave its sweep to it, not sweep
        # beside it.
        write_files(self.dir, ("l%d" % i for i in range(200)), live())
        path = plant(self.dir, TURN_FILE, "")
        trace = os.path.join(self.root, "fcntl")
        harness.run(None, self.prefix, extra_env=harness.TRACED_ENV,
                    prefix=["strace", "-qq", "-o", trace, "-e", "trace=fcntl"])
        which = harness.occurrence(trace, "fcntl",
                                   lambda line: "F_OFD_SETLK, {l_type=F_UNLCK" in line)
        self.assertIsNotNone(which)
        path = plant(self.dir, TURN_FILE, "")
        os.utime(path, (time.time() - 3600, time.time() - 3600))
        passes = os.path.join(self.root, "trace")
        held = self.traced(None, passes, ["getdents64", "fcntl"],
                           ["fcntl:delay_enter=700000:when=%d" % which])
        wait_until(lambda: harness.lock_held(path, "OFDLCK", 1), what="the next turn")
        arrival = self.traced(None, passes, ["getdents64"], ["getdents64:delay_enter=200000"])
        self.assertEqual(arrival.wait(timeout=30), 1)
        self.assertEqual(held.wait(timeout=30), 1)
        found = harness.listing_passes(passes)
        self.assertEqual(harness.overlapping(found), [], "two passes ran at once")
        self.assertEqual(len(found), 1, found)
        self.assertNotIn(TURN_FILE, self.names())

    @unittest.skipUnless(HAS_STRACE, "needs strace")
    def test_no_turn_file_is_left_where_locks_fail(self):
        # Locks that fail as on a network file system whose lock service is
        # gone (ENOLCK) or an old kernel (EINVAL): every request sweeps on
        # its own, and the turn file it made goes again.
        for error in ("ENOLCK", "EINVAL"):
            with self.subTest(error=error):
                plant(self.dir, "old", expired())
                trace = os.path.join(self.root, "trace-" + error)
                out = harness.run("sessionid=abc&url=x", self.prefix,
                                  prefix=harness.strace(trace, ["fcntl"],
                                                        ["fcntl:error=" + error]),
                                  extra_env=harness.TRACED_ENV)
                self.assertEqual(out, (OK, 0))
                self.assertEqual(self.names(), ["abc"])

    def test_a_left_turn_file_is_taken_over_and_removed(self):
        # As a sweeper killed mid-pass leaves it.
        plant(self.dir, TURN_FILE, "")
        plant(self.dir, "old", expired())
        self.assertEqual(self.run_request("sessionid=abc&url=x"), (OK, 0))
        self.assertEqual(self.names(), ["abc"])

    def test_without_turns_every_request_sweeps_on_its_own(self):
        # Something that is not a file stands at the turns' name: it is never
        # opened, and the request sweeps alone.
        cases = {
            "directory": lambda path: os.mkdir(path),
            "fifo": lambda path: os.mkfifo(path),
            "link": lambda path: os.symlink(os.path.join(self.root, "elsewhere"), path),
        }
        for case, make in cases.items():
            with self.subTest(case=case):
                path = os.path.join(self.dir, TURN_FILE)
                make(path)
                plant(self.dir, "old", expired())
                self.assertEqual(self.run_request(None), (INVALID_ID, 1))
                self.assertEqual(self.names(), [TURN_FILE])
                self.assertFalse(os.path.exists(os.path.join(self.root, "elsewhere")))
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                else:
                    os.remove(path)

    def test_a_prefix_without_a_slash_sweeps_alone(self):
        listed = os.path.join(self.dir, "p")
        os.mkdir(listed)
        plant(listed, "one", live())
        plant(self.dir, "pone", expired())
        self.assertEqual(harness.run(None, listed), (INVALID_ID, 1))
        self.assertEqual(self.names(), ["p"])
        self.assertEqual(self.names(listed), ["one"])


if __name__ == "__main__":
    harness.main()
