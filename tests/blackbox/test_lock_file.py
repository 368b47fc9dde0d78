#!/usr/bin/env python3
"""The lock file: made once, exclusively, kept, and never written; never
under its name without the program's content; given by root to the
directory's owner, and never left open to a group that may not write the
directory; used by every request that the one rule lets use it, whoever
runs it; and where something the rule refuses stands under its name, never
opened, followed or changed, while the request changes nothing that needs
the lock."""

import os
import re
import signal
import stat
import subprocess
import sys
import time
import unittest

import harness
from harness import (CREATE_FAILED, GROUP, HAS_STRACE, INVALID_ID, IS_ROOT, LOCK_FILE, MEMBER,
                     NOBODY, OK, RECORD, as_principal, expired, live, plant, uptime, wait_until)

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


# A user who opens the lock file at the path given, if it may, and holds the
# directory lock until it is killed; it says which.
DIRECTORY_LOCK_HOLDER = r"""
import fcntl, os, struct, sys, time
try:
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK | os.O_NOFOLLOW)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, %d, 1, 0))
    print("held", flush=True)
except OSError as error:
    print("refused:", os.strerror(error.errno), flush=True)
time.sleep(3600)
"""


@unittest.skipUnless(IS_ROOT, "needs root to be other users")
class OutsideTheDirectorysGroup(harness.SessionDirTest):
    """The directory's owner is not in the directory's group, which may write
    the directory: the owner cannot give a lock file it makes to that group.
    Its own primary group, whose other members may not write the directory,
    must not be able to open the file either, and so hold its locks."""

    # The directory's owner, its primary group, the directory's group (of
    # which the owner is no member), and another user of the owner's primary
    # group, who may only search the directory, or read it too.
    OWNER, OWNERS_GROUP, GROUP, NEIGHBOUR = NOBODY, NOBODY, GROUP, MEMBER
    MODES = (0o771, 0o775)

    def make_lock_file(self, mode):
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))
        os.chmod(self.root, 0o755)
        os.chown(self.dir, self.OWNER, self.GROUP)
        os.chmod(self.dir, mode)
        self.owner = as_principal(self.OWNER, self.OWNERS_GROUP, [], self.root)
        self.assertEqual(self.run_request("sessionid=abc&url=x", prefix=self.owner[0],
                                          program=self.owner[1]), (OK, 0))
        return os.stat(os.path.join(self.dir, LOCK_FILE))

    def test_a_new_lock_file_is_not_open_to_the_owners_own_group(self):
        for mode in self.MODES:
            with self.subTest(directory_mode=oct(mode)):
                made = self.make_lock_file(mode)
                self.assertEqual(made.st_uid, self.OWNER)
                self.assertTrue(stat.S_IMODE(made.st_mode) & 0o070 == 0 or
                                made.st_gid == self.GROUP,
                                "the lock file is open to group %d, the owner's, whose other "
                                "users may not write the directory (mode %o, group %d)"
                                % (self.OWNERS_GROUP, stat.S_IMODE(made.st_mode), made.st_gid))

    def test_a_user_of_the_owners_group_cannot_refuse_the_owner_service(self):
        for mode in self.MODES:
            with self.subTest(directory_mode=oct(mode)):
                self.make_lock_file(mode)
                prefix, _ = as_principal(self.NEIGHBOUR, self.OWNERS_GROUP, [], self.root)
                holder = subprocess.Popen(
                    prefix + [sys.executable, "-c", DIRECTORY_LOCK_HOLDER % harness.DIRECTORY_BYTE,
                              os.path.join(self.dir, LOCK_FILE)], stdout=subprocess.PIPE,
                    text=True)
                try:
                    holding = holder.stdout.readline().strip()
                    self.assertEqual(self.run_request("sessionid=abc&url=y", prefix=self.owner[0],
                                                      program=self.owner[1]), (OK, 0),
                                     "the owner's refresh was refused while a user who may not "
                                     "write the directory holds its lock (%s)" % holding)
                finally:
                    holder.kill()
                    holder.wait()
                    holder.stdout.close()
                self.assertTrue(self.read("abc").startswith(b"URL='y'\n"))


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


# The calls by which a request may give a file its content.
CONTENT_CALLS = ("write", "pwrite64", "writev", "pwritev", "pwritev2")
# The calls by which a request may make a file or give it a name.
NAMING_CALLS = ("open", "openat", "creat", "rename", "renameat", "renameat2", "link", "linkat")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def how_the_lock_file_was_named(trace):
    """What an untimed trace of CONTENT_CALLS and NAMING_CALLS shows of how the
    lock file's name came into being: (the calls that gave a file that name,
    the ways in which those calls were wrong).  Right is only a rename or a
    link of a file whose whole content, the program's mark at its full size,
    was written before; wrong, a file made under the name itself, which
    stands there empty until its content is written."""
    opened = {}  # The name each open descriptor was opened or made under.
    whole = set()  # The descriptors whose file was given the program's content.
    namings, wrong = [], []
    with open(trace) as f:
        for line in f:
            line = re.sub(r"^\d+ +", "", line.strip())
            match = re.match(r"(\w+)\((.*)\) += (\d+)", line)
            if not match:
                continue  # Failed, or not a call.
            call, arguments, result = match.group(1), match.group(2), int(match.group(3))
            names = STRING.findall(arguments)
            if call in ("open", "openat", "creat"):
                name = names[0] if names else ""
                if name == LOCK_FILE and (call == "creat" or "O_CREAT" in arguments):
                    namings.append(line)
                    wrong.append("made empty under its name: " + line)
                opened[result] = name
                whole.discard(result)
            elif call in CONTENT_CALLS:
                if ('"' + harness.LOCK_FILE_MARK.decode()) in arguments and \
                        result == harness.LOCK_FILE_SIZE:
                    whole.add(int(arguments.split(",")[0]))
            elif names and names[-1] == LOCK_FILE:
                namings.append(line)
                source = names[0] if len(names) > 1 else ""
                by_descriptor = re.fullmatch(r"/proc/self/fd/(\d+)", source)
                if by_descriptor:
                    fd = int(by_descriptor.group(1))
                elif source == "":  # linkat(FD, "", ..., AT_EMPTY_PATH)
                    fd = int(arguments.split(",")[0])
                else:
                    fd = next((fd for fd, name in opened.items() if name == source), None)
                if fd not in whole:
                    wrong.append("named before its content was written: " + line)
    return namings, wrong


