#!/usr/bin/env python3
"""The sweep: which files it judges and how, what it removes, what it never
opens or reads, temporaries left by killed writers, hostile and large
directories, and passes cut short."""

import math
import os
import random
import socket
import struct
import subprocess
import time
import unittest

import harness
from harness import (HAS_STRACE, INVALID_ID, OK, RECORD, expired, live, plant, run, uptime,
                     wait_until, write_files)


class Sweep(harness.SessionDirTest):

    def sweep(self):
        """A request that is refused still sweeps."""
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))

    def test_removes_exactly_the_expired_records(self):
        now = int(self.need_uptime(10))  # VALIDTO=5 has passed, and now - 5.
        files = {
            "expired": (expired(), False),
            "live": (live(), True),
            "passed": ("VALIDTO=%d\n" % (now - 5), False),
            "future": ("VALIDTO=%d\n" % (now + 3600), True),
            "zero": ("VALIDTO=0\n", True),
            "letters": ("VALIDTO=abc\n", True),
            "empty value": ("VALIDTO=\n", True),
            "too big": ("VALIDTO=18446744073709551616\n", True),
            "digits then letters": ("VALIDTO=12abc\n", False),
            "last line": ("A=1\nVALIDTO=5", False),
            "no key": ("A=1\nB=2", True),
            "empty": ("", True),
            "first counts": ("VALIDTO=%d\nVALIDTO=5\n" % (now + 3600), True),
            "beyond window": ("#" * 511 + "\nVALIDTO=5\n", True),
            "inside window": ("#" * 501 + "\nVALIDTO=5\n", False),
            ".hidden": (expired(), True),
            "a" * 65: (expired(), True),  # Judged under its first 64 characters.
            # UTF-8 bytes, whatever the locale's encoding of file names.
            os.fsdecode("\u00e9t\u00e9".encode()): (expired(), False),
        }
        for name, (content, _) in files.items():
            plant(self.dir, name, content)
        self.sweep()
        kept = sorted(name for name, (_, keep) in files.items() if keep)
        self.assertEqual(self.names(), kept)

    def test_long_name_is_judged_under_its_first_64_characters(self):
        plant(self.dir, "b" * 64, expired())
        plant(self.dir, "b" * 64 + "c", live())
        self.sweep()
        self.assertEqual(self.names(), ["b" * 64 + "c"])

    def test_sweeps_after_every_outcome(self):
        queries = [None, "url=x", "sessionid=abc", "sessionid=a-b&url=x",
                   "sessionid=abc&url=%27", "sessionid=abc&url=x"]
        for query in queries:
            with self.subTest(query=query):
                plant(self.dir, "old", expired())
                self.run_request(query)
                self.assertNotIn("old", self.names())

    def test_own_record_survives_unless_its_validto_wrapped(self):
        self.assertEqual(self.run_request("sessionid=keep&url=x"), (OK, 0))
        self.assertEqual(self.run_request("sessionid=gone&url=x&validtime=-1"), (OK, 0))
        self.assertEqual(self.names(), ["keep"])

    def test_passes_over_what_is_not_a_regular_file(self):
        target = os.path.join(self.root, "outside")
        with open(target, "wb") as f:
            f.write(expired())
        os.symlink(target, os.path.join(self.dir, "link"))
        os.symlink(os.path.join(self.root, "nowhere"), os.path.join(self.dir, "dangling"))
        os.mkfifo(os.path.join(self.dir, "fifo"))
        os.mkdir(os.path.join(self.dir, "subdir"))
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(os.path.join(self.dir, "socket"))
        try:
            plant(self.dir, "old", expired())
            self.sweep()  # It must not hang on the FIFO.
        finally:
            listener.close()
        # A link is no record: it stays, and so does its target.
        self.assertEqual(self.names(), ["dangling", "fifo", "link", "socket", "subdir"])
        with open(target, "rb") as f:
            self.assertEqual(f.read(), expired())

    def test_opens_no_fifo_whichever_way_it_is_reached(self):
        # A writer blocked opening a FIFO is released by any reader's open, so
        # it shows whether the sweep opened the FIFO.  Each case reaches the
        # FIFO by a path whose type the listing cannot give.
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo)
        os.symlink(fifo, os.path.join(self.dir, "link"))
        os.symlink(fifo, os.path.join(self.dir, "f" * 64))
        plant(self.dir, "f" * 64 + "long", live())   # Judged as the link above.
        os.mkdir(os.path.join(self.dir, "p"))
        plant(os.path.join(self.dir, "p"), "fifo", live())  # Judged as dir/pfifo.
        os.symlink(fifo, os.path.join(self.dir, "pfifo"))
        for prefix in (self.prefix, os.path.join(self.dir, "p")):
            with self.subTest(prefix=prefix):
                writer = harness.start_fifo_writer(fifo)
                try:
                    self.assertEqual(run(None, prefix), (INVALID_ID, 1))
                    time.sleep(0.3)
                    self.assertIsNone(writer.poll(), "the sweep opened the FIFO")
                finally:
                    writer.kill()
                    writer.wait()

    @unittest.skipUnless(harness.HAS_STRACE, "needs strace")
    def test_opens_nothing_through_a_link(self):
        # Whoever can write the directory can point a link at anything: a
        # device, a file of the kernel's whose reading has effects, a file
        # elsewhere.  Run by root by hand, the sweep must open none of them.
        outside = plant(self.root, "outside", expired())
        for name, target in (("devlink", "/dev/null"), ("d" * 70, "/dev/zero"),
                             ("filelink", outside)):
            os.symlink(target, os.path.join(self.dir, name))
        plant(self.dir, "old", expired())
        trace = os.path.join(self.root, "trace")
        out = run(None, self.prefix, extra_env=harness.TRACED_ENV,
                  prefix=harness.strace(trace, ["openat", "open"], timed=False))
        self.assertEqual(out, (INVALID_ID, 1))
        with open(trace) as f:
            opened = [line for line in f if "link" in line or "ddd" in line]
        self.assertEqual(opened, [])
        self.assertEqual(self.names(), sorted(["devlink", "d" * 70, "filelink"]))
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), expired())

    def test_removes_temporaries_by_their_age_on_the_uptime_clock(self):
        # A writer holds its temporary for about a second, so one made more
        # than ten minutes ago on the uptime clock (its name says when) was
        # left by a writer that was killed.  Its file time proves nothing (a
        # wall clock that jumps forward at boot makes every file look old),
        # nor does its process ID (another PID namespace, or another process
        # by now).  One made after now was made before the last boot.
        now = int(self.need_uptime(612))
        living = os.getpid()
        random = "0123456789abcdef"
        files = {
            # name: (seconds since its file time, kept)
            ".abc.%d.1.%s" % (now + 86400, random): (0, False),
            ".%s.%d.7.%s" % ("t" * 200, now + 1000, random): (0, False),
            ".abc.%d.2.%s" % (now - 590, random): (3600, True),
            ".abc.%d.3.%s" % (now, random): (10**9, True),
            ".abc.%d.4" % living: (3600, True),  # Not named as writers name them.
            ".other": (3600, True),
            ".abc.%d.%d.%s" % (now - 611, living, random): (0, False),
            ".abc.0.1.%s" % random: (0, False),
        }
        wall = time.time()
        for name, (age, _) in files.items():
            path = plant(self.dir, name, "URL='x'\n", temporary_name=".plant")
            os.utime(path, (wall - age, wall - age))
        for name, make in ((".dir.%d.5.%s" % (now + 86400, random), os.mkdir),
                           (".link.%d.6.%s" % (now + 86400, random),
                            lambda path: os.symlink(os.path.join(self.root, "nowhere"), path))):
            make(os.path.join(self.dir, name))
            files[name] = (0, True)
        self.sweep()
        self.assertEqual(self.names(), sorted(name for name, (_, keep) in files.items() if keep))

    def test_missing_directory_changes_nothing(self):
        missing = os.path.join(self.root, "missing") + "/"
        self.assertEqual(run(None, missing), (INVALID_ID, 1))
        self.assertFalse(os.path.exists(missing))

    def test_prefix_without_slash_judges_files_under_the_prefix(self):
        # The directory the prefix names is listed, but each file judged is
        # the prefix followed by the entry's name.
        listed = os.path.join(self.dir, "p")
        os.mkdir(listed)
        plant(listed, "one", live())
        plant(listed, "two", live())
        plant(self.dir, "pone", expired())
        plant(self.dir, "ptwo", live())
        plant(self.dir, "pthree", expired())
        self.assertEqual(run(None, listed), (INVALID_ID, 1))
        self.assertEqual(self.names(), ["p", "pthree", "ptwo"])
        self.assertEqual(self.names(listed), ["one", "two"])

    @unittest.skipUnless(HAS_STRACE, "needs strace")
    def test_reads_nothing_from_what_is_swapped_in_after_the_listing(self):
        # Someone who can write the directory swaps a FIFO with queued data in
        # under a name the listing called a regular file, or under the file a
        # long name stands for (checked before it is opened), while the
        # sweep is between its listing (or its check) and its open.  The
        # queued data must still be there afterwards.
        outside = os.path.join(self.root, "outside")
        os.mkdir(outside)
        long_name = "u" * 70
        for entry, opened in (("r", "r"), (long_name, long_name[:64])):
            with self.subTest(entry=entry[:8]):
                for name in self.names():
                    os.remove(os.path.join(self.dir, name))
                plant(self.dir, entry, live())
                if opened != entry:
                    plant(self.dir, opened, live())

                def swap(fifo):
                    os.replace(fifo, os.path.join(self.dir, opened))

                trace = os.path.join(self.root, "openat-" + entry)
                run(None, self.prefix, extra_env=harness.TRACED_ENV,
                    prefix=harness.strace(trace, ["openat"], timed=False))
                which = harness.occurrence(trace, "openat", lambda line: '"%s"' % opened in line)
                self.assertIsNotNone(which)
                harness.lower_bound(self.dir)  # The same pass again.
                sweep = harness.start_traced(None, self.prefix,
                                             os.path.join(self.root, "held-" + entry), ["openat"],
                                             ["openat:delay_enter=700000:when=%d" % which])
                self.assertTrue(harness.held_up_at(sweep, "openat"))
                fifo = os.path.join(outside, "fifo-" + entry)
                os.mkfifo(fifo)
                queue = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
                self.addCleanup(os.close, queue)
                os.write(queue, b"q" * 30)
                swap(fifo)
                self.assertEqual(sweep.wait(timeout=30), 1)
                try:
                    left = os.read(queue, 100)
                except BlockingIOError:
                    left = b""
                self.assertEqual(left, b"q" * 30, "the sweep read the FIFO's data")

    def test_a_killed_writers_temporary_is_kept_while_it_is_young(self):
        # It may be a living writer's, held up, in another PID namespace.
        name = ".abc.%d.4242.0123456789abcdef" % int(uptime())
        plant(self.dir, name, "URL='x'\n", temporary_name=".plant")
        old = time.time() - 3600
        os.utime(os.path.join(self.dir, name), (old, old))
        self.sweep()
        self.assertEqual(self.names(), [name])

    @unittest.skipUnless(HAS_STRACE and harness.can_enter_pid_namespace(),
                         "needs strace and 'unshare' to enter a new PID namespace")
    def test_a_sweep_in_another_pid_namespace_keeps_a_living_writers_temporary(self):
        # Two servers in two containers share the session directory.  A
        # writer here is held up between making its temporary and renaming
        # it; a sweep in a PID namespace of its own, where the writer's
        # process ID names nobody, must leave the temporary alone.
        trace = os.path.join(self.root, "trace")
        writer = harness.start_traced("sessionid=abc&url=new", self.prefix, trace,
                                      ["renameat", "renameat2"],
                                      ["renameat,renameat2:delay_enter=1000000"],
                                      stdout=subprocess.PIPE)
        wait_until(lambda: [n for n in self.names() if n.startswith(".abc.")],
                   what="the writer's temporary")
        out = run(None, self.prefix, prefix=harness.PID_NAMESPACE)
        self.assertEqual(out, (INVALID_ID, 1))
        self.assertEqual(writer.communicate(timeout=30)[0], OK)
        self.assertEqual(self.names(), ["abc"])
        self.assertTrue(self.read("abc").startswith(b"URL='new'\n"))


