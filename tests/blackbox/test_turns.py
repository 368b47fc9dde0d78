#!/usr/bin/env python3
"""Sweeps that take turns: while requests overlap, one pass runs per session
directory and one more request waits to run the next; the others leave their
sweep to that one.  No request loses its sweep, no two passes run at once
but for a request that sweeps alone because it cannot have a turn, every
wait is bounded, and at rest the lock file is the only hidden file and
holds no lock."""

import os
import signal
import subprocess
import time
import unittest

import harness
from harness import (HAS_STRACE, INVALID_ID, IS_ROOT, NOBODY, OK, expired, live, plant,
                     record_bytes, uptime, wait_until, write_files)

# Every call by which either release of the program takes or drops a lock.
LOCK_CALLS = "flock,fcntl"


def next_turn_held(directory):
    """Whether some request holds the next turn on a hidden file of
    `directory`."""
    for name in os.listdir(directory):
        if name.startswith("."):
            try:
                if harness.lock_held(os.path.join(directory, name), "OFDLCK", harness.NEXT_BYTE):
                    return True
            except OSError:
                pass
    return False


class TurnsTest(harness.SessionDirTest):
    """Requests started in the background, traced or not."""

    def start(self, query=None, stdout=subprocess.DEVNULL, prefix=(), extra_env=None,
              program=None):
        return subprocess.Popen(list(prefix) + (program or harness.PROGRAM),
                                env=harness.environment(query, self.prefix, extra_env),
                                stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.DEVNULL)

    def traced(self, query, trace, calls, injections=(), user=None):
        """A request under strace, its calls written to TRACE.PID files; as
        `user` when given."""
        prefix, program = ([], None) if user is None else harness.as_user(user, self.root)
        # The tracer runs as this user, to write its traces.
        return self.start(query, prefix=harness.strace(trace, calls, injections) + prefix,
                          extra_env=harness.TRACED_ENV, program=program)

    def slow_pass(self, trace, seconds, user=None, injections=()):
        """A request that only sweeps, each batch of its listing held up: its
        pass must run, so the sweep's bound says that something may be due,
        as after a writer's record."""
        harness.lower_bound(self.dir)
        calls = ["getdents64"] + [injection.split(":")[0] for injection in injections]
        return self.traced(None, trace, calls,
                           ["getdents64:delay_enter=%d" % (seconds * 1e6)] + list(injections),
                           user)

    def kill_mid_pass(self, trace):
        """Starts a request that only sweeps and kills it (SIGKILL) once its
        pass is under way."""
        killed = self.slow_pass(trace, 30)
        self.assertTrue(harness.held_up_at(killed, "getdents64"))
        os.kill(harness.traced_child(killed), signal.SIGKILL)
        killed.kill()  # Its tracer would sit out the delay.
        killed.wait()

    def start_long_sweep(self, records=100000):
        """A request whose pass over many live records is under way."""
        write_files(self.dir, ("l%d" % i for i in range(records)), live())
        lock = harness.open_lock_file(self.dir)
        os.close(lock)
        harness.lower_bound(self.dir)
        long_sweep = self.start()
        path = os.path.join(self.dir, harness.LOCK_FILE)
        wait_until(lambda: harness.lock_held(path, "OFDLCK", harness.RUNNING_BYTE) or
                   long_sweep.poll() is not None, seconds=30, what="the long sweep's turn")
        time.sleep(0.05)  # Well inside its pass.
        self.assertIsNone(long_sweep.poll(), "the long sweep ended before it was seen")
        return long_sweep


