#!/usr/bin/env python3
"""The directory lock: writers hold it shared around their rename, a sweep
exclusively around its check and delete, all waits of a request share one
budget of about a second, and a lock not had (held too long, or a lock
error that does not mean "no locks here") is never taken for one had."""

import os
import signal
import subprocess
import time
import unittest

import harness
from harness import (CREATE_FAILED, HAS_STRACE, INVALID_ID, IS_ROOT, NOBODY, OK, expired, live,
                     plant, wait_until)

# Lock errors that a kernel reports when it is short of something for a
# while: a network file system whose lock service is gone, a control group
# out of memory.  Neither means that the file system has no locks.
TRANSIENT_ERRORS = ("ENOLCK", "ENOMEM")

# Every call by which either release of the program takes or drops a lock.
LOCK_CALLS = "flock,fcntl"

# A request's whole wait for the directory lock, in microseconds, as the
# program has it.
LOCK_WAIT_US = harness.constants()["lock_wait_budget_ns"] // 1000


class HeldLocks(harness.SessionDirTest):
    """Another process holds the directory lock."""

    def hold_lock(self, shared):
        fd = harness.open_lock_file(self.dir)
        self.addCleanup(harness.close_quietly, fd)
        harness.hold_byte(fd, harness.DIRECTORY_BYTE, shared)
        return fd

    def test_a_request_waits_about_a_second_in_all(self):
        fd = self.hold_lock(shared=True)
        for i in range(20):
            plant(self.dir, "e%d" % i, expired())
        started = time.monotonic()
        self.assertEqual(self.run_request("sessionid=abc&url=x"), (OK, 0))
        elapsed = time.monotonic() - started
        self.assertLess(elapsed, 4, "the request waited %.1f s" % elapsed)
        # The deletes were passed over; a later sweep takes them.
        self.assertEqual(len(self.names()), 21)
        os.close(fd)
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        self.assertEqual(self.names(), ["abc"])

    def test_writer_and_sweep_share_the_bound(self):
        # The writer's wait spends the budget, and without the lock it must
        # not rename (a sweep that holds the lock may be about to delete the
        # old record); so the refresh fails and the old record stays.  The
        # sweep's deletes then wait no more (each would otherwise have
        # waited a second of its own).
        self.hold_lock(shared=False)
        plant(self.dir, "abc", live("old"))
        for i in range(3):
            plant(self.dir, "old%d" % i, expired())
        started = time.monotonic()
        self.assertEqual(self.run_request("sessionid=abc&url=x"), (CREATE_FAILED, 1))
        elapsed = time.monotonic() - started
        self.assertLess(elapsed, 2.5, "the request waited %.1f s" % elapsed)
        self.assertEqual(self.names(), ["abc", "old0", "old1", "old2"])
        self.assertEqual(self.read("abc"), live("old"))


    @unittest.skipUnless(HAS_STRACE, "needs strace")
    def test_no_ok_for_a_record_that_a_sweep_deletes(self):
        # A sweep has judged the expired record "abc" and holds the lock to
        # delete it, and is held up there for longer than a writer's whole
        # wait.  A refresh of "abc" meanwhile must not answer OK: its record
        # would be the one deleted.  The hold lasts three times that wait,
        # so that a refresh whose start a loaded machine holds up for a
        # while still waits inside it.
        plant(self.dir, "abc", expired())
        trace = os.path.join(self.root, "trace")
        sweep = harness.start_traced(None, self.prefix, trace, ["unlinkat"],
                                     ["unlinkat:delay_enter=%d:when=1" % (3 * LOCK_WAIT_US)])
        self.assertTrue(harness.held_up_at(sweep, "unlinkat"))
        out = self.run_request("sessionid=abc&url=new&validtime=3600")
        self.assertEqual(sweep.wait(timeout=30), 1)
        names = self.names()
        if out == (OK, 0):
            self.assertIn("abc", names, "the refresh answered OK and its record was deleted")
        self.assertEqual(out, (CREATE_FAILED, 1))
        self.assertEqual(names, [])


