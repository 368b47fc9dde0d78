#!/usr/bin/env python3
"""session-register-list --check: what a request in the session directory
would meet, one line per problem, exiting 0 only where requests can
succeed; judged by the program's own rules, so that its verdict and a
request's outcome agree; and changing nothing.

  python3 -m blackbox.test_check --list LIST_COMMAND... -- PROGRAM...
"""

import os
import subprocess
import sys
import unittest

import harness
from harness import CREATE_FAILED, IS_ROOT, LOCK_FILE, NOBODY, OK, WRITE_FAILED, plant

LIST = harness.LIST


def snapshot(directory):
    """What the check must leave as it was: every entry with its status."""
    entries = {}
    for name in [".", *os.listdir(directory)]:
        status = os.lstat(os.path.join(directory, name))
        entries[name] = (status.st_ino, status.st_mode, status.st_uid, status.st_size,
                         status.st_mtime_ns, status.st_nlink)
    return entries


class Check(harness.SessionDirTest):

    def check(self, prefix=None, user=None, extra=()):
        """Runs the check as this user, or as `user` (root only); yields its
        status and lines."""
        words = list(LIST)
        runner = list(extra)
        if user is not None:
            copy = os.path.join(self.root, "list-as-%d" % user)
            if not os.path.exists(copy):
                subprocess.run(["cp", words[-1], copy], check=True)
                os.chmod(copy, 0o755)
            words[-1] = copy
            runner += ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]
        # A sanitizer's leak check cannot run under a tracer.
        traced = harness.TRACED_ENV if extra else {}
        done = subprocess.run(runner + words + ["--check"],
                              env=dict(os.environ, SESSION_DIR=prefix or self.prefix, **traced),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(done.stderr, b"")
        return done.returncode, done.stdout.decode().splitlines()

    def request(self, user=None):
        """A writer's answer in the same directory, as the same user."""
        prefix, program = harness.as_user(user, self.root) if user is not None else ([], None)
        return self.run_request("sessionid=abc&url=x", prefix=prefix, program=program)[0]

    def test_a_directory_where_requests_succeed_is_ok(self):
        os.chmod(self.dir, 0o700)
        self.assertEqual(self.check(), (0, ["ok: %s: requests of this user can write and "
                                            "sweep records" % self.prefix]))
        self.assertEqual(self.request(), OK)
        self.assertEqual(self.check()[0], 0)

    def test_its_verdict_and_a_requests_outcome_agree(self):
        # Each setup: what makes requests fail, and the words the check must
        # say of it.  As root, the requests and the check run as another
        # user, as the web server's would.
        outside = os.path.join(self.root, "outside")
        os.mkdir(outside)

        def missing():
            os.rmdir(self.dir)

        def not_a_directory():
            os.rmdir(self.dir)
            plant(self.root, "sessions", "")

        def not_writable():
            os.chmod(self.dir, 0o555)

        def a_link_for_the_lock_file():
            os.symlink(os.path.join(outside, "x"), os.path.join(self.dir, LOCK_FILE))

        def a_lock_file_open_to_others():
            plant(self.dir, LOCK_FILE, "", mode=0o606)

        cases = [
            ("missing", missing, "does not exist"),
            ("not a directory", not_a_directory, "is not a directory"),
            ("a link under the lock file's name", a_link_for_the_lock_file,
             "is not a regular file"),
            ("a lock file open to others", a_lock_file_open_to_others,
             "may be opened by users outside"),
        ]
        user = None
        if IS_ROOT:
            user = NOBODY

            def another_users_lock_file_in_a_sticky_directory():
                os.chmod(self.dir, 0o1777)
                os.chown(plant(self.dir, LOCK_FILE, ""), 4242, 4242)

            def a_lock_file_this_user_may_not_open():
                os.chown(self.dir, NOBODY, NOBODY)
                plant(self.dir, LOCK_FILE, "")  # Root's, mode 0600.

            cases += [("not writable", not_writable, "may not write it"),
                      ("another user's lock file in a sticky directory",
                       another_users_lock_file_in_a_sticky_directory, "belongs to another user"),
                      ("a lock file this user may not open", a_lock_file_this_user_may_not_open,
                       "may not be opened by this user")]
        else:
            cases.append(("not writable", not_writable, "may not write it"))
        for case, make, words in cases:
            with self.subTest(case=case):
                os.chmod(self.root, 0o755)
                if os.path.isdir(self.dir):
                    os.chmod(self.dir, 0o755)
                    for name in os.listdir(self.dir):
                        os.remove(os.path.join(self.dir, name))
                    os.rmdir(self.dir)
                elif os.path.lexists(self.dir):
                    os.remove(self.dir)
                os.mkdir(self.dir)
                if user is not None:
                    os.chown(self.dir, user, user)
                make()
                status, lines = self.check(user=user)
                self.assertEqual(status, 1, lines)
                self.assertEqual(len([line for line in lines if line.startswith("error: ")]), 1,
                                 lines)
                self.assertIn(words, lines[0])
                self.assertEqual(self.request(user), CREATE_FAILED)

    def test_warnings_leave_requests_working(self):
        os.chmod(self.root, 0o755)
        os.chmod(self.dir, 0o777)
        status, lines = self.check()
        self.assertEqual(status, 0)
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], "^warning: .*other users may write it")
        self.assertEqual(self.request(), OK)

    @unittest.skipUnless(harness.HAS_STRACE, "needs strace")
    def test_a_file_system_without_locks_is_named(self):
        self.assertEqual(self.request(), OK)  # The lock file is there.
        status, lines = self.check(extra=harness.strace("/dev/null", ["fcntl"],
                                                        ["fcntl:error=EINVAL"], timed=False))
        self.assertEqual(status, 0)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], "^warning: .*has no locks: requests go unguarded")

    @unittest.skipUnless(IS_ROOT, "needs root to be another user")
    def test_what_the_sweep_cannot_read_or_remove_is_counted_once(self):
        # Root's directory, which others may write but not rename in (the
        # sticky bit), holds root's records (mode 0600) and temporary.
        os.chmod(self.root, 0o755)
        os.chmod(self.dir, 0o1777)
        for i in range(40):
            plant(self.dir, "r%d" % i, harness.expired())
        for i in range(3):
            os.chown(plant(self.dir, "ok%d" % i, harness.live()), NOBODY, NOBODY)
        plant(self.dir, ".t.1.42.0123456789abcdef", "")
        status, lines = self.check(user=NOBODY)
        self.assertEqual(status, 0, lines)
        self.assertEqual(sorted(line.split(": ", 2)[2] for line in lines), [
            "1 temporaries this user may not remove, which stay once stale",
            "40 records this user may not read, which its sweeps never remove",
            "other users may write it, and so refuse every request service by putting a "
            "file under the lock file's name first"])

    @unittest.skipUnless(harness.can_mount_privately(),
                         "needs root and 'unshare -m' to mount a private tmpfs")
    def test_a_full_file_system_is_named(self):
        scenario = r"""
set -e
dir=$1; shift
mount -t tmpfs -o size=64k,nr_inodes=16,mode=0700 tmpfs "$dir"
i=0; while touch "$dir/.fill$i" 2>/dev/null; do i=$((i+1)); done
SESSION_DIR="$dir/" "$@" --check || true
"""
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", scenario,
                               "sh", self.dir] + LIST, stdout=subprocess.PIPE, check=True,
                              timeout=60)
        lines = done.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], "^error: .*has no free inodes")

    def test_it_changes_nothing(self):
        self.assertEqual(self.request(), OK)
        plant(self.dir, "old", harness.expired())
        plant(self.dir, ".abc.1.2.0123456789abcdef", "")  # A stale temporary.
        os.mkfifo(os.path.join(self.dir, "fifo"))
        before = snapshot(self.dir)
        self.check()
        self.assertEqual(snapshot(self.dir), before)
        self.assertFalse(harness.lock_held(os.path.join(self.dir, LOCK_FILE), "OFDLCK"))


def main():
    harness.list_command_from_argv(__doc__)
    harness.main()


if __name__ == "__main__":
    main()
