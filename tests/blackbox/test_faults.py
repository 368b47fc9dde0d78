#!/usr/bin/env python3
"""Fault tests: full and read-only file systems, no permission, a hostile
session directory, kills in the middle of a sweep, and large directories."""

import fcntl
import os
import random
import shutil
import signal
import socket
import subprocess
import time
import unittest

import harness
from harness import (CREATE_FAILED, INVALID_ID, OK, RECORD, WRITE_FAILED, expired, live, plant,
                     run, wait_until, write_files)

IS_ROOT = os.geteuid() == 0
HAS_STRACE = shutil.which("strace") is not None
NOBODY = 65534


@unittest.skipUnless(harness.can_mount_privately(),
                     "needs root and 'unshare -m' to mount a private tmpfs")
class SmallFileSystem(harness.SessionDirTest):
    """A tiny tmpfs, mounted in a private mount namespace over the session
    directory, holds an old record; then it is made full or read-only."""

    # Each case: the shell commands that break the file system after the
    # old record is planted, and the response a refresh then gets.
    CASES = {
        "no space left": (
            'dd if=/dev/zero of="$dir/.fill" bs=4096 >/dev/null 2>&1 || true',
            WRITE_FAILED),
        "no inode left": (
            'i=0; while touch "$dir/.fill$i" 2>/dev/null; do i=$((i+1)); done',
            CREATE_FAILED),
        "read-only": (
            'mount -o remount,ro "$dir"',
            CREATE_FAILED),
    }

    SCENARIO = r'''
set -e
dir=$1; out=$2; shift 2
mount -t tmpfs -o size=64k,nr_inodes=64,mode=0755 tmpfs "$dir"
cp "$out/old" "$dir/abc"
eval "$BREAK"
QUERY_STRING='sessionid=abc&url=new&validtime=60' SESSION_DIR="$dir/" "$@" \
    >"$out/response" 2>"$out/errors" && echo 0 >"$out/status" || echo $? >"$out/status"
ls -A "$dir" | grep -v '^\.fill' >"$out/names" || true
cat "$dir/abc" >"$out/abc"
'''

    def test_refresh_fails_and_the_old_record_stays(self):
        for case, (breaking, response) in self.CASES.items():
            with self.subTest(case=case):
                out = os.path.join(self.root, case.replace(" ", "-"))
                os.mkdir(out)
                with open(os.path.join(out, "old"), "wb") as f:
                    f.write(live("old"))
                subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                self.SCENARIO, "sh", self.dir, out] + harness.PROGRAM,
                               env=dict(os.environ, BREAK=breaking, **harness.SANITIZER_ENV),
                               check=True, timeout=60)
                harness.check_sanitizer_reports()

                def read(name):
                    with open(os.path.join(out, name), "rb") as f:
                        return f.read()

                self.assertEqual(read("errors"), b"")
                self.assertEqual((read("response"), read("status")), (response, b"1\n"))
                self.assertEqual(read("names"), b"abc\n")  # No temporary left.
                self.assertEqual(read("abc"), live("old"))


class NoPermission(harness.SessionDirTest):
    """The CGI's user may read the session directory but not write it."""

    def test_refresh_fails_and_the_old_record_stays(self):
        plant(self.dir, "abc", live("old"))
        plant(self.dir, "gone", expired(), mode=0o644)
        os.chmod(self.root, 0o755)
        os.chmod(self.dir, 0o755)
        prefix = []
        program = list(harness.PROGRAM)
        if IS_ROOT:
            # Run as an unprivileged user, from a copy it can execute.
            copy = os.path.join(self.root, "session-register")
            shutil.copy(program[-1], copy)
            os.chmod(copy, 0o755)
            program[-1] = copy
            prefix = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                      "--clear-groups"]
        else:
            os.chmod(self.dir, 0o555)
        try:
            out = self.run_request("sessionid=abc&url=new", prefix=prefix, program=program)
        finally:
            os.chmod(self.dir, 0o755)
        self.assertEqual(out, (CREATE_FAILED, 1))
        # The sweep could not delete either: the expired record stays too.
        self.assertEqual(self.names(), ["abc", "gone"])
        self.assertEqual(self.read("abc"), live("old"))


