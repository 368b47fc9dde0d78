#!/usr/bin/env python3
"""The lock file: made once, exclusively, kept, and never written; given by
root to the directory's owner; used by every request that the one rule lets
use it, whoever runs it; and where something the rule refuses stands under
its name, never opened, followed or changed, while the request changes
nothing that needs the lock."""

import os
import signal
import stat
import subprocess
import time
import unittest

import harness
from harness import (CREATE_FAILED, GROUP, HAS_STRACE, INVALID_ID, IS_ROOT, LOCK_FILE, MEMBER,
                     NOBODY, OK, as_principal, expired, live, plant)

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
        # Its content is the program's own: its mark and the sweep's bound.
        self.assertEqual(later.st_size, harness.LOCK_FILE_SIZE)
        with open(path, "rb") as f:
            self.assertTrue(f.read().startswith(harness.LOCK_FILE_MARK))
        self.assertEqual(self.names(), ["abc"])
        self.assert_at_rest()

    def test_an_earlier_releases_lock_file_is_an_ordinary_hidden_name(self):
        for name in (".lock", ".sweep.lock"):
            plant(self.dir, name, "left\n")
        plant(self.dir, "old", expired())
        self.assertEqual(self.run_request("sessionid=abc&url=x"), (OK, 0))
        self.assertEqual(self.names(), [".lock", ".sweep.lock", "abc"])
        for name in (".lock", ".sweep.lock"):
            self.assertEqual(self.read(name), b"left\n")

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
    def test_no_signal_but_sigkill_leaves_roots_lock_file_temporary(self):
        # A Ctrl-C while root, run by hand, makes the lock file for the
        # directory's owner: it takes effect once the temporary is in place
        # or gone.
        os.chmod(self.root, 0o755)
        os.chown(self.dir, NOBODY, NOBODY)
        done = subprocess.run(harness.strace("/dev/null", ["fchown"],
                                             ["fchown:signal=SIGINT:when=1"], timed=False) +
                              harness.PROGRAM,
                              env=harness.environment(None, self.prefix, harness.TRACED_ENV),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        self.assertEqual(done.returncode, -signal.SIGINT)
        self.assertLessEqual({name for name in os.listdir(self.dir) if name.startswith(".")},
                             {LOCK_FILE})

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


@unittest.skipUnless(IS_ROOT, "needs root to be other users")
class EveryPrincipal(harness.SessionDirTest):
    """Root run by hand, the web server's user and another member of the
    directory's group all coordinate through one lock file, whoever made it."""

    # The directory: its owner, group and mode; who runs requests there.
    LAYOUTS = {
        "the web server's directory": ((NOBODY, NOBODY, 0o700), ["root", "server"]),
        "root's directory that a group may write": ((0, GROUP, 0o770),
                                                    ["root", "server", "member"]),
    }

    def principals(self):
        server = as_principal(NOBODY, NOBODY, [], self.root)
        if self.group_layout:
            server = as_principal(NOBODY, GROUP, [], self.root)
        return {"root": ([], None), "server": server,
                "member": as_principal(MEMBER, MEMBER, [GROUP], self.root)}

    def test_whoever_makes_the_lock_file_every_request_uses_it(self):
        os.chmod(self.root, 0o755)
        for layout, ((owner, group, mode), users) in self.LAYOUTS.items():
            self.group_layout = group == GROUP
            principals = self.principals()
            for first in users:
                with self.subTest(layout=layout, first=first):
                    for name in os.listdir(self.dir):
                        os.remove(os.path.join(self.dir, name))
                    os.chown(self.dir, owner, group)
                    os.chmod(self.dir, mode)
                    prefix, program = principals[first]
                    self.assertEqual(self.run_request(None, prefix=prefix, program=program),
                                     (INVALID_ID, 1))
                    made = os.stat(os.path.join(self.dir, LOCK_FILE))
                    for user in users:
                        prefix, program = principals[user]
                        # A record that expires at once: each user's sweep,
                        # holding the directory lock, removes the one before.
                        query = "sessionid=%s&url=x&validtime=-1" % user
                        self.assertEqual(self.run_request(query, prefix=prefix,
                                                          program=program), (OK, 0), user)
                        self.assertEqual(self.run_request(None, prefix=prefix,
                                                          program=program), (INVALID_ID, 1))
                        self.assertEqual(self.names(), [], user)
                    self.assertEqual(os.stat(os.path.join(self.dir, LOCK_FILE)).st_ino,
                                     made.st_ino)
                    self.assert_at_rest()
            # Each of them waits for a sweep's delete held up in that file:
            # they coordinate through it, none goes its own way.
            with self.subTest(layout=layout, held="the directory lock"):
                holder = harness.open_lock_file(self.dir)
                try:
                    harness.hold_byte(holder, harness.DIRECTORY_BYTE)
                    for user in users:
                        prefix, program = principals[user]
                        self.assertEqual(self.run_request("sessionid=%s&url=x" % user,
                                                          prefix=prefix, program=program),
                                         (CREATE_FAILED, 1), user)
                finally:
                    os.close(holder)


class Refused(harness.SessionDirTest):
    """Something the rule refuses stands under the lock file's name: the
    request's writer answers no OK and leaves the old record, its sweep
    deletes nothing, and what stands there is never opened, followed or
    changed."""

    def test_what_the_rule_refuses_changes_nothing(self):
        outside = os.path.join(self.root, "outside")
        elsewhere = os.path.join(self.root, "elsewhere")
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo)
        cases = {
            "written by others": lambda path: plant(self.dir, LOCK_FILE, "", mode=0o666),
            "read by others": lambda path: plant(self.dir, LOCK_FILE, "", mode=0o604),
            "a link": lambda path: os.symlink(outside, path),
            "a dangling link": lambda path: os.symlink(elsewhere, path),
            "a FIFO": lambda path: os.mkfifo(path),
            "a link to a FIFO": lambda path: os.symlink(fifo, path),
            "a directory": lambda path: os.mkdir(path),
        }
        if IS_ROOT:
            def another_users_in_a_sticky_directory(path):
                os.chmod(self.dir, 0o1777)
                plant(self.dir, LOCK_FILE, "")
                os.chown(path, NOBODY, NOBODY)
            cases["another user's, in a sticky directory"] = another_users_in_a_sticky_directory
        path = os.path.join(self.dir, LOCK_FILE)
        for case, make in cases.items():
            with self.subTest(case=case):
                plant(self.root, "outside", "untouched")
                make(path)
                before = os.lstat(path)
                # A writer blocked opening the FIFO would be released by any
                # open of it.
                writer = harness.start_fifo_writer(fifo)
                try:
                    plant(self.dir, "abc", live("old"))
                    plant(self.dir, "gone", expired())
                    started = time.monotonic()
                    self.assertEqual(self.run_request("sessionid=abc&url=new"),
                                     (CREATE_FAILED, 1))
                    self.assertEqual(self.run_request(None), (INVALID_ID, 1))
                    self.assertLess(time.monotonic() - started, 5)
                    self.assertEqual(self.names(), ["abc", "gone"])
                    self.assertEqual(self.read("abc"), live("old"))
                    self.assertIsNone(writer.poll(), "the FIFO was opened")
                finally:
                    writer.kill()
                    writer.wait()
                after = os.lstat(path)
                self.assertEqual((after.st_ino, after.st_mode, after.st_size),
                                 (before.st_ino, before.st_mode, before.st_size))
                with open(outside) as f:
                    self.assertEqual(f.read(), "untouched")
                self.assertFalse(os.path.lexists(elsewhere))
                if stat.S_ISDIR(after.st_mode):
                    os.rmdir(path)
                else:
                    os.remove(path)
                for name in self.names():
                    os.remove(os.path.join(self.dir, name))
                os.chmod(self.dir, 0o700)

    def test_a_file_planted_first_refuses_service_but_loses_nothing(self):
        # In a directory that others may write, another user puts a file of
        # its own under the lock file's name before any request made it, and
        # holds every lock it can get.  Requests there can no longer write
        # records (the administrator's check names the cause), but they
        # answer at once and lose nothing.
        os.chmod(self.root, 0o755)
        os.chmod(self.dir, 0o1777)
        uid = NOBODY if IS_ROOT else os.geteuid()
        path = plant(self.dir, LOCK_FILE, "", mode=0o666)
        if IS_ROOT:
            os.chown(path, uid, uid)
        plant(self.dir, "abc", live("old"))
        with harness.adversary(self.dir, uid=uid, hidden=True):
            for query, answer in (("sessionid=abc&url=new", CREATE_FAILED), (None, INVALID_ID)):
                started = time.monotonic()
                self.assertEqual(self.run_request(query)[0], answer)
                self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(self.read("abc"), live("old"))


