#!/usr/bin/env python3
"""The lock file: made once, exclusively, and kept; given by root to the
directory's owner; used only when it is as the program makes it, and never
opened, followed or trusted otherwise."""

import os
import signal
import stat
import subprocess
import sys
import time
import unittest

import harness
from harness import (HAS_STRACE, INVALID_ID, IS_ROOT, LOCK_FILE, NOBODY, OK, expired, live,
                     plant, wait_until)

# The hidden names under which a release of the program has kept the file
# that coordinates its requests.
HIDDEN_NAMES = (LOCK_FILE, ".sweep.lock")


class MadeOnce(harness.SessionDirTest):

    def test_the_lock_file_is_made_once_and_kept(self):
        self.assertEqual(self.run_request("sessionid=abc&url=x"), (OK, 0))
        path = os.path.join(self.dir, LOCK_FILE)
        first = os.stat(path, follow_symlinks=False)
        self.assertTrue(stat.S_ISREG(first.st_mode))
        self.assertEqual((stat.S_IMODE(first.st_mode), first.st_nlink, first.st_uid),
                         (0o600, 1, os.geteuid()))
        for query in (None, "sessionid=abc&url=y", "sessionid=def&url=z&validtime=-1"):
            self.run_request(query)
        later = os.stat(path)
        self.assertEqual((later.st_ino, later.st_dev), (first.st_ino, first.st_dev))
        self.assertEqual(self.names(), ["abc"])
        self.assert_at_rest()

    @unittest.skipUnless(IS_ROOT, "needs root")
    def test_root_gives_the_lock_file_to_the_directorys_owner(self):
        # Root runs the program by hand in the web server's directory; the
        # web server's user must go on taking turns through the same file.
        os.chmod(self.root, 0o755)
        os.chown(self.dir, NOBODY, NOBODY)
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        path = os.path.join(self.dir, LOCK_FILE)
        made = os.stat(path)
        self.assertEqual((made.st_uid, made.st_gid, stat.S_IMODE(made.st_mode)),
                         (NOBODY, NOBODY, 0o600))
        prefix, program = harness.as_user(NOBODY, self.root)
        plant(self.dir, "old", expired())
        os.chown(os.path.join(self.dir, "old"), NOBODY, NOBODY)
        self.assertEqual(self.run_request("sessionid=abc&url=x", prefix=prefix, program=program),
                         (OK, 0))
        self.assertEqual(self.names(), ["abc"])
        self.assertEqual(os.stat(path).st_ino, made.st_ino)
        self.assert_at_rest()

    @unittest.skipUnless(IS_ROOT and HAS_STRACE, "needs root and strace")
    def test_root_killed_while_making_it_leaves_no_file_of_its_own(self):
        os.chmod(self.root, 0o755)
        os.chown(self.dir, NOBODY, NOBODY)
        trace = os.path.join(self.root, "trace")
        making = harness.start_traced(None, self.prefix, trace, ["renameat2"],
                                      ["renameat2:delay_enter=5000000"])
        self.assertTrue(harness.held_up_at(making, "renameat2"))
        os.kill(harness.traced_child(making), signal.SIGKILL)
        making.kill()  # Its tracer would sit out the delay.
        making.wait()
        # What it leaves is a temporary, which no request takes for the
        # lock file and a later sweep removes once it is old.
        self.assertFalse(os.path.lexists(os.path.join(self.dir, LOCK_FILE)))
        left = [name for name in os.listdir(self.dir) if name.startswith(".")]
        self.assertEqual(len(left), 1)
        self.assertEqual(os.stat(os.path.join(self.dir, left[0])).st_uid, NOBODY)
        prefix, program = harness.as_user(NOBODY, self.root)
        self.assertEqual(self.run_request("sessionid=abc&url=x", prefix=prefix, program=program),
                         (OK, 0))
        self.assertEqual(os.stat(os.path.join(self.dir, LOCK_FILE)).st_uid, NOBODY)