@unittest.skipUnless(HAS_STRACE, "needs strace")
class MadeWhole(harness.SessionDirTest):
    """The lock file never stands under its name without the program's
    content.  A writer that met it so would take it for a file that is not
    the program's and lower no bound, and the pass of the request making it,
    which did not see that writer's record, would store a bound without it:
    for up to a second, requests would skip their passes past that record."""

    def held(self, query, calls):
        """A request held at its first call of any of `calls` (see
        harness.start_held()), ended with the test if it is still held."""
        tracer = harness.start_held(query, self.prefix, calls)
        self.addCleanup(harness.end_held, tracer)
        return tracer

    def test_a_record_written_while_the_lock_file_is_made_is_removed_when_due(self):
        # The first request in the directory, one that only sweeps, is held
        # once it has made the file that is to carry the lock file's name
        # (under whichever name it makes it), before its content is written.
        maker = self.held(None, CONTENT_CALLS)
        self.assertTrue(harness.held_up_at(maker, CONTENT_CALLS), "the maker was not held")
        # A writer of a record due at once (its VALIDTO wraps to CREATED - 1)
        # meets the directory so, and is held just before its rename, which
        # it makes holding the directory lock shared.
        writer = self.held("sessionid=due&url=x&validtime=%d" % (2**64 - 1), ["renameat"])
        self.assertTrue(harness.held_up_at(writer, "renameat"), "the writer was not held")
        # The maker goes on: its pass lists the directory before the record
        # is there, and waits for the writer's lock to store its bound.
        maker_pid = harness.release(maker)
        wait_until(lambda: harness.in_call(maker_pid, ("nanosleep", "clock_nanosleep")) or
                   not harness.running(maker_pid), what="the maker's wait for the lock")
        self.assertTrue(harness.running(maker_pid), "the maker's pass did not wait for the "
                        "writer's lock")
        # A request of this user waits to run the next pass (the test holds
        # that request's locks in its place), so the writer leaves its sweep
        # to it.  The request run below, once the writer and the maker have
        # ended, stands for that waiter's pass.
        waiter = harness.open_lock_file(self.dir)
        self.addCleanup(harness.close_quietly, waiter)
        harness.hold_fresh_waiter(waiter, uptime())
        writer_pid = harness.release(writer)
        self.assertEqual(harness.finish(writer_pid), 0, "the writer answered no OK")
        self.assertEqual(harness.finish(maker_pid), 1)
        os.close(waiter)
        self.assertIn("due", self.names())
        validto = int(RECORD.match(self.read("due")).group(4))
        bound = harness.lock_file_content(self.dir)
        self.assertLessEqual(validto, int(uptime()), "the record is not due yet")
        # Its VALIDTO has passed: the next request's sweep removes it.
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        self.assertNotIn("due", self.names(),
                         "a record due at %d outlived a request that came after it: the "
                         "lock file's bound, stored by a pass that did not see it, was %r"
                         % (validto, bound))
        # And the bound stored meanwhile said that it might be due.
        if bound is not None:
            self.assertLessEqual(bound["due"], validto, "the bound left the record out")
        self.assert_at_rest()

    def test_the_lock_files_name_is_given_only_to_a_file_with_its_content(self):
        # However the first request in a directory makes the lock file, its
        # name comes into being by a rename or a link of a file whose content
        # was written before, never by making the file under the name.
        calls = [call for call in CONTENT_CALLS + NAMING_CALLS
                 if not harness.CALL_NUMBERS or call in harness.CALL_NUMBERS]
        cases = {"a request that only sweeps": None, "a writer": "sessionid=abc&url=x"}
        if IS_ROOT:
            cases["root, in another user's directory"] = None
        trace = os.path.join(self.root, "trace")
        for case, query in cases.items():
            with self.subTest(case=case):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                if case.startswith("root"):
                    os.chmod(self.root, 0o755)
                    os.chown(self.dir, NOBODY, NOBODY)
                harness.run(query, self.prefix, extra_env=harness.TRACED_ENV,
                            prefix=harness.strace(trace, calls, timed=False))
                self.assertTrue(os.path.exists(os.path.join(self.dir, LOCK_FILE)))
                namings, wrong = how_the_lock_file_was_named(trace)
                if wrong:
                    self.fail("the lock file's name was given to a file without the "
                              "program's content: " + "; ".join(wrong))
                self.assertEqual(len(namings), 1, namings)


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
