#!/usr/bin/env python3
"""The model of the coordination held to the program: each role's traced
system calls (a writer, a sweep with the turn, a waiter, a skip) map onto the
model's steps through the one table tests/model/steps, and come in the
table's order, every step of the role among them."""

import os
import re
import subprocess
import unittest

import harness
from harness import HAS_STRACE, expired, wait_until

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "model", "steps")
CALLS = "openat,renameat,renameat2,unlinkat,newfstatat,fcntl,pread64,pwrite64,write"


def steps_of(role):
    """The steps of `role` in the table's order: (step, pattern) pairs."""
    steps = []
    with open(TABLE) as table:
        for line in table:
            if line.startswith("#") or not line.strip():
                continue
            roles, step, pattern = line.rstrip("\n").split("\t")
            if role in roles.split(",") and pattern != "-":
                steps.append((step, re.compile(pattern)))
    return steps


def traced(trace):
    """The calls of a non-timed strace output, without their process IDs."""
    with open(trace) as f:
        return [re.sub(r"^\d+ +", "", line) for line in f if not line.startswith("+++")]


def check_order(test, role, calls):
    """Each call that a step of `role` stands for maps onto the earliest such
    step no earlier than the last one mapped; a call that only an earlier
    step stands for is out of the model's order.  Every step is seen."""
    steps = steps_of(role)
    at, seen = 0, set()
    for call in calls:
        later = [i for i in range(at, len(steps)) if steps[i][1].search(call)]
        if later:
            at = later[0]
            seen.add(steps[at][0])
        else:
            earlier = [steps[i][0] for i in range(at) if steps[i][1].search(call)]
            test.assertFalse(earlier, "%s: %r after %r, out of the model's order"
                             % (role, call, steps[at][0]))
    test.assertEqual([step for step, _ in steps if step not in seen], [],
                     "%s: steps not seen" % role)


@unittest.skipUnless(HAS_STRACE, "needs strace")
class ModelSteps(harness.SessionDirTest):
    def setUp(self):
        super().setUp()
        self.trace = os.path.join(self.root, "trace")

    def run_traced(self, query, name):
        trace = "%s.%s" % (self.trace, name)
        subprocess.run(harness.strace(trace, CALLS.split(","), timed=False) +
                       list(harness.PROGRAM),
                       env=harness.environment(query, self.dir + "/", harness.TRACED_ENV),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False, timeout=60)
        return traced(trace)

    @staticmethod
    def split_at_response(calls):
        for i, call in enumerate(calls):
            if call.startswith("write(1,"):
                return calls[:i], calls[i + 1:]
        return calls, []

    def test_turn_then_writer_then_skip(self):
        # The first request makes the lock file and sweeps with the turn,
        # deleting a file that expired long ago.
        with open(os.path.join(self.dir, "old"), "wb") as f:
            f.write(expired("old"))
        before, after = self.split_at_response(self.run_traced(None, "turn"))
        check_order(self, "turn", before + after)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "old")))
        # A writer: the lock file there, a record of its own that never
        # expires; its sweep, a second after the pass, skips.
        before, after = self.split_at_response(
            self.run_traced("sessionid=abc&url=new", "writer"))
        check_order(self, "writer", before)
        # Its sweep skips where it came within a second of the pass (a
        # loaded machine may make it later: then it runs a pass).
        running = dict(steps_of("turn"))["take_turns 1 lock F_WRLCK running_byte"]
        if not any(running.search(call) for call in after):
            # The skip's open is the writer's: its calls on the lock files.
            opening = [call for call in before
                       if '"%s"' % harness.LOCK_FILE in call or '".lock"' in call]
            check_order(self, "skip", opening + after)

    def test_waiter(self):
        # A pass runs (its running_byte held by the test): the request takes
        # the next turn, waits, and runs its pass once the turn is let go.
        fd = harness.open_lock_file(self.dir)
        try:
            # An expired record, with the bound lowered for it as a writer
            # would: no skip.
            harness.plant(self.dir, "old", expired("old"))
            harness.hold_byte(fd, harness.RUNNING_BYTE)
            trace = self.trace + ".waiter"
            waiter = subprocess.Popen(
                harness.strace(trace, CALLS.split(","), timed=False) + list(harness.PROGRAM),
                env=harness.environment(None, self.dir + "/", harness.TRACED_ENV),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lock_file = os.path.join(self.dir, harness.LOCK_FILE)
            wait_until(lambda: harness.lock_held(lock_file, "OFDLCK", harness.NEXT_BYTE),
                       what="the waiter's next turn")
        finally:
            os.close(fd)
        waiter.wait(timeout=60)
        check_order(self, "waiter", traced(trace))


if __name__ == "__main__":
    harness.main()
