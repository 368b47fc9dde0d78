#!/usr/bin/env python3
"""Sweeps that take turns: while requests overlap, one pass runs per session
directory and one more request waits to run the next; the others leave their
sweep to that one.  No request loses its sweep, the directory at rest holds
nothing of the turns, and without them every request sweeps on its own."""

import fcntl
import os
import signal
import subprocess
import time

import harness
from harness import INVALID_ID, OK, expired, live, plant, write_files

TURN_FILE = ".sweep.lock"


class Turns(harness.SessionDirTest):

    def start(self, query=None, stdout=subprocess.DEVNULL):
        return subprocess.Popen(harness.PROGRAM, env=harness.environment(query, self.prefix),
                                stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.DEVNULL)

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
        # request waits for it about 20 seconds, then sweeps on its own.
        # It does so even when started with SIGALRM blocked.
        path = os.path.join(self.dir, TURN_FILE)
        holder = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, holder)
        fcntl.lockf(holder, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0, os.SEEK_SET)
        plant(self.dir, "old", expired())

        def alarm_blocked():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})

        started = time.monotonic()
        out = harness.run("sessionid=abc&url=x", self.prefix, timeout=120,
                          preexec_fn=alarm_blocked)
        elapsed = time.monotonic() - started
        self.assertEqual(out, (OK, 0))
        self.assertNotIn("old", self.names())
        self.assertTrue(15 < elapsed < 60, "waited %.1f s" % elapsed)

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