class SkippedPasses(harness.SessionDirTest):
    """A request skips its pass where nothing the program wrote can be due and
    a full pass began less than a second ago: a record the program wrote is
    judged exactly as by a pass after every response, a file it did not
    write within a second."""

    def sweep(self):
        """A request that only sweeps; yields when it started, on the uptime
        clock."""
        started = self.uptime()
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        return started

    def test_a_record_the_program_wrote_goes_at_the_first_response_after_its_validto(self):
        # Requests come every few milliseconds, so that passes are skipped
        # whenever they may be, while records expire: in a second, or at
        # once (a validtime that wraps VALIDTO below the clock), which the
        # writer's own sweep must see.
        self.assertEqual(self.run_request("sessionid=keep&url=x&validtime=3600"), (OK, 0))
        deadline = time.monotonic() + 4
        written = {}
        while time.monotonic() < deadline:
            if len(written) < 6 and random.random() < 0.1:
                name = "soon%d" % len(written)
                validtime = "1" if len(written) % 2 else "-1"
                self.assertEqual(self.run_request("sessionid=%s&url=x&validtime=%s"
                                                  % (name, validtime)), (OK, 0))
                if validtime == "-1":
                    self.assertNotIn(name, self.names(), "its own sweep left it")
                    continue
                written[name] = int(RECORD.match(self.read(name)).group(4))
            started = self.sweep()
            for name, validto in written.items():
                if math.ceil(started) > validto:
                    self.assertNotIn(name, self.names(),
                                     "a request that started after %s's VALIDTO left it" % name)
        self.assertEqual(self.names(), ["keep"])

    @unittest.skipUnless(HAS_STRACE, "needs strace")
    def test_a_record_written_during_a_pass_goes_at_its_writers_own_response(self):
        # A pass is under way, past the name of a record that a writer then
        # writes, due at once: the bound that pass stores at its end must
        # still say so, or the writer, which waited for that pass to run
        # the next, would skip its own.
        self.assertEqual(self.run_request("sessionid=keep&url=x&validtime=3600"), (OK, 0))
        time.sleep(1.1)  # Past the last full pass: the next one runs.
        harness.lower_bound(self.dir)
        trace = os.path.join(self.root, "pass")
        running = harness.start_traced(None, self.prefix, trace, ["getdents64"],
                                       ["getdents64:delay_enter=500000:when=2"])
        self.assertTrue(harness.held_up_at(running, "getdents64"))
        self.assertEqual(self.run_request("sessionid=soon&url=x&validtime=-1"), (OK, 0))
        self.assertEqual(running.wait(timeout=30), 1)
        self.assertEqual(self.names(), ["keep"], "the writer's own expired record stayed")

    def test_a_file_the_program_did_not_write_goes_within_a_second(self):
        # The temporary is an hour old.  Each request may skip its pass only
        # while the last full pass, which began before the file appeared,
        # began less than a second ago: one that started later than a
        # second after the file appeared must not leave it, however long
        # the requests before it took on a loaded machine.
        self.need_uptime(3601)
        for planted in ("an expired record", "a stale temporary"):
            with self.subTest(planted=planted):
                self.sweep()  # A full pass: none is needed for a while.
                appeared = self.uptime()
                if planted == "an expired record":
                    name = "planted"
                    plant(self.dir, name, expired(), foreign=True)
                else:
                    name = ".old.%d.42.0123456789abcdef" % (int(appeared) - 3600)
                    plant(self.dir, name, "", foreign=True)
                while True:
                    started = self.sweep()
                    if name not in os.listdir(self.dir):
                        break
                    # /proc/uptime has hundredths of a second.
                    self.assertLess(started - appeared, 1.02,
                                    "a request that started more than a second after it "
                                    "appeared left it")
                    time.sleep(0.05)

    def test_what_is_not_the_programs_bound_skips_no_pass(self):
        # The bound of a pass later than now (an earlier boot's, where the
        # directory outlived a restart), or a lock file whose content is not
        # the program's own: every request passes.
        lock_file = os.path.join(self.dir, harness.LOCK_FILE)
        later = struct.pack("=QQ", 2**62, 2**64 - 1 - 2**62)
        for case, content in (
                ("a pass of an earlier boot", harness.LOCK_FILE_MARK + later * 3 +
                 harness.value_bytes(harness.LOCK_FILE_PROTOCOL)),
                ("another content", b"x" * harness.LOCK_FILE_SIZE),
                ("no content", b"")):
            with self.subTest(case=case):
                self.sweep()
                with open(lock_file, "r+b") as f:
                    f.write(content)
                    f.truncate()
                plant(self.dir, "planted", expired(), foreign=True)
                self.sweep()
                self.assertNotIn("planted", self.names())
                with open(lock_file, "rb") as f:
                    if case != "a pass of an earlier boot":
                        self.assertEqual(f.read(), content, "written into another content")