@unittest.skipUnless(HAS_STRACE, "needs strace")
class LockNotHad(harness.SessionDirTest):
    """A sweep has judged the expired record "abc" and is about to delete it
    when a refresh of "abc" comes: whoever does not have the lock must not
    act as if it did."""

    def start_sweep(self, injections):
        """A sweep, held up at its delete of "abc" for longer than a writer's
        whole wait, if it deletes it.  Which of its unlinkat calls that is
        comes from a trace of the same sweep."""
        plant(self.dir, "abc", expired())
        dry_run = os.path.join(self.root, "dry-run")
        harness.run(None, self.prefix, extra_env=harness.TRACED_ENV,
                    prefix=harness.strace(dry_run, ["unlinkat", "flock", "fcntl"], injections,
                                           timed=False))
        which = harness.occurrence(dry_run, "unlinkat", lambda line: '"abc"' in line)
        plant(self.dir, "abc", expired())
        if which is not None:
            injections = ["unlinkat:delay_enter=1500000:when=%d" % which] + injections
        trace = os.path.join(self.root, "sweep")
        return harness.start_traced(None, self.prefix, trace, ["unlinkat", "flock", "fcntl"],
                                    injections)

    def test_a_writer_whose_lock_fails_answers_no_ok(self):
        for error in TRANSIENT_ERRORS:
            with self.subTest(error=error):
                sweep = self.start_sweep([])
                self.assertTrue(harness.held_up_at(sweep, "unlinkat"))
                out = harness.run("sessionid=abc&url=new&validtime=3600", self.prefix,
                                  prefix=harness.strace(os.path.join(self.root, "writer"),
                                                        LOCK_CALLS.split(","),
                                                        [LOCK_CALLS + ":error=" + error]),
                                  extra_env=harness.TRACED_ENV)
                self.assertEqual(sweep.wait(timeout=30), 1)
                if out == (OK, 0):
                    self.assertIn("abc", self.names(),
                                  "the refresh answered OK and its record was deleted")
                self.assertEqual(out, (CREATE_FAILED, 1))
                self.assertEqual(self.names(), [])

    def test_a_sweep_whose_lock_fails_deletes_nothing(self):
        for error in TRANSIENT_ERRORS:
            with self.subTest(error=error):
                # A sweep that would delete without the lock does so...
                sweep = self.start_sweep([LOCK_CALLS + ":error=" + error])
                # ...and is held up at it.
                harness.held_up_at(sweep, "unlinkat", seconds=2)
                out = self.run_request("sessionid=abc&url=new&validtime=3600")
                self.assertEqual(sweep.wait(timeout=30), 1)
                self.assertEqual(out, (OK, 0))
                self.assertIn("abc", self.names(), "the refresh answered OK was deleted")
                self.assertTrue(self.read("abc").startswith(b"URL='new'\n"))


# What every lock call of a request meets on a file system without such
# locks, as a kernel without open-file-description locks answers.
NO_LOCKS = LOCK_CALLS + ":error=EINVAL"


@unittest.skipUnless(HAS_STRACE, "needs strace")
class Unguarded(harness.SessionDirTest):
    """Where no request can hold the directory lock (a file system without
    such locks: every lock call fails with EINVAL, for every request alike),
    writers rename without it, and a sweep's delete, by moving the name
    aside, must still never take a refresh with it."""

    def start_held_up_sweep(self, signal_name=None):
        """A sweep that has judged the expired record "abc" and is held up at
        its move of the name aside; with `signal_name`, sent that signal at
        its next step, its look at what it moved."""
        injections = [NO_LOCKS, "renameat:delay_enter=600000:when=1"]
        if signal_name:
            # Which of its fstatat calls looks at what it moved, from a
            # trace of the same sweep, in the same directory: with its lock
            # file made, as it is for the sweep held up (a C library may
            # make fstat() an fstatat() too).
            harness.close_quietly(harness.open_lock_file(self.dir))
            plant(self.dir, "abc", expired())
            dry_run = os.path.join(self.root, "dry-run")
            harness.run(None, self.prefix, extra_env=harness.TRACED_ENV,
                        prefix=harness.strace(dry_run, ["fcntl", "flock", "newfstatat"], [NO_LOCKS],
                                               timed=False))
            which = harness.occurrence(dry_run, "newfstatat", lambda line: '".abc.' in line)
            self.assertIsNotNone(which)
            injections.append("newfstatat:signal=%s:when=%d" % (signal_name, which))
        plant(self.dir, "abc", expired())
        trace = os.path.join(self.root, "sweep")
        sweep = harness.start_traced(None, self.prefix, trace,
                                     ["fcntl", "flock", "renameat", "newfstatat"], injections)
        self.assertTrue(harness.held_up_at(sweep, "renameat"))
        return sweep

    def refresh(self):
        return harness.run("sessionid=abc&url=new&validtime=3600", self.prefix,
                           prefix=harness.strace(os.path.join(self.root, "writer"),
                                                 LOCK_CALLS.split(","), [NO_LOCKS]),
                           extra_env=harness.TRACED_ENV)

    def assert_refreshed(self):
        self.assertIn("abc", self.names(), "the refresh answered OK was deleted")
        self.assertTrue(self.read("abc").startswith(b"URL='new'\n"))
        self.assertEqual([n for n in self.names() if n.startswith(".")], [])

    def test_a_refresh_that_meets_an_unguarded_delete_keeps_its_record(self):
        sweep = self.start_held_up_sweep()
        self.assertEqual(self.refresh(), (OK, 0))
        self.assertEqual(sweep.wait(timeout=30), 1)
        self.assert_refreshed()

    def test_no_signal_strands_a_refresh_that_was_moved_aside(self):
        # A signal comes while the refresh is under the name of the sweep's
        # own: it takes effect only once the refresh is back, and ends the
        # sweep then, but for those blocked after the response, which never
        # do.
        blocked_after_the_response = {"SIGTERM", "SIGALRM", "SIGABRT"}
        for name in ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGUSR1", "SIGUSR2",
                     "SIGALRM", "SIGABRT"):
            with self.subTest(signal=name):
                sweep = self.start_held_up_sweep(name)
                self.assertEqual(self.refresh(), (OK, 0))
                status = sweep.wait(timeout=30)
                self.assertEqual(status, 1 if name in blocked_after_the_response
                                 else -getattr(signal, name))
                self.assert_refreshed()
                os.remove(os.path.join(self.dir, "abc"))


