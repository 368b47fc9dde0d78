#!/usr/bin/env python3
"""Writing a record: a temporary beside it, written whole and renamed over it,
under a name no other writer has; what stands at the record path; full,
read-only and unwritable directories."""

import os
import resource
import signal
import subprocess
import time
import unittest

import harness
from harness import (CREATE_FAILED, HAS_STRACE, INVALID_ID, IS_ROOT, NOBODY, OK, WRITE_FAILED,
                     expired, live, plant, run, wait_until)


def temporaries(directory, session):
    """The temporaries of `session` in `directory`."""
    return sorted(name for name in os.listdir(directory) if name.startswith("." + session + "."))


class Replace(harness.SessionDirTest):

    def test_same_session_id_replaces_the_record(self):
        self.assertEqual(self.run_request("sessionid=abc&url=first&validtime=100"), (OK, 0))
        self.assertEqual(self.run_request("sessionid=abc&url=second&refresh=4"), (OK, 0))
        self.assertEqual(self.names(), ["abc"])
        record = self.read("abc")
        self.assertTrue(record.startswith(b"URL='second'\n"), record)
        self.assertIn(b"VALIDTIME=30\n", record)
        self.assertIn(b"REFRESH=4\n", record)

    def test_file_size_limit_fails_the_write_cleanly(self):
        # SIGXFSZ keeps its default action, as a web server leaves it: the
        # limit must give the write error, not end the process.
        for limit in (0, 40):
            with self.subTest(limit=limit):
                plant(self.dir, "abc", live("old"))

                def file_size_limit():
                    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                out = self.run_request("sessionid=abc&url=new", preexec_fn=file_size_limit)
                self.assertEqual(out, (WRITE_FAILED, 1))
                self.assertEqual(self.names(), ["abc"])  # No temporary left.
                self.assertEqual(self.read("abc"), live("old"))

    def test_long_record_names_are_written(self):
        # A prefix without a trailing '/' makes record names longer than a
        # session ID, up to what a directory entry holds (255 bytes).
        for length in (213, 244, 255):
            with self.subTest(length=length):
                prefix = os.path.join(self.dir, "p" * (length - 64))
                session = "s" * 64
                self.assertEqual(run("sessionid=%s&url=x" % session, prefix), (OK, 0))
                self.assertTrue(self.read("p" * (length - 64) + session).startswith(b"URL='x'\n"))
                self.assertEqual([n for n in self.names() if n.startswith(".")], [])

    def test_directory_at_the_record_path_stays_and_leaves_no_temporary(self):
        os.mkdir(os.path.join(self.dir, "abc"))
        self.assertEqual(self.run_request("sessionid=abc&url=x"), (CREATE_FAILED, 1))
        self.assertEqual(self.names(), ["abc"])
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "abc")))

    def test_symbolic_link_at_the_record_path_is_replaced_and_its_target_kept(self):
        target = os.path.join(self.root, "target")
        with open(target, "wb") as f:
            f.write(b"keep me\n")
        os.symlink(target, os.path.join(self.dir, "abc"))
        self.assertEqual(self.run_request("sessionid=abc&url=x"), (OK, 0))
        self.assertFalse(os.path.islink(os.path.join(self.dir, "abc")))
        self.assertTrue(self.read("abc").startswith(b"URL='x'\n"))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep me\n")

    def test_missing_session_directory_is_a_failed_create(self):
        missing = os.path.join(self.root, "missing") + "/"
        self.assertEqual(run("sessionid=abc&url=x", missing), (CREATE_FAILED, 1))
        self.assertFalse(os.path.exists(missing))

    def test_prefix_is_plain_text(self):
        # No '/' is put between the prefix and the name.
        self.assertEqual(self.run_request("sessionid=abc&url=x", session_dir=self.dir + "/s"),
                         (OK, 0))
        self.assertEqual(self.names(), ["sabc"])
        # An empty prefix puts records in the working directory, and the
        # sweep sweeps it.
        plant(self.root, "old", expired())
        self.assertEqual(self.run_request("sessionid=abc&url=x", session_dir="",
                                          cwd=self.root), (OK, 0))
        self.assertTrue(self.read("abc", self.root).startswith(b"URL='x'\n"))
        self.assertNotIn("old", self.names(self.root))


    @unittest.skipUnless(IS_ROOT, "needs root")
    def test_a_record_written_by_root_goes_to_the_directorys_owner(self):
        # Root runs the program by hand in the web server's directory: the
        # web server's user must still be able to read and sweep the record.
        os.chmod(self.root, 0o755)
        os.chown(self.dir, NOBODY, NOBODY)
        self.assertEqual(self.run_request("sessionid=byroot&url=x&validtime=1"), (OK, 0))
        status = os.stat(os.path.join(self.dir, "byroot"))
        self.assertEqual((status.st_uid, status.st_gid, status.st_mode & 0o777),
                         (NOBODY, NOBODY, 0o600))
        time.sleep(2.1)  # It expires.
        prefix, program = harness.as_user(NOBODY, self.root)
        self.assertEqual(self.run_request(None, prefix=prefix, program=program), (INVALID_ID, 1))
        self.assertEqual(self.names(), [])

    @unittest.skipUnless(HAS_STRACE, "needs strace")
    def test_a_temporary_swapped_before_the_rename_is_not_renamed(self):
        # Someone who can write the directory puts a file of their own under
        # the writer's temporary name while the writer waits for the
        # directory lock.  The writer must not rename that file into place.
        plant(self.dir, "abc", live("old"))
        trace = os.path.join(self.root, "trace")
        writer = harness.start_traced("sessionid=abc&url=new", self.prefix, trace,
                                      ["flock", "fcntl"],
                                      ["flock,fcntl:delay_enter=1000000:when=1"],
                                      stdout=subprocess.PIPE)
        wait_until(lambda: temporaries(self.dir, "abc"), what="the writer's temporary")
        name = temporaries(self.dir, "abc")[0]
        plant(self.dir, name, live("planted"), temporary_name=".planted")
        out = writer.communicate(timeout=30)[0]
        self.assertNotEqual(self.read("abc"), live("planted"), "the planted file was renamed")
        self.assertEqual((out, self.read("abc")), (CREATE_FAILED, live("old")))

    @unittest.skipUnless(HAS_STRACE and harness.can_enter_pid_namespace(),
                         "needs strace and 'unshare' to enter new PID namespaces")
    def test_writers_in_two_pid_namespaces_never_share_a_temporary(self):
        # Two containers share the directory, and in each the writer is
        # process 1.  The first writer is held up before its rename for so
        # long that its temporary looks stale by its file time (as a wall
        # clock that jumps forward at boot makes every file look), and a
        # sweep runs.  The second writer of the same session, held up too,
        # makes its temporary meanwhile.  Whichever is answered OK must have
        # its own record in place.
        def writer(validtime, delay):
            trace = os.path.join(self.root, "trace%d" % validtime)
            return harness.start_traced("sessionid=abc&url=x&validtime=%d" % validtime,
                                        self.prefix, trace, ["renameat", "renameat2"],
                                        ["renameat,renameat2:delay_enter=%d" % delay],
                                        stdout=subprocess.PIPE, between=harness.PID_NAMESPACE)

        first = writer(1111, 3000000)
        wait_until(lambda: temporaries(self.dir, "abc"), what="the first temporary")
        for name in temporaries(self.dir, "abc"):
            old = time.time() - 3600
            os.utime(os.path.join(self.dir, name), (old, old))
        self.assertEqual(run(None, self.prefix, prefix=harness.PID_NAMESPACE), (INVALID_ID, 1))
        second = writer(2222, 6000000)
        wait_until(lambda: len(temporaries(self.dir, "abc")) == 2 or first.poll() is not None,
                   what="the second temporary")
        if first.communicate(timeout=30)[0] == OK:
            self.assertIn(b"VALIDTIME=1111\n", self.read("abc"),
                          "the first writer was answered OK for the second's record")
        if second.communicate(timeout=30)[0] == OK:
            self.assertIn(b"VALIDTIME=2222\n", self.read("abc"))
        self.assertEqual(temporaries(self.dir, "abc"), [])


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
ls -A "$dir" | grep -v '^\.fill' | grep -vxF "$LOCK_FILE" >"$out/names" || true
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
                               env=dict(os.environ, BREAK=breaking, LOCK_FILE=harness.LOCK_FILE,
                                        **harness.SANITIZER_ENV),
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
            prefix, program = harness.as_user(NOBODY, self.root)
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


if __name__ == "__main__":
    harness.main()
