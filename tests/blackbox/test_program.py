#!/usr/bin/env python3
"""Black-box tests: the built program, its response, its records, its sweep."""

import os
import resource
import signal
import socket
import stat
import shutil
import subprocess
import sys
import time
import unittest

import harness
from harness import (CREATE_FAILED, INVALID_ID, MISSING_URL, OK, WRITE_FAILED, expired, live,
                     run,
                     plant, record_bytes, uptime)


class Request(harness.SessionDirTest):

    def test_good_request_writes_the_record_and_answers_ok(self):
        before = uptime()
        out, status = self.run_request(
            "sessionid=abc123&url=%2Fstatus%2Fpage&validtime=600&refresh=30")
        after = uptime()
        self.assertEqual((out, status), (OK, 0))
        self.assertEqual(self.names(), ["abc123"])
        record = self.read("abc123")
        created = self.assert_created_now(record, before, after)
        self.assertEqual(record, record_bytes("/status/page", created, 600, refresh=30))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dir, "abc123")).st_mode), 0o600)

    def test_every_field_reaches_the_record(self):
        cases = [
            # (query after the ID, url, validtime, duration, refresh, parameters)
            ("&url=", "", 30, 0, 0, "0"),
            ("&url=a+b%2Bc%zz&validtime=1", "a+b+cS", 1, 0, 0, "0"),
            ("&url=ab%00cd&duration=7", "ab", 30, 7, 0, "0"),
            ("&url=ab%", "ab%", 30, 0, 0, "0"),
            ("&url=ab%4&refresh=2", "ab%4", 30, 0, 2, "0"),
            ("&parameters=&url=x", "x", 30, 0, 0, ""),
            ("&url=x&parameters=a%20b", "x", 30, 0, 0, "a%20b"),
            ("&url=a&url=b", "a", 30, 0, 0, "0"),
            ("&url=u&validtime=abc", "u", 30, 0, 0, "0"),
            ("&url=u&validtime=", "u", 30, 0, 0, "0"),
            ("&url=u&validtime=99999999999999999999", "u", 30, 0, 0, "0"),
            ("&url=u&validtime=12abc", "u", 12, 0, 0, "0"),
            ("&url=u&validtime=+7", "u", 7, 0, 0, "0"),
            ("&url=u&duration=-1&refresh=18446744073709551615", "u", 30, 2**64 - 1,
             2**64 - 1, "0"),
        ]
        for rest, url, validtime, duration, refresh, parameters in cases:
            with self.subTest(rest=rest):
                before = uptime()
                self.assertEqual(self.run_request("sessionid=s" + rest), (OK, 0))
                after = uptime()
                record = self.read("s")
                created = self.assert_created_now(record, before, after)
                self.assertEqual(record, record_bytes(url, created, validtime, None, duration,
                                                      refresh, parameters))

    def test_session_id_is_taken_from_the_first_sessionid_key(self):
        self.assertEqual(self.run_request("oldsessionid=abc&url=x"), (OK, 0))
        self.assertEqual(self.run_request("sessionid=" + "a" * 64 + "&url=x"), (OK, 0))
        self.assertEqual(self.names(), ["a" * 64, "abc"])

    def test_faulty_requests_get_their_message_and_change_nothing(self):
        plant(self.dir, "abc", live("old"))
        cases = [
            (None, INVALID_ID),
            ("", INVALID_ID),
            ("url=x", INVALID_ID),
            ("sessionid=abc", MISSING_URL),
            ("sessionid=a!b", MISSING_URL),
            ("sessionid=&url=x", INVALID_ID),
            ("sessionid=" + "a" * 65 + "&url=x", INVALID_ID),
            ("sessionid=a-b&url=x", INVALID_ID),
            ("sessionid=a_b&url=x", INVALID_ID),
            ("sessionid=a%41&url=x", INVALID_ID),
            ("sessionid=ab\udcff&url=x", INVALID_ID),
            ("url=x&sessionid=abc", MISSING_URL),
            ("url=x&sessionid=abc&refresh=5", MISSING_URL),
            ("sessionid=abc&refresh=5", MISSING_URL),
            ("sessionid=abc&url=a%27b", CREATE_FAILED),
            ("sessionid=abc&url=a%0ab", CREATE_FAILED),
            ("sessionid=abc&url=x&parameters=a'b", CREATE_FAILED),
            ("sessionid=abc&url=x&parameters=a\nb", CREATE_FAILED),
            ("sessionid=abc&url=" + "u" * 600, CREATE_FAILED),
            ("sessionid=abc&url=x&parameters=" + "p" * 450, CREATE_FAILED),
        ]
        for query, response in cases:
            with self.subTest(query=query):
                self.assertEqual(self.run_request(query), (response, 1))
                self.assertEqual(self.names(), ["abc"])
                self.assertEqual(self.read("abc"), live("old"))

    def test_record_of_exactly_511_characters_is_stored(self):
        # The fixed text takes 69 characters; the counts take the rest but
        # for the url.  Try again if the clock gains a digit meanwhile.
        for _ in range(3):
            created = int(uptime())
            digits = len(str(created)) + 1 + len(str(created + 1)) + 1 + 1
            url = "u" * (511 - 69 - digits - 1)
            query = "sessionid=big&url=%s&validtime=1" % url
            out = self.run_request(query)
            if len(str(int(uptime()) + 1)) == len(str(created)):
                break
        self.assertEqual(out, (OK, 0))
        self.assertEqual(len(self.read("big")), 511)
        self.assertEqual(self.run_request(query.replace("url=", "url=u")), (CREATE_FAILED, 1))
        self.assertEqual(len(self.read("big")), 511)

    def test_a_long_query_string_is_handled_whole(self):
        query = "x=" + "y" * 60000 + "&sessionid=long&url=%2Fend&refresh=" + "0" * 30000 + "9"
        self.assertEqual(self.run_request(query), (OK, 0))
        self.assertIn(b"URL='/end'\n", self.read("long"))
        self.assertIn(b"REFRESH=9\n", self.read("long"))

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

    def test_client_that_went_away_does_not_stop_the_request(self):
        plant(self.dir, "old", expired())
        reader, writer = os.pipe()
        os.close(reader)
        try:
            out, status = self.run_request("sessionid=abc&url=x", stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual(status, 0)
        self.assertEqual(self.names(), ["abc"])


class Sweep(harness.SessionDirTest):

    def sweep(self):
        """A request that is refused still sweeps."""
        self.assertEqual(self.run_request(None), (INVALID_ID, 1))

    def test_removes_exactly_the_expired_records(self):
        now = int(uptime())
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
            "\u00e9t\u00e9": (expired(), False),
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
        # The expired link is removed, never its target.
        self.assertEqual(self.names(), ["dangling", "fifo", "socket", "subdir"])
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
                writer = subprocess.Popen(
                    [sys.executable, "-c", "open(%r, 'wb')" % fifo])
                try:
                    time.sleep(0.3)  # Let it reach its open().
                    self.assertEqual(run(None, prefix), (INVALID_ID, 1))
                    time.sleep(0.3)
                    self.assertIsNone(writer.poll(), "the sweep opened the FIFO")
                finally:
                    writer.kill()
                    writer.wait()

    @unittest.skipIf(shutil.which("strace") is None, "needs strace")
    def test_opens_no_device_behind_a_link(self):
        os.symlink("/dev/null", os.path.join(self.dir, "devlink"))
        os.symlink("/dev/zero", os.path.join(self.dir, "d" * 70))
        plant(self.dir, "old", expired())
        trace = os.path.join(self.root, "trace")
        # The leak checker cannot run under ptrace; everything else can.
        no_leak_check = {"ASAN_OPTIONS": harness.SANITIZER_ENV["ASAN_OPTIONS"] +
                         ":detect_leaks=0"}
        out = run(None, self.prefix, extra_env=no_leak_check,
                  prefix=["strace", "-f", "-qq", "-e", "trace=openat,open", "-o", trace])
        self.assertEqual(out, (INVALID_ID, 1))
        with open(trace) as f:
            opened = [line for line in f if "devlink" in line or "ddd" in line]
        self.assertEqual(opened, [])
        self.assertEqual(self.names(), sorted(["devlink", "d" * 70]))

    def test_removes_temporaries_by_their_age_whatever_their_process(self):
        # A writer holds its temporary for about a second, so one untouched
        # for more than ten minutes was left by a writer that was killed.
        # Its process ID proves nothing either way: it may belong to another
        # PID namespace, or to another process by now.
        dead = subprocess.Popen(["true"])
        dead.wait()
        living = os.getpid()
        files = {
            # name: (seconds since it was last written, kept)
            ".abc.%d.0" % dead.pid: (3600, False),
            ".abc.%d.1" % living: (3600, False),
            ".%s.%d.3" % ("t" * 200, dead.pid): (3600, False),
            ".abc.%d.5" % living: (610, False),
            ".abc.%d.4" % living: (590, True),
            ".abc.%d.2" % dead.pid: (5, True),
            ".abc.%d.0" % living: (0, True),
            ".abc.%d.9" % dead.pid: (3600, True),  # Not named as writers name them.
            ".other": (3600, True),
        }
        now = time.time()
        for name, (age, _) in files.items():
            path = plant(self.dir, name, "URL='x'\n", temporary_name=".plant")
            os.utime(path, (now - age, now - age))
        for name, make in ((".dir.%d.1" % dead.pid, os.mkdir),
                           (".link.%d.1" % dead.pid,
                            lambda path: os.symlink(os.path.join(self.root, "nowhere"), path))):
            make(os.path.join(self.dir, name))
            os.utime(os.path.join(self.dir, name), (now - 3600, now - 3600),
                     follow_symlinks=False)
            files[name] = (3600, True)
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


if __name__ == "__main__":
    harness.main()