@unittest.skipUnless(harness.can_mount_privately(),
                     "needs root and 'unshare -m' to mount a private tmpfs")
class FullDirectory(harness.SessionDirTest):
    """A dedicated tmpfs whose inodes are all taken by records that have
    expired (an earlier release's, with no lock file among them)."""

    SCENARIO = r"""
set -e
dir=$1; out=$2; shift 2
mount -t tmpfs -o size=1m,nr_inodes=8,mode=0755 tmpfs "$dir"
i=0
while cp "$out/expired" "$dir/e$i" 2>/dev/null; do i=$((i+1)); done
SESSION_DIR="$dir/" "$@" >/dev/null && echo 0 >"$out/status" || echo $? >"$out/status"
ls -A "$dir" >"$out/after-sweep"
QUERY_STRING='sessionid=abc&url=new' SESSION_DIR="$dir/" "$@" >"$out/response" || true
ls -A "$dir" >"$out/after-refresh"
"""

    def test_a_directory_too_full_for_its_lock_file_is_still_swept(self):
        out = os.path.join(self.root, "out")
        os.mkdir(out)
        with open(os.path.join(out, "expired"), "wb") as f:
            f.write(expired())
        subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", self.SCENARIO,
                        "sh", self.dir, out] + harness.PROGRAM,
                       env=dict(os.environ, **harness.SANITIZER_ENV), check=True, timeout=60)
        harness.check_sanitizer_reports()

        def read(name):
            with open(os.path.join(out, name), "rb") as f:
                return f.read()

        # Once a delete made room, the lock file was made, as at rest.
        lock_file = harness.LOCK_FILE.encode()
        self.assertEqual(read("after-sweep").split(), [lock_file], "the expired records stayed")
        self.assertEqual(read("response"), OK)
        self.assertEqual(sorted(read("after-refresh").split()), [lock_file, b"abc"])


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
        while kills < 40 and len(self.names()) > 15000:
            process = subprocess.Popen(harness.PROGRAM, env=env, stdout=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.0, 0.03))
            process.kill()
            process.wait()
            kills += 1
        # A killed sweeper leaves nothing hidden but the lock file, and its
        # locks go with it.
        self.assert_at_rest()
        names = self.names()
        for name in names:
            self.assertRegex(self.read(name), RECORD, name)
        self.assertEqual(len([n for n in names if n.startswith("l")]), 15000)
        # A sweep left to finish removes the rest.
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))
        self.assertEqual(len(self.names()), 15000)
        self.assert_at_rest()
        print("\n%d kills, %d expired records left for the last sweep"
              % (kills, len(names) - 15000))


class LargeDirectory(harness.SessionDirTest):

    def test_sweep_over_100000_records_removes_exactly_the_expired(self):
        write_files(self.dir, ("e%d" % i for i in range(50000)), expired())
        write_files(self.dir, ("l%d" % i for i in range(50000)), live())
        started = time.monotonic()
        # A generous bound: it catches a hang or a quadratic cost only.
        self.assertEqual(self.run_request("sessionid=abc&url=x", timeout=300), (OK, 0))
        elapsed = time.monotonic() - started
        names = self.names()
        self.assertEqual(len(names), 50001)
        self.assertEqual(sorted(n for n in names if not n.startswith("l")), ["abc"])
        print("\nswept 100,000 records in %.2f s" % elapsed)


if __name__ == "__main__":
    harness.main()