class Turns(TurnsTest):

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
                self.assert_at_rest()
                for name in self.names():
                    os.remove(os.path.join(self.dir, name))

    def test_at_most_two_requests_stay_after_their_response(self):
        # A pass is under way (the test holds its turn) while eight requests
        # come: one waits to run the next pass, and the others leave their
        # sweep to it and end, however long a loaded machine takes to let
        # them.  One that ran a pass of its own would wait for the running
        # one for turn_wait_seconds, longer than the test looks.
        write_files(self.dir, ("l%d" % i for i in range(200)), live())
        with harness.pass_under_way(self.dir):
            plant(self.dir, "old", expired())
            processes = [self.start("sessionid=c%d&url=x" % i, stdout=subprocess.PIPE)
                         for i in range(8)]
            for process in processes:
                self.assertEqual(process.stdout.read(), OK)  # The end of its response.
                process.stdout.close()

            def alive():
                return [process for process in processes if process.poll() is None]

            wait_until(lambda: len(alive()) <= 1, seconds=CONSTANTS["turn_wait_seconds"] / 2,
                       what="all but one request to end")
            self.assertEqual(len(alive()), 1, "no request waits to run the next pass")
            self.assertTrue(next_turn_held(self.dir))
        for process in processes:
            self.assertEqual(process.wait(timeout=120), 0)
        self.assertNotIn("old", self.names(), "the waiter ran no pass once the other ended")
        self.assert_at_rest()

    def test_nothing_of_the_turns_is_left_at_rest(self):
        write_files(self.dir, ("l%d" % i for i in range(5000)), live())
        write_files(self.dir, ("e%d" % i for i in range(500)), expired())
        processes = [self.start("sessionid=s%d&url=x" % (i % 5)) for i in range(40)]
        for process in processes:
            self.assertEqual(process.wait(timeout=120), 0)
        names = self.names()
        self.assert_at_rest()
        self.assertEqual(len(names), 5005)
        self.assertFalse([n for n in names if n.startswith("e")])

    @unittest.skipUnless(HAS_STRACE, "needs strace")
    def test_a_request_whose_locks_fail_leaves_one_pass_at_a_time(self):
        # A request makes the lock file and is held up at its first lock
        # call, which then fails; meanwhile another request's pass begins on
        # that file.  The failing request may sweep alone, but a request
        # that comes after it must not run beside the pass.
        write_files(self.dir, ("l%d" % i for i in range(200)), live())
        trace = os.path.join(self.root, "trace")
        failing = self.traced(None, trace + "-failing", ["getdents64", "flock", "fcntl"],
                              [LOCK_CALLS + ":delay_enter=1000000:error=ENOLCK"])
        wait_until(lambda: [n for n in os.listdir(self.dir) if n.startswith(".")],
                   what="the file it makes")
        running = self.slow_pass(trace, 1.5)
        self.assertEqual(failing.wait(timeout=30), 1)
        after = self.traced(None, trace, ["getdents64"])
        self.assertEqual(after.wait(timeout=30), 1)
        self.assertEqual(running.wait(timeout=30), 1)
        passes = harness.listing_passes(trace)
        self.assertEqual(len(passes), 2, passes)
        self.assertEqual(harness.overlapping(passes), [], "two passes ran at once")
        self.assert_at_rest()

    @unittest.skipUnless(IS_ROOT and HAS_STRACE, "needs root and strace")
    def test_a_run_by_hand_as_root_leaves_the_web_servers_turns_working(self):
        # Root runs the program by hand in the web server's directory and
        # is killed mid-pass; an earlier release's turn file of root's lies
        # there too.  The web server's requests, held up at each delete and
        # at each batch of their listing, must still run one pass at a time.
        os.chmod(self.root, 0o755)
        os.chown(self.dir, NOBODY, NOBODY)
        write_files(self.dir, ("l%d" % i for i in range(200)), live(), owner=(NOBODY, NOBODY))
        trace = os.path.join(self.root, "trace")
        self.kill_mid_pass(trace + "-root")
        earlier = plant(self.dir, ".sweep.lock", "")
        os.utime(earlier, (time.time() - 3600, time.time() - 3600))
        slow = ["unlinkat:delay_enter=300000"]
        first = self.slow_pass(trace, 0.5, NOBODY, slow)
        time.sleep(0.1)
        second = self.slow_pass(trace, 0.5, NOBODY, slow)
        time.sleep(0.3)
        third = self.slow_pass(trace, 0.5, NOBODY, slow)
        for process in (first, second, third):
            self.assertEqual(process.wait(timeout=60), 1)
        passes = harness.listing_passes(trace)
        self.assertGreaterEqual(len(passes), 2, passes)
        self.assertEqual(harness.overlapping(passes), [], "two passes ran at once")

    @unittest.skipUnless(HAS_STRACE, "needs strace")
    def test_a_waiter_that_cannot_let_go_of_its_turn_covers_nobody(self):
        # A waiter's turn comes, and the kernel fails to let go of the next
        # turn for it.  A request that comes once its pass has read the clock
        # must not leave its sweep to that pass: a record that expired
        # between the two must go.
        write_files(self.dir, ("l%d" % i for i in range(200)), live())
        trace = os.path.join(self.root, "trace")

        def setting(injections):
            runner = self.slow_pass(trace + "-runner", 1)
            wait_until(lambda: harness.held_up_at(runner, "getdents64", 0.1),
                       what="the running pass")
            waiter = self.start(prefix=harness.strace(
                trace + "-waiter", ["fcntl", "getdents64"],
                ["getdents64:delay_enter=6000000:when=1"] + injections, timed=False),
                extra_env=harness.TRACED_ENV)
            return runner, waiter

        # Which of the waiter's fcntl calls lets go of the next turn.
        runner, waiter = setting([])
        runner.wait(timeout=30)
        waiter.wait(timeout=30)
        which = harness.occurrence(trace + "-waiter", "fcntl",
                                   lambda line: "F_OFD_SETLK, {l_type=F_UNLCK" in line and
                                   "l_start=%d," % harness.NEXT_BYTE in line)
        self.assertIsNotNone(which)
        os.remove(trace + "-waiter")

        # A record the waiter's pass, beginning once the running one has
        # ended (in about two seconds), judges live, and that expires while
        # the waiter's pass goes on.
        soon = int(uptime())
        plant(self.dir, "soon", record_bytes(url="/soon", validtime=soon + 4))
        runner, waiter = setting(["fcntl:error=ENOLCK:when=%d" % which])
        wait_until(lambda: uptime() > soon + 5.2, what="the expiry")
        self.assertIsNone(waiter.poll(), "the waiter's pass ended too soon")
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        runner.wait(timeout=30)
        waiter.wait(timeout=30)
        self.assertNotIn("soon", self.names(),
                         "a request was left to a pass that began before its response")

    @unittest.skipUnless(HAS_STRACE, "needs strace")
    def test_nothing_is_left_where_locks_keep_failing(self):
        # A request killed mid-pass leaves what it leaves; then every lock
        # call fails, as on a network file system whose lock service is gone.
        # The directory must end as it is at rest.
        write_files(self.dir, ("l%d" % i for i in range(200)), live())
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        at_rest = sorted(n for n in os.listdir(self.dir) if n.startswith("."))
        trace = os.path.join(self.root, "trace")
        self.kill_mid_pass(trace + "-killed")
        for error in ("ENOLCK", "EINVAL"):
            with self.subTest(error=error):
                plant(self.dir, "old", expired())
                out = harness.run("sessionid=abc&url=x", self.prefix,
                                  prefix=harness.strace(trace + "-" + error, ["fcntl", "flock"],
                                                        [LOCK_CALLS + ":error=" + error]),
                                  extra_env=harness.TRACED_ENV)
                self.assertIn(out[0], (OK, harness.CREATE_FAILED))
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".")), at_rest)
        self.assert_at_rest()

    @unittest.skipUnless(HAS_STRACE, "needs strace")
    def test_bytes_left_in_the_lock_file_mislead_nobody(self):
        # The lock file holds bytes (an earlier release kept its waiter's
        # stamp in it, say), which nothing reads: stamps are locks, and die
        # with their holders.  A request that runs at once is not a waiter;
        # the next one waits behind it, and the one after that leaves its
        # sweep to the waiter.
        write_files(self.dir, ("l%d" % i for i in range(200)), live())
        fd = harness.open_lock_file(self.dir)
        os.pwrite(fd, (1).to_bytes(8, "little") + (2**64 - 2).to_bytes(8, "little"), 0)
        os.close(fd)
        trace = os.path.join(self.root, "trace")
        first = self.slow_pass(trace, 0.5)
        wait_until(lambda: harness.held_up_at(first, "getdents64", 0.1), what="the first pass")
        second = self.slow_pass(trace, 0.5)
        wait_until(lambda: next_turn_held(self.dir), what="the second, waiting")
        third = self.slow_pass(trace, 0.5)
        for process in (first, second, third):
            self.assertEqual(process.wait(timeout=30), 1)
        passes = harness.listing_passes(trace)
        self.assertEqual(harness.overlapping(passes), [], "two passes ran at once")
        self.assertEqual(len(passes), 2, passes)
        self.assert_at_rest()

    def test_a_prefix_without_a_slash_sweeps_alone(self):
        listed = os.path.join(self.dir, "p")
        os.mkdir(listed)
        plant(listed, "one", live())
        plant(self.dir, "pone", expired())
        self.assertEqual(harness.run(None, listed), (INVALID_ID, 1))
        self.assertEqual(self.names(), ["p"])
        self.assertEqual(self.names(listed), ["one"])


