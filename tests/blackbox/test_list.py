#!/usr/bin/env python3
"""session-register-list: the live sessions, or one checked, read as the
program's sweep reads records, with urls shown so that no byte of them can
act on a terminal, and never hanging or reading a file whole.

  python3 -m blackbox.test_list --list LIST_COMMAND... -- PROGRAM...
"""

import os
import random
import resource
import string
import subprocess
import sys
import time
import unittest

import harness
from harness import IS_ROOT, NOBODY, OK, live, plant, record_bytes

LIST = harness.LIST


class SessionRegisterList(harness.SessionDirTest):

    def list(self, *args, env=None, user=None, timeout=20):
        """Runs the list command, on the uptime clock of this test's requests;
        yields (status, the lines of its output, its standard error).
        `user` runs it as that user ID (as root only), with no group but the
        one of the same number, which need not exist."""
        prefix = list(self.clock)
        if user:
            prefix += ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]
        command = list(LIST)
        if user:
            copy = os.path.join(self.root, "session-register-list")
            if not os.path.exists(copy):
                subprocess.run(["cp", command[-1], copy], check=True)
                os.chmod(copy, 0o755)
            command[-1] = copy
        done = subprocess.run(prefix + command + list(args),
                              env=dict(os.environ, **dict({"SESSION_DIR": self.prefix},
                                                          **(env or {}))),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.root,
                              timeout=timeout)
        return (done.returncode, done.stdout.decode(errors="surrogateescape").splitlines(),
                done.stderr.decode())

    def test_lists_live_sessions_with_seconds_left_and_url(self):
        self.assertEqual(self.run_request("sessionid=soon&url=%2Fab&validtime=600"), (OK, 0))
        self.assertEqual(self.run_request("sessionid=long&url=%2Fl&validtime=" + str(2**63)),
                         (OK, 0))
        plant(self.dir, "gone", harness.expired())
        # Files of other kinds, none of which is listed or runs anything.
        ran = os.path.join(self.root, "ran")
        plant(self.dir, "evil", "echo ran >%s\n" % ran)
        plant(self.dir, "almost", live().replace(b"URL='/x'", b"URL='/x'; touch " + ran.encode()))
        plant(self.dir, "quoted", live().replace(b"URL='/x'", b"URL='/x'$(touch %s)'" % ran.encode()))
        plant(self.dir, "eight", live() + b"VALIDTO=1\n")
        plant(self.dir, "partial", live().rstrip(b"\n"))
        plant(self.dir, "swapped", live().replace(b"CREATED", b"VALIDTIME", 1))
        plant(self.dir, ".hidden", live())
        plant(self.dir, "x" * 65, live())
        os.mkfifo(os.path.join(self.dir, "fifo"))
        os.mkdir(os.path.join(self.dir, "sub"))
        os.symlink(os.path.join(self.dir, "soon"), os.path.join(self.dir, "link"))
        status, lines, errors = self.list()
        self.assertEqual((status, errors), (0, ""))
        rows = sorted(line.split("\t") for line in lines)
        self.assertEqual([(r[0], r[2]) for r in rows], [("long", "/l"), ("soon", "/ab")])
        self.assertTrue(2**63 - 2 <= int(rows[0][1]) <= 2**63, rows[0])
        self.assertTrue(598 <= int(rows[1][1]) <= 600, rows[1])
        self.assertFalse(os.path.exists(ran), "reading a record ran a command")

    def test_lists_in_the_order_of_the_session_ids(self):
        # More records than one batch of the listing and the first room for
        # names hold, created in no order, with IDs of every length and of
        # every kind of character: shown by ID, byte by byte (digits, then
        # capitals, then small letters; an ID before the longer ones it
        # begins).
        rng = random.Random(27)
        characters = string.digits + string.ascii_letters
        ids = {"a", "ab", "abc", "B", "b", "0", "9z", "Z" * 64, "z" * 64}
        while len(ids) < 2500:
            ids.add("".join(rng.choice(characters) for _ in range(rng.randint(1, 64))))
        created = sorted(ids)
        rng.shuffle(created)
        for session in created:
            plant(self.dir, session, live(session))
        self.assertNotEqual([n for n in os.listdir(self.dir) if not n.startswith(".")],
                            sorted(ids), "the directory lists its names in order already")
        status, lines, errors = self.list()
        self.assertEqual((status, errors), (0, ""))
        rows = [line.split("\t") for line in lines]
        self.assertEqual([row[0] for row in rows], sorted(ids))
        self.assertTrue(all(row[2] == "/" + row[0] for row in rows))

    def test_records_it_may_not_read_are_counted_in_one_line(self):
        # Hundreds of records it may not read (another user's, mode 0600):
        # one line says how many, and the one it may read is listed still.
        unread = ["r%03d" % number for number in range(300)]
        for session in unread:
            plant(self.dir, session, live(), mode=0o600 if IS_ROOT else 0)
        plant(self.dir, "mine", live("mine"), mode=0o644)
        os.chmod(self.dir, 0o755)
        os.chmod(self.root, 0o755)
        status, lines, errors = self.list(user=NOBODY if IS_ROOT else None)
        self.assertEqual((status, [line.split("\t")[::2] for line in lines]),
                         (2, [["mine", "/mine"]]))
        self.assertEqual(errors, "session-register-list: cannot read 300 records in %s\n"
                         % self.prefix)

    def test_a_url_is_shown_as_it_could_be_requested_again(self):
        # Any client that reaches the URL chooses the url, and the listing is
        # read on a terminal: every byte outside printable ASCII is shown
        # percent-encoded, and so is '%' itself and the blank.  C1 controls
        # (0x9b is a CSI on a terminal that honours them) come raw or as
        # UTF-8.
        cases = {
            "%1b%5b2J%1b%5d0%3bowned%07%0dadmin%09999999%09%2Fok%7f":
                "%1B[2J%1B]0;owned%07%0Dadmin%09999999%09/ok%7F",
            "%9b2J": "%9B2J",
            "%C2%9B2J%c3%a9": "%C2%9B2J%C3%A9",
            "%2Fa%20b%25%2541+~": "/a%20b%25%2541+~",
            "": "",
        }
        for number, (sent, shown) in enumerate(cases.items()):
            with self.subTest(url=sent):
                session = "u%d" % number
                self.assertEqual(
                    self.run_request("sessionid=%s&url=%s&validtime=600" % (session, sent)),
                    (OK, 0))
                status, lines, errors = self.list(session)
                self.assertEqual((status, errors, len(lines)), (0, "", 1))
                self.assertEqual(lines[0].split("\t"), [session, lines[0].split("\t")[1], shown])
                # Listed alike (the seconds left may have moved on since).
                listed = [line.split("\t")[::2] for line in self.list()[1]
                          if line.startswith(session + "\t")]
                self.assertEqual(listed, [[session, shown]])

    def test_a_session_id_is_checked(self):
        self.assertEqual(self.run_request("sessionid=live&url=%2Fl&validtime=600"), (OK, 0))
        plant(self.dir, "gone", harness.expired())
        plant(self.dir, "bad", "VALIDTO=99999999999\n")
        os.symlink(os.path.join(self.dir, "live"), os.path.join(self.dir, "link"))
        outside = os.path.join(self.root, "outside")
        plant(self.root, "outside", live())
        cases = [("live", 0), ("gone", 1), ("bad", 1), ("missing", 1), ("../outside", 1),
                 ("", 1), ("link", 1), ("-", 2), ("--version", 2)]
        for session, expected in cases:
            with self.subTest(session=session):
                status, lines, errors = self.list(session)
                self.assertEqual(status, expected)
                self.assertEqual(len(lines), 1 if expected == 0 else 0)
                self.assertEqual(errors != "", expected == 2, errors)
        self.assertTrue(os.path.exists(outside))
        self.assertEqual(self.list("a", "b")[0], 2)
        status, lines, errors = self.list("--help")
        self.assertEqual((status, lines[0], errors), (0, "usage: session-register-list [SESSION_ID]", ""))

    def test_agrees_with_the_sweep_on_what_is_live(self):
        # A validtime of 2^64 - CREATED makes VALIDTO 0, which the sweep never
        # removes: the session is live, with no end.
        now = int(self.need_uptime(10))  # VALIDTO=5 has passed.
        for validto, live_after_sweep in ((0, True), (now + 3600, True), (5, False)):
            with self.subTest(validto=validto):
                name = "v%d" % validto
                plant(self.dir, name, record_bytes(url="/v", created=1, validtime=7,
                                                   validto=validto))
                checked = self.list(name)
                self.assertEqual(self.run_request(None)[1], 1)
                self.assertEqual(name in self.names(), live_after_sweep)
                self.assertEqual(checked[0], 0 if live_after_sweep else 1)
                if validto == 0:
                    self.assertEqual(checked[1], ["v0\t-\t/v"])

    def test_never_hangs_on_a_fifo_nor_reads_a_huge_file(self):
        # A FIFO under a session's name (there from the start, or swapped in
        # while the listing runs), and a sparse file of 10 GB whose first
        # line never ends.
        os.mkfifo(os.path.join(self.dir, "fifo"))
        with open(os.path.join(self.dir, "huge"), "wb") as f:
            f.write(b"URL='")
            f.truncate(10 << 30)
        self.assertEqual(self.run_request("sessionid=ok&url=%2Fok&validtime=600"), (OK, 0))
        other = os.path.join(self.root, "fifo")
        os.mkfifo(other)
        stop = time.monotonic() + 3
        swapper = subprocess.Popen(
            [sys.executable, "-c",
             "import os, sys, time\n"
             "d, other, stop = sys.argv[1], sys.argv[2], float(sys.argv[3])\n"
             "while time.monotonic() < stop:\n"
             "    os.link(other, d + '/.swap'); os.replace(d + '/.swap', d + '/ok2')\n"
             "    open(d + '/.rec', 'w').write('x'); os.replace(d + '/.rec', d + '/ok2')\n",
             self.dir, other, str(stop)])
        try:
            started = time.monotonic()
            runs = 0
            while time.monotonic() < stop:
                for args in ((), ("fifo",), ("huge",), ("ok2",)):
                    status, lines, _ = self.list(*args, timeout=10)
                    self.assertIn(status, (0, 1))
                runs += 1
            elapsed = time.monotonic() - started
        finally:
            swapper.wait()
        self.assertEqual(self.list("huge")[0], 1)
        print("\n%d rounds of four readings in %.1f s" % (runs, elapsed))

    def test_opens_no_fifo_and_counts_no_failure_as_missing(self):
        # A writer blocked opening a FIFO is released by any reader's open,
        # so it shows whether the FIFO was opened.
        os.mkfifo(os.path.join(self.dir, "ff"))
        writer = harness.start_fifo_writer(os.path.join(self.dir, "ff"))
        try:
            for args in ((), ("ff",)):
                self.assertEqual(self.list(*args)[0], 0 if not args else 1)
            time.sleep(0.3)
            self.assertIsNone(writer.poll(), "the list command opened the FIFO")
        finally:
            writer.kill()
            writer.wait()
        # Without a descriptor left for a record, it cannot read one: that is
        # no missing session.
        self.assertEqual(self.run_request("sessionid=abc&url=x&validtime=600"), (OK, 0))

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))

        for args in ((), ("abc",)):
            with self.subTest(args=args):
                done = subprocess.run(list(LIST) + list(args), preexec_fn=few_descriptors,
                                      env=dict(os.environ, SESSION_DIR=self.prefix),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertRegex(done.stderr.decode(), "^session-register-list: cannot read ")

    def test_session_dir_is_a_prefix_as_for_the_program(self):
        self.assertEqual(self.run_request("sessionid=here&url=h", session_dir="", cwd=self.root),
                         (OK, 0))
        self.assertEqual(self.run_request("sessionid=pre&url=p", session_dir=self.dir + "/x"),
                         (OK, 0))
        os.mkdir(self.dir + "/x")
        plant(self.dir + "/x", "pre", "")  # Listed under the prefix: /xpre is judged.
        status, lines, _ = self.list(env={"SESSION_DIR": ""})
        self.assertEqual((status, [l.split("\t")[0] for l in lines]), (0, ["here"]))
        self.assertEqual(self.list("pre", env={"SESSION_DIR": self.dir + "/x"})[0], 0)
        status, lines, _ = self.list(env={"SESSION_DIR": self.dir + "/x"})
        self.assertEqual((status, [l.split("\t")[0] for l in lines]), (0, ["pre"]))

    def test_what_it_cannot_read_is_an_error_not_an_empty_list(self):
        self.assertEqual(self.run_request("sessionid=abc&url=x"), (OK, 0))
        cases = [("missing directory", {"SESSION_DIR": self.root + "/none/"}, None, None)]
        if IS_ROOT:
            # A user who may not enter the directory, or may list it but not
            # read its records (0600, the CGI user's).
            cases += [("directory of another user", {}, NOBODY, 0o700),
                      ("records of another user", {}, NOBODY, 0o755)]
        for case, env, user, mode in cases:
            for args in ((), ("abc",)):
                with self.subTest(case=case, args=args):
                    if mode is not None:
                        os.chmod(self.dir, mode)
                        os.chmod(self.root, 0o755)
                    status, lines, errors = self.list(*args, env=env, user=user)
                    self.assertEqual((status, lines), (2, []))
                    self.assertRegex(errors, "^session-register-list: cannot read ")


def main():
    harness.list_command_from_argv(__doc__)
    harness.main()


if __name__ == "__main__":
    main()