class Linked(harness.SessionDirTest):
    """A second link to the lock file ends no coordination, and a file linked
    in under its name is never written."""

    def test_another_users_second_link_ends_no_coordination(self):
        # In a directory that others may write, the lock file has another
        # link (as anybody can make where the kernel does not protect hard
        # links), and another user holds every lock it can get.  Requests
        # still take the directory lock and their turns through the file.
        os.chmod(self.root, 0o755)
        os.chmod(self.dir, 0o1777)
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        os.link(os.path.join(self.dir, LOCK_FILE), os.path.join(self.dir, ".evil"))
        with harness.adversary(self.dir):
            for query in ("sessionid=abc&url=new", None):
                plant(self.dir, "old", expired())
                self.assertEqual(self.run_request(query)[0], OK if query else INVALID_ID)
                self.assertEqual(self.names(), [".evil", "abc"])
        trace = os.path.join(self.root, "trace")
        plant(self.dir, "old", expired())
        harness.run("sessionid=abc&url=again", self.prefix, extra_env=harness.TRACED_ENV,
                    prefix=harness.strace(trace, ["fcntl"], timed=False))
        with open(trace) as f:
            locks = f.read()
        # The directory lock, shared for the rename and exclusive for the
        # delete, and the running turn.
        for taken in ("l_type=F_RDLCK, l_whence=SEEK_SET, l_start=%d" % harness.DIRECTORY_BYTE,
                      "l_type=F_WRLCK, l_whence=SEEK_SET, l_start=%d" % harness.DIRECTORY_BYTE,
                      "l_type=F_WRLCK, l_whence=SEEK_SET, l_start=%d" % harness.RUNNING_BYTE):
            self.assertIn(taken, locks)
        self.assertEqual(self.names(), [".evil", "abc"])

    def test_a_file_linked_in_before_the_lock_file_was_made_stays_untouched(self):
        # A file of the directory's owner, linked in under the lock file's
        # name before any request made it, is used for its locks only: its
        # bytes stay, for root too.
        kept = plant(self.root, "kept", "the owner's own bytes\n")
        os.link(kept, os.path.join(self.dir, LOCK_FILE))
        runs = [([], None)]
        if IS_ROOT:
            os.chmod(self.root, 0o755)
            os.chown(self.dir, NOBODY, NOBODY)
            os.chown(kept, NOBODY, NOBODY)
            runs.append(harness.as_user(NOBODY, self.root))
        for prefix, program in runs:
            old = plant(self.dir, "old", expired())
            if IS_ROOT:
                os.chown(old, NOBODY, NOBODY)
            self.assertEqual(self.run_request("sessionid=abc&url=x", prefix=prefix,
                                              program=program), (OK, 0))
            self.assertEqual(self.names(), ["abc"])
        with open(kept) as f:
            self.assertEqual(f.read(), "the owner's own bytes\n")


if __name__ == "__main__":
    harness.main()