@unittest.skipUnless(HAS_STRACE, "needs strace")
class RecordLocks(harness.SessionDirTest):
    """A kernel without open-file-description locks (before Linux 3.15)
    answers their commands with EINVAL: record locks, which conflict with
    them and which every kernel has, serve instead, and requests still
    coordinate."""

    def test_a_request_that_meets_no_open_file_description_locks_takes_record_locks(self):
        # Another request's sweep holds the directory lock; the refresh,
        # whose first lock call meets what an older kernel says, must wait
        # for it as any other would, and answer no OK.
        plant(self.dir, "abc", live("old"))
        holder = harness.open_lock_file(self.dir)
        self.addCleanup(harness.close_quietly, holder)
        harness.hold_byte(holder, harness.DIRECTORY_BYTE)
        trace = os.path.join(self.root, "trace")
        out = harness.run("sessionid=abc&url=new", self.prefix, extra_env=harness.TRACED_ENV,
                          prefix=harness.strace(trace, ["fcntl"], ["fcntl:error=EINVAL:when=1"],
                                                timed=False))
        self.assertEqual(out, (CREATE_FAILED, 1))
        self.assertEqual(self.read("abc"), live("old"))
        with open(trace) as f:
            calls = f.read()
        self.assertIn("F_SETLK, {l_type=F_RDLCK", calls)
        os.close(holder)
        # Once the lock is free, it writes and sweeps with record locks.
        out = harness.run("sessionid=abc&url=new", self.prefix, extra_env=harness.TRACED_ENV,
                          prefix=harness.strace("/dev/null", ["fcntl"],
                                                ["fcntl:error=EINVAL:when=1"], timed=False))
        self.assertEqual(out, (OK, 0))
        self.assertTrue(self.read("abc").startswith(b"URL='new'\n"))
        self.assert_at_rest()


class OtherReaders(harness.SessionDirTest):
    """Anybody who may read the directory may take a lock on it; nobody but
    the program's own user (and root) may open its lock file."""

    def test_a_lock_on_the_directory_blocks_nobody(self):
        os.chmod(self.root, 0o755)
        os.chmod(self.dir, 0o755)
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))  # The lock file is made.
        for shared in (False, True):
            with self.subTest(shared=shared):
                plant(self.dir, "old", expired())
                plant(self.dir, "abc", live("old"))
                with harness.adversary(self.dir, shared) as holding:
                    self.assertIn(self.dir, holding)
                    if IS_ROOT:
                        self.assertNotIn(os.path.join(self.dir, harness.LOCK_FILE), holding)
                    started = time.monotonic()
                    out = self.run_request("sessionid=abc&url=new")
                    elapsed = time.monotonic() - started
                self.assertEqual(out, (OK, 0))
                self.assertLess(elapsed, 1, "the request waited")
                self.assertEqual(self.names(), ["abc"])
                self.assertTrue(self.read("abc").startswith(b"URL='new'\n"))

    @unittest.skipUnless(IS_ROOT, "needs root to be another user")
    def test_another_user_cannot_take_the_lock_file(self):
        os.chmod(self.root, 0o755)
        os.chmod(self.dir, 0o755)
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        status = os.stat(os.path.join(self.dir, harness.LOCK_FILE))
        self.assertEqual(status.st_mode & 0o777, 0o600)
        probe = subprocess.run(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             "cat", os.path.join(self.dir, harness.LOCK_FILE)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertNotEqual(probe.returncode, 0)


if __name__ == "__main__":
    harness.main()