class Untrusted(harness.SessionDirTest):
    """Something not as the program makes it stands under the lock file's
    name: the request uses no lock of it, leaves its sweep to nobody, and
    never opens, follows or changes it."""

    def test_a_lock_file_not_as_made_is_passed_over(self):
        outside = os.path.join(self.root, "outside")
        elsewhere = os.path.join(self.root, "elsewhere")
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo)

        def linked_twice(path):
            plant(self.root, "twin", "")
            os.link(os.path.join(self.root, "twin"), path)

        cases = {
            "written by others": lambda path: plant(self.dir, LOCK_FILE, "", mode=0o666),
            "written by the group": lambda path: plant(self.dir, LOCK_FILE, "", mode=0o620),
            "linked twice": linked_twice,
            "a link": lambda path: os.symlink(outside, path),
            "a dangling link": lambda path: os.symlink(elsewhere, path),
            "a FIFO": lambda path: os.mkfifo(path),
            "a link to a FIFO": lambda path: os.symlink(fifo, path),
            "a directory": lambda path: os.mkdir(path),
        }
        if IS_ROOT:
            def another_users(path):
                plant(self.dir, LOCK_FILE, "")
                os.chown(path, NOBODY, NOBODY)
            cases["another user's"] = another_users
        path = os.path.join(self.dir, LOCK_FILE)
        for case, make in cases.items():
            with self.subTest(case=case):
                plant(self.root, "outside", "untouched")
                make(path)
                before = os.lstat(path)
                # A writer blocked opening the FIFO would be released by any
                # open of it.
                writer = subprocess.Popen([sys.executable, "-c", "open(%r, 'wb')" % fifo])
                try:
                    for query in ("sessionid=abc&url=x", None):
                        plant(self.dir, "old", expired())
                        self.assertEqual(self.run_request(query)[0],
                                         harness.OK if query else INVALID_ID)
                        self.assertEqual(self.names(), ["abc"])
                    self.assertIsNone(writer.poll(), "the FIFO was opened")
                finally:
                    writer.kill()
                    writer.wait()
                after = os.lstat(path)
                self.assertEqual((after.st_ino, after.st_mode), (before.st_ino, before.st_mode))
                with open(outside) as f:
                    self.assertEqual(f.read(), "untouched")
                self.assertFalse(os.path.lexists(elsewhere))
                if stat.S_ISDIR(after.st_mode):
                    os.rmdir(path)
                else:
                    os.remove(path)

    def test_another_user_cannot_stop_the_sweeping(self):
        # In a directory that others may write, another user plants a file
        # of its own under each hidden name a release coordinates through,
        # writable by all, holds every lock it can get on them, and keeps
        # touching them.  Expired records must still go.
        os.chmod(self.root, 0o755)
        os.chmod(self.dir, 0o1777)
        uid = NOBODY if IS_ROOT else os.geteuid()
        for name in HIDDEN_NAMES:
            path = plant(self.dir, name, "", mode=0o666)
            os.chown(path, uid, uid)
        toucher = subprocess.Popen(
            ([] if not IS_ROOT else ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                                     "--clear-groups"]) +
            [sys.executable, "-c", "import os, sys, time\n"
             "while True:\n"
             "    for path in sys.argv[1:]: os.utime(path)\n"
             "    time.sleep(0.1)\n"] + [os.path.join(self.dir, name) for name in HIDDEN_NAMES])
        self.addCleanup(toucher.wait)
        self.addCleanup(toucher.kill)
        with harness.adversary(self.dir, uid=uid, hidden=True) as holding:
            self.assertTrue(any(path.endswith(HIDDEN_NAMES) for path in holding), holding)
            for query in (None, "sessionid=abc&url=x"):
                plant(self.dir, "old", expired())
                started = time.monotonic()
                self.run_request(query)
                self.assertLess(time.monotonic() - started, 5)
                self.assertNotIn("old", self.names(), "the expired record stayed")


if __name__ == "__main__":
    harness.main()