class HostileDirectory(harness.SessionDirTest):

    def test_request_answers_at_once_and_judges_only_regular_files(self):
        outside = os.path.join(self.root, "outside")
        os.mkdir(outside)
        with open(os.path.join(outside, "target"), "wb") as f:
            f.write(live("target"))
        os.mkfifo(os.path.join(outside, "fifo"))

        d = self.dir
        os.mkfifo(os.path.join(d, "fifo"))
        os.mkdir(os.path.join(d, "subdir"))
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(os.path.join(d, "socket"))
        os.symlink(os.path.join(outside, "target"), os.path.join(d, "linktarget"))
        os.symlink(os.path.join(outside, "fifo"), os.path.join(d, "linkfifo"))
        os.symlink(outside, os.path.join(d, "linkdir"))
        os.symlink("/dev/zero", os.path.join(d, "linkdevice"))
        with open(os.path.join(d, "huge-live"), "wb") as f:
            f.write(b"#" * 600 + b"\nVALIDTO=1\n" + b"x" * (6 << 20))
        with open(os.path.join(d, "huge-expired"), "wb") as f:
            f.write(expired() + b"x" * (6 << 20))
        plant(d, "n" * 100, expired())
        plant(d, os.fsdecode(b"high\xff\xfe"), expired())
        plant(d, os.fsdecode(b"kept\xc3\xa9"), live())
        try:
            started = time.monotonic()
            out = self.run_request("sessionid=linktarget&url=new", timeout=30)
            elapsed = time.monotonic() - started
        finally:
            listener.close()
        self.assertEqual(out, (OK, 0))
        self.assertLess(elapsed, 20, "the request hung")
        self.assertEqual(self.names(), sorted(
            ["fifo", "subdir", "socket", "linktarget", "linkfifo", "linkdir", "linkdevice",
             "huge-live", "n" * 100, os.fsdecode(b"kept\xc3\xa9")]))
        # The link at the record path was replaced; its target never written.
        self.assertFalse(os.path.islink(os.path.join(d, "linktarget")))
        self.assertTrue(self.read("linktarget").startswith(b"URL='new'\n"))
        with open(os.path.join(outside, "target"), "rb") as f:
            self.assertEqual(f.read(), live("target"))