# The bounds of the waits, as the program has them.
CONSTANTS = harness.constants()


class TurnWait(TurnsTest):
    """The real bound on the wait for a running pass, which only the program
    itself and real time can show: a class of its own, so that it runs beside
    the others.  What a request does at each held byte and stamp age is
    tested in the process in tests/unit/lock_file_test.cpp, which holds the
    bytes and dates the stamps itself and waits a moment where the program
    waits seconds, so that every case takes a moment."""

    def test_a_stuck_turn_is_waited_for_turn_wait_seconds_then_swept_alone(self):
        # Another process holds the running turn and never lets go.  The
        # request is started with SIGALRM blocked, as a server may start it,
        # and (under strace) held up just after it set its alarm, until the
        # alarm has rung, before its wait has begun: the alarm that rings
        # again ends the wait all the same.  It sweeps on its own.
        wait = CONSTANTS["turn_wait_seconds"]
        holder = harness.open_lock_file(self.dir)
        self.addCleanup(os.close, holder)
        harness.hold_byte(holder, harness.RUNNING_BYTE)

        def alarm_blocked():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})

        prefix, extra_env = (), {}
        if HAS_STRACE:
            prefix = harness.strace(os.path.join(self.root, "alarm"), ["setitimer"],
                                    ["setitimer:delay_exit=%d:when=1" % ((wait + 1) * 1e6)])
            extra_env = harness.TRACED_ENV
        plant(self.dir, "old", expired())
        started = time.monotonic()
        out = harness.run("sessionid=abc&url=x", self.prefix, timeout=6 * wait,
                          preexec_fn=alarm_blocked, prefix=prefix, extra_env=extra_env)
        elapsed = time.monotonic() - started
        self.assertEqual(out, (OK, 0))
        self.assertNotIn("old", self.names())
        self.assertTrue(0.75 * wait < elapsed < 3 * wait, "waited %.1f s" % elapsed)


