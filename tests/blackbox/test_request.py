#!/usr/bin/env python3
"""The request, as a web server runs the program: the response for each
query, the record each writes, and the end of the response before the sweep."""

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
                     plant, record_bytes, run, uptime, write_files)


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


class SocketAsStandardInputAndOutput(harness.SessionDirTest):
    """Apache's mod_cgid hands the program one socket as standard input and
    output: the end of the response is when no descriptor holds it open."""

    def test_response_ends_before_the_sweep(self):
        # The writer's sweep waits for another pass under way, which lasts
        # until the response has been read.
        ours, theirs = socket.socketpair()
        try:
            with harness.pass_under_way(self.dir):
                plant(self.dir, "old", expired())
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
        self.assertEqual(self.names(), ["abc"])  # Its sweep ran once the other pass ended.


if __name__ == "__main__":
    harness.main()