class InterruptedSweep(harness.SessionDirTest):

    def plant_many(self, expired_count, live_count):
        write_files(self.dir, ("e%d" % i for i in range(expired_count)), expired())
        write_files(self.dir, ("l%d" % i for i in range(live_count)), live())

    def test_sigkill_at_random_moments_loses_nothing_live(self):
        self.plant_many(15000, 15000)
        rng = random.Random(1)
        kills = 0
        env = dict(harness.SANITIZER_ENV, SESSION_DIR=self.prefix)
        while kills < 40 and len(os.listdir(self.dir)) > 15000:
            process = subprocess.Popen(harness.PROGRAM, env=env, stdout=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.0, 0.03))
            process.kill()
            process.wait()
            kills += 1
        # A killed sweeper may leave the file of the sweeps' turns, and
        # nothing else hidden.
        names = os.listdir(self.dir)
        self.assertLessEqual(set(n for n in names if n.startswith(".")), {".sweep.lock"})
        names = [n for n in names if not n.startswith(".")]
        for name in names:
            self.assertRegex(self.read(name), RECORD, name)
        self.assertEqual(len([n for n in names if n.startswith("l")]), 15000)
        # A sweep left to finish removes the rest, and the turns' file.
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        self.assertEqual(len(os.listdir(self.dir)), 15000)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [])
        print("\n%d kills, %d expired records left for the last sweep"
              % (kills, len(names) - 15000))

    # The signals by which web servers end a CGI program still running once
    # its output has ended: lighttpd's and Apache's SIGTERM, civetweb's
    # SIGABRT, and the SIGALRM of the alarm that mini_httpd starts it with.
    SERVER_SIGNALS = (signal.SIGTERM, signal.SIGABRT, signal.SIGALRM)

    def test_server_signal_after_the_response_does_not_cut_the_sweep_short(self):
        env = dict(harness.SANITIZER_ENV, SESSION_DIR=self.prefix,
                   QUERY_STRING="sessionid=abc&url=x")
        for number in self.SERVER_SIGNALS:
            with self.subTest(signal=signal.Signals(number).name):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                self.plant_many(20000, 10)
                process = subprocess.Popen(harness.PROGRAM, env=env, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                response = process.stdout.read()  # Ends when the response is complete.
                still_running = process.poll() is None
                process.send_signal(number)
                _, errors = process.communicate(timeout=120)
                self.assertEqual(response, OK)
                self.assertTrue(still_running, "the response ended only with the sweep")
                harness.check_sanitizer_reports(process.returncode)
                self.assertEqual((process.returncode, errors), (0, b""))
                self.assertEqual(len(os.listdir(self.dir)), 11)
                self.assertIn("abc", os.listdir(self.dir))


class HeldLocks(harness.SessionDirTest):
    """Another process holds the directory's lock, which anybody who can open
    the directory may take."""

    def hold_lock(self, operation):
        fd = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, operation)
        return fd

    def test_a_request_waits_about_a_second_in_all(self):
        for i in range(20):
            plant(self.dir, "e%d" % i, expired())
        fd = self.hold_lock(fcntl.LOCK_SH)
        started = time.monotonic()
        self.assertEqual(self.run_request("sessionid=abc&url=x"), (OK, 0))
        elapsed = time.monotonic() - started
        self.assertLess(elapsed, 4, "the request waited %.1f s" % elapsed)
        # The deletes were passed over; a later sweep takes them.
        self.assertEqual(len(self.names()), 21)
        fcntl.flock(fd, fcntl.LOCK_UN)
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        self.assertEqual(self.names(), ["abc"])

    def test_writer_and_sweep_share_the_bound(self):
        # The writer's wait spends the budget, and without the lock it must
        # not rename (a sweep that holds the lock may be about to delete the
        # old record); so the refresh fails and the old record stays.  The
        # sweep's deletes then wait no more (each would otherwise have
        # waited a second of its own).
        plant(self.dir, "abc", live("old"))
        for i in range(3):
            plant(self.dir, "old%d" % i, expired())
        self.hold_lock(fcntl.LOCK_EX)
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
        # would be the one deleted.
        plant(self.dir, "abc", expired())
        trace = os.path.join(self.root, "trace")
        sweep = subprocess.Popen(
            harness.strace(trace, ["unlinkat"], ["unlinkat:delay_enter=1500000:when=1"]) +
            harness.PROGRAM, env=harness.environment(None, self.prefix, harness.TRACED_ENV),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: harness.lock_held(self.dir, "FLOCK"), what="the sweep's lock")
        out = self.run_request("sessionid=abc&url=new&validtime=3600")
        self.assertEqual(sweep.wait(timeout=30), 1)
        names = self.names()
        if out == (OK, 0):
            self.assertIn("abc", names, "the refresh answered OK and its record was deleted")
        self.assertEqual(out, (CREATE_FAILED, 1))
        self.assertEqual(names, [])