@unittest.skipUnless(HAS_STRACE, "needs strace")
class StaleWaiter(TurnsTest):
    """The real age at which a stopped waiter no longer stands for the
    requests after it, which only real processes and real time can show: a
    class of its own, so that it runs beside the others.  Which stamp ages
    count as fresh, and what a request does at each, is tested in the
    process in tests/unit/lock_file_test.cpp, which dates the stamps itself,
    so that every age takes a moment."""

    def test_a_stopped_waiter_stands_for_nobody_once_fresh_wait_seconds_have_passed(self):
        # A long pass runs, and the request that waits to run next is
        # stopped (SIGSTOP, a debugger, a frozen control group).  Nothing
        # renews its stamp: once it took the turn longer ago than a waiter
        # counts as waiting, a request no longer leaves its sweep to it.
        fresh = CONSTANTS["fresh_wait_seconds"]
        write_files(self.dir, ("l%d" % i for i in range(200)), live())
        trace = os.path.join(self.root, "trace")
        runner = self.slow_pass(trace, 3 * fresh)
        wait_until(lambda: harness.held_up_at(runner, "getdents64", 0.1),
                   what="the running pass")
        waiter = self.start()
        wait_until(lambda: next_turn_held(self.dir) and harness.blocked_in(waiter.pid, "fcntl"),
                   what="the waiter, its stamp taken")
        took_at = time.monotonic()
        os.kill(waiter.pid, signal.SIGSTOP)
        self.addCleanup(waiter.wait)
        self.addCleanup(os.kill, waiter.pid, signal.SIGKILL)
        # While it is young, the requests after it leave their sweep to it:
        # the setting is as meant.
        plant(self.dir, "early", expired())
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        self.assertIn("early", self.names())
        # Its stamp is in whole seconds of uptime, rounded up: a second more,
        # and one to spare.
        time.sleep(max(0.0, took_at + fresh + 2 - time.monotonic()))
        os.kill(harness.traced_child(runner), signal.SIGKILL)
        runner.kill()  # Its tracer would sit out the delay, and the pass with it.
        runner.wait()
        plant(self.dir, "late", expired())
        self.assertEqual(self.run_request(None, timeout=60), (INVALID_ID, 1))
        self.assertNotIn("late", self.names(), "the stopped waiter's stamp was still fresh")
        self.assertNotIn("early", self.names())


if __name__ == "__main__":
    harness.main()
