#!/usr/bin/env python3
"""Signals: those that would end a writer with its temporary on disk, and
those by which web servers end a CGI program that runs on after its
response, which must not cut its sweep short."""

import os
import signal
import subprocess
import time

import harness
from harness import OK, expired, live, plant, write_files


class ServerSignals(harness.SessionDirTest):

    def plant_many(self, expired_count, live_count):
        write_files(self.dir, ("e%d" % i for i in range(expired_count)), expired())
        write_files(self.dir, ("l%d" % i for i in range(live_count)), live())

    # The signals by which web servers end a CGI program still running once
    # its output has ended: lighttpd's and Apache's SIGTERM, civetweb's
    # SIGABRT, and the SIGALRM of the alarm that mini_httpd starts it with.
    SERVER_SIGNALS = (signal.SIGTERM, signal.SIGABRT, signal.SIGALRM)

    def test_server_signal_after_the_response_does_not_cut_the_sweep_short(self):
        env = dict(harness.SANITIZER_ENV, SESSION_DIR=self.prefix,
                   QUERY_STRING="sessionid=abc&url=x")
        for number in self.SERVER_SIGNALS:
            with self.subTest(signal=signal.Signals(number).name):
                for name in self.names():
                    os.remove(os.path.join(self.dir, name))
                # Its sweep waits for another pass under way, which ends once
                # the signal has been sent: the whole pass comes after it.
                with harness.pass_under_way(self.dir):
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
                self.assertEqual(len(self.names()), 11)
                self.assertIn("abc", self.names())


class SignalsWhileWriting(harness.SessionDirTest):
    """A writer whose rename waits for the directory lock (held here) has its
    temporary on disk; a signal then must not leave it behind."""

    def start_blocked_writer(self):
        plant(self.dir, "abc", live("old"))
        # Another sweep's delete holds the directory lock, taken again for
        # each writer.
        self.lock_fd = harness.open_lock_file(self.dir)
        harness.hold_byte(self.lock_fd, harness.DIRECTORY_BYTE)
        process = subprocess.Popen(
            harness.PROGRAM, env=harness.environment("sessionid=abc&url=new", self.prefix),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not [n for n in self.names() if n.startswith(".abc.")]:
            self.assertLess(time.monotonic(), deadline, "no temporary appeared")
            time.sleep(0.002)
        return process

    def test_no_signal_leaves_a_temporary(self):
        for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGPIPE,
                       signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
            with self.subTest(signal=signal.Signals(number).name):
                process = self.start_blocked_writer()
                process.send_signal(number)
                out, errors = process.communicate(timeout=30)
                os.close(self.lock_fd)
                harness.check_sanitizer_reports(process.returncode)
                self.assertEqual(errors, b"")
                self.assertEqual(self.names(), ["abc"])
                record = self.read("abc")
                self.assertTrue(record == live("old") or record.startswith(b"URL='new'\n"),
                                record)
                for name in self.names():
                    os.remove(os.path.join(self.dir, name))

    def test_a_killed_writers_temporary_stays_while_it_is_young(self):
        # SIGKILL cannot be held back: the temporary stays, and a later
        # sweep keeps it while it is young, as a living writer's may be (in
        # another PID namespace, say).  It goes once old, by the uptime in
        # its name (the sweep's own suite plants such names).
        process = self.start_blocked_writer()
        process.kill()
        process.communicate(timeout=30)
        os.close(self.lock_fd)
        left = [n for n in self.names() if n.startswith(".")]
        self.assertEqual(len(left), 1)
        self.assertEqual(self.run_request(None), (harness.INVALID_ID, 1))
        self.assertEqual(self.names(), sorted(left + ["abc"]))
        self.assertEqual(self.read("abc"), live("old"))


if __name__ == "__main__":
    harness.main()