class SignalsWhileWriting(harness.SessionDirTest):
    """A writer whose rename waits for the directory lock (held here) has its
    temporary on disk; a signal then must not leave it behind."""

    def start_blocked_writer(self):
        plant(self.dir, "abc", live("old"))
        if not hasattr(self, "lock_fd"):
            self.lock_fd = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
            self.addCleanup(os.close, self.lock_fd)
        fcntl.flock(self.lock_fd, fcntl.LOCK_EX)  # Taken again for each writer.
        process = subprocess.Popen(
            harness.PROGRAM, env=harness.environment("sessionid=abc&url=new", self.prefix),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not [n for n in self.names() if n.startswith(".abc.")]:
            self.assertLess(time.monotonic(), deadline, "no temporary appeared")
            time.sleep(0.002)
        return process

    def test_no_server_signal_leaves_a_temporary(self):
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGPIPE):
            with self.subTest(signal=signal.Signals(number).name):
                process = self.start_blocked_writer()
                process.send_signal(number)
                out, errors = process.communicate(timeout=30)
                fcntl.flock(self.lock_fd, fcntl.LOCK_UN)
                harness.check_sanitizer_reports(process.returncode)
                self.assertEqual(errors, b"")
                self.assertEqual(self.names(), ["abc"])
                record = self.read("abc")
                self.assertTrue(record == live("old") or record.startswith(b"URL='new'\n"),
                                record)
                for name in self.names():
                    os.remove(os.path.join(self.dir, name))

    def test_temporary_of_a_killed_writer_is_removed_once_it_is_old(self):
        process = self.start_blocked_writer()
        process.kill()
        process.communicate(timeout=30)
        fcntl.flock(self.lock_fd, fcntl.LOCK_UN)
        left = [n for n in self.names() if n.startswith(".")]
        self.assertEqual(len(left), 1)
        # Young, it may be a living writer's (in another PID namespace, say).
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        self.assertEqual(self.names(), sorted(left + ["abc"]))
        old = time.time() - 3600
        os.utime(os.path.join(self.dir, left[0]), (old, old))
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        self.assertEqual(self.names(), ["abc"])
        self.assertEqual(self.read("abc"), live("old"))

    @unittest.skipUnless(harness.can_enter_pid_namespace(),
                         "needs 'unshare' to enter a new PID namespace")
    def test_a_sweep_in_another_pid_namespace_keeps_a_living_writers_temporary(self):
        # Two servers in two containers share the session directory.  A
        # writer here is held up between making its temporary and renaming
        # it; a sweep in a PID namespace of its own, where the writer's
        # process ID names nobody, must leave the temporary alone.
        trace = os.path.join(self.root, "trace")
        writer = subprocess.Popen(
            harness.strace(trace, ["renameat", "renameat2"],
                           ["renameat,renameat2:delay_enter=1000000"]) + harness.PROGRAM,
            env=harness.environment("sessionid=abc&url=new", self.prefix, harness.TRACED_ENV),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        wait_until(lambda: [n for n in self.names() if n.startswith(".abc.")],
                   what="the writer's temporary")
        out = run(None, self.prefix, prefix=harness.PID_NAMESPACE)
        self.assertEqual(out, (INVALID_ID, 1))
        self.assertEqual(writer.communicate(timeout=30)[0], OK)
        self.assertEqual(self.names(), ["abc"])
        self.assertTrue(self.read("abc").startswith(b"URL='new'\n"))


class SocketAsStandardInputAndOutput(harness.SessionDirTest):
    """Apache's mod_cgid hands the program one socket as standard input and
    output: the end of the response is when no descriptor holds it open."""

    def test_response_ends_before_the_sweep(self):
        write_files(self.dir, ("l%d" % i for i in range(60000)), live())
        ours, theirs = socket.socketpair()
        try:
            process = subprocess.Popen(
                harness.PROGRAM, env=harness.environment("sessionid=abc&url=x", self.prefix),
                stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL)
            theirs.close()
            response = b""
            while True:
                chunk = ours.recv(4096)
                if not chunk:
                    break
                response += chunk
            ended_before_exit = process.poll() is None
            process.wait(timeout=120)
        finally:
            ours.close()
        self.assertEqual(response, OK)
        self.assertTrue(ended_before_exit, "the response ended only when the process did")
        harness.check_sanitizer_reports(process.returncode)
        self.assertEqual(process.returncode, 0)


class LargeDirectory(harness.SessionDirTest):

    def test_sweep_over_100000_records_removes_exactly_the_expired(self):
        write_files(self.dir, ("e%d" % i for i in range(50000)), expired())
        write_files(self.dir, ("l%d" % i for i in range(50000)), live())
        started = time.monotonic()
        # A generous bound: it catches a hang or a quadratic cost only.
        self.assertEqual(self.run_request("sessionid=abc&url=x", timeout=300), (OK, 0))
        elapsed = time.monotonic() - started
        names = os.listdir(self.dir)
        self.assertEqual(len(names), 50001)
        self.assertEqual(sorted(n for n in names if not n.startswith("l")), ["abc"])
        print("\nswept 100,000 records in %.2f s" % elapsed)


if __name__ == "__main__":
    harness.main()
