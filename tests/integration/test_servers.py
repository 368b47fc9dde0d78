#!/usr/bin/env python3
"""Integration tests: the program served by real web servers on loopback.

Each server gets its configuration from deploy/, filled in and written into
a folder of its own, and is started (as root, when the tests run as root)
and stopped by its test fixture.  As on a device, what root reads or writes
lies in folders of root's alone, and only what the server writes once it
has become the CGI's user in a folder of that user's.  Usage:
  python3 -m integration.test_servers [unittest options] -- WORK_DIR PROGRAM
"""

import http.client
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOY = os.path.join(HERE, "..", "..", "deploy")
import harness
from harness import RECORD, expired, live, plant, write_files
from user_access import how_user_may_change

WORK = None
PROGRAM = None
IS_ROOT = os.geteuid() == 0

BODY_OK = b"OK\r\n"
BODY_INVALID_ID = b"ERROR: Invalid session id\r\n"
BODY_MISSING_URL = b"ERROR: Must specify url\r\n"
BODY_CREATE_FAILED = b"ERROR: Failed to create session\r\n"

# A refusal without any response.
CLOSED = "closed"

# Enough live records that a sweep over them takes far longer than a request.
LATENCY_RECORDS = 60000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def render(template, **values):
    """Fills the @NAME@ placeholders of a file in deploy/."""
    with open(os.path.join(DEPLOY, template)) as f:
        text = f.read()
    for name, value in values.items():
        text = text.replace("@%s@" % name, str(value))
    leftover = re.findall(r"@[A-Z_]+@", text)
    if leftover:
        raise AssertionError("unfilled placeholders in %s: %s" % (template, leftover))
    return text


def wait_for_port(port, process, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise AssertionError("the server exited with status %d" % process.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("the server did not listen on port %d" % port)


def empty(folder):
    """Removes everything in `folder`, following no link."""
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class ServerTest:
    """A fixture that serves the program from one server for its tests;
    each server's class mixes it into a TestCase."""

    SERVER = None        # The name of the server, and of its work folder.
    NEEDS = ()           # The executables it needs.
    # The user every recipe names for CGI programs when started as root; as
    # another user, the server and its programs run as that user.
    CGI_USER = "www-data"
    owner = None         # That user's IDs, when it applies.
    # Whether the client has its response before the program has ended.
    ENDS_RESPONSE_EARLY = True
    # How the recipe refuses a client by its address: with this HTTP status,
    # CLOSED for a connection ended without a response, or None for a
    # server without such rules, which listening on loopback only restricts.
    REFUSAL = 403

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in cls.NEEDS if shutil.which(tool) is None]
        if missing:
            raise unittest.SkipTest("%s is not installed (missing %s); scripts/test installs it"
                                    % (cls.SERVER, ", ".join(missing)))
        if IS_ROOT and not harness.has_user(cls.CGI_USER):
            raise unittest.SkipTest("the recipes run the program as %s, a user this machine "
                                    "does not have" % cls.CGI_USER)
        cls.work = os.path.join(WORK, cls.SERVER)
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        # The program, the session directory and the server's folders lie
        # where the CGI's user can reach them, outside the build tree (which
        # may be private).  The server starts from @ROOT@ and writes what it
        # writes as root in @RUN@, both root's alone, as on a device; only
        # @STATE@, for what it writes once it has become the CGI's user, is
        # that user's, and the session directory.
        cls._tmp = tempfile.TemporaryDirectory(prefix="session-register-%s-" % cls.SERVER)
        shared = cls._tmp.name
        os.chmod(shared, 0o755)
        cls.cgi_dir = os.path.join(shared, "cgi-bin")
        cls.dir = os.path.join(shared, "sessions")
        cls.root = os.path.join(shared, "server")
        cls.run_dir = os.path.join(shared, "run")
        cls.state_dir = os.path.join(shared, "state")
        for folder in (cls.cgi_dir, cls.dir, cls.root, cls.run_dir, cls.state_dir):
            os.mkdir(folder)
        shutil.copy(PROGRAM, os.path.join(cls.cgi_dir, "session-register"))
        os.chmod(os.path.join(cls.cgi_dir, "session-register"), 0o755)
        if IS_ROOT:
            user = pwd.getpwnam(cls.CGI_USER)
            cls.owner = (user.pw_uid, user.pw_gid)
            os.chown(cls.dir, *cls.owner)
            os.chown(cls.state_dir, *cls.owner)
        cls.port = free_port()
        cls.processes = []
        cls.logs = []
        try:
            cls.start()
            wait_for_port(cls.port, cls.processes[-1])
        except BaseException:
            cls.stop_all()
            raise

    @classmethod
    def write(cls, template, name=None, mode=0o644):
        """Renders a recipe of deploy/ into the server's folder, as `name`
        there (by default the recipe's own)."""
        path = os.path.join(cls.root, name or template)
        with open(path, "w") as f:
            f.write(render(template, PORT=cls.port, ROOT=cls.root, RUN=cls.run_dir,
                           STATE=cls.state_dir, CGI_DIR=cls.cgi_dir, SESSION_DIR=cls.dir + "/"))
        os.chmod(path, mode)
        return path

    @classmethod
    def document_root(cls):
        """A www/ folder whose cgi-bin/ is the program's folder."""
        www = os.path.join(cls.root, "www")
        if not os.path.isdir(www):  # Made once: the server may be started again.
            os.makedirs(www)
            os.symlink(cls.cgi_dir, os.path.join(www, "cgi-bin"))
        return www

    @classmethod
    def start(cls):
        raise NotImplementedError

    @classmethod
    def spawn(cls, command, **kwargs):
        log = open(os.path.join(cls.work, "server.out"), "ab")
        cls.logs.append(log)
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True, **kwargs)
        cls.processes.append(process)
        return process

    @classmethod
    def stop_servers(cls):
        for process in reversed(cls.processes):
            stop(process)
        cls.processes = []

    @classmethod
    def stop_all(cls):
        cls.stop_servers()
        for log in cls.logs:
            log.close()
        cls._tmp.cleanup()

    @classmethod
    def tearDownClass(cls):
        cls.stop_all()

    def setUp(self):
        self.wait_for_programs()
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))

    def names(self):
        """The session directory once every request has ended (some servers
        answer before the program's sweep is done), but for the lock file,
        which stays."""
        self.wait_for_programs()
        return sorted(name for name in os.listdir(self.dir) if name != harness.LOCK_FILE)

    def get(self, query=None, source="127.0.0.1"):
        """One request from a client at the address `source`; yields
        (status, content type, body)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                                source_address=(source, 0))
        path = "/cgi-bin/session-register" + ("?" + query if query is not None else "")
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response.status, response.getheader("Content-Type"), body

    def plant(self, name, content):
        """A record as the CGI's user would have written it."""
        path = plant(self.dir, name, content)
        if self.owner:
            os.chown(path, *self.owner)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def test_good_request_writes_its_record_where_the_server_said(self):
        before = harness.uptime()
        self.assertEqual(self.get("sessionid=abc123&url=%2Fstatus%2Fpage&validtime=600"
                                  "&refresh=30"), (200, "text/plain", BODY_OK))
        after = harness.uptime()
        record = self.read("abc123")
        match = RECORD.match(record)
        self.assertIsNotNone(match, record)
        created = int(match.group(2))
        self.assertTrue(int(before) <= created <= int(after) + 1)
        self.assertEqual(record, harness.record_bytes("/status/page", created, 600, refresh=30))
        # Started as root, every recipe runs the program as the user it names.
        owner = os.stat(os.path.join(self.dir, "abc123")).st_uid
        self.assertEqual(pwd.getpwuid(owner).pw_name,
                         self.CGI_USER if IS_ROOT else pwd.getpwuid(os.geteuid()).pw_name)

    def test_the_cgi_user_may_change_nothing_root_reads_or_writes(self):
        """Started as root, the server reads its configuration and start
        script from @ROOT@, and writes its pid file, logs and sockets as
        root in @RUN@.  Were any of them, or a folder above them, the CGI
        user's to write, that user could put a file or link of its own in
        their place and, when the server starts again (the user may end its
        own server, and init starts it again), have root run its code or
        write through its link."""
        if not IS_ROOT:
            self.skipTest("a server started as another user has no root to give away")
        paths = [self.run_dir]
        for folder, folders, files in os.walk(self.root):
            paths.append(folder)
            paths.extend(os.path.join(folder, name) for name in folders + files)
        for path in paths:
            with self.subTest(path=os.path.relpath(path, os.path.dirname(self.root))):
                self.assertIsNone(how_user_may_change(path, self.CGI_USER))

    def test_root_follows_no_link_the_cgi_user_puts_in_its_state_folder(self):
        """The CGI's user may put a link of its own in place of anything the
        server wrote in @STATE@, and end its server so that init starts it
        again; started as root, the server must follow none of them, or it
        would write to, or give away, a file or folder of root's.  (A server
        that writes there as root does: mini_httpd, say, opens its log as
        root and gives it to its user.)  One link at a time, so that each
        is met by the server it would mislead."""
        if not IS_ROOT:
            self.skipTest("a server started as another user has no root to give away")
        self.stop_servers()
        folders = {name: os.path.isdir(os.path.join(self.state_dir, name))
                   for name in sorted(os.listdir(self.state_dir))}
        victims = os.path.join(os.path.dirname(self.root), "root's")
        try:
            for name, is_folder in folders.items():
                with self.subTest(link=name):
                    shutil.rmtree(victims, ignore_errors=True)
                    folder = os.path.join(victims, "folder")
                    os.makedirs(folder, mode=0o700)
                    victim = plant(victims, "file", "root's own")
                    os.chmod(victim, 0o600)
                    empty(self.state_dir)
                    link = os.path.join(self.state_dir, name)
                    os.symlink(folder if is_folder else victim, link)
                    os.lchown(link, *self.owner)
                    try:
                        self.start()
                        wait_for_port(self.port, self.processes[-1], seconds=3)
                    except AssertionError:
                        pass  # Refusing to start over another's file is right too.
                    self.stop_servers()
                    empty(self.state_dir)
                    with open(victim) as f:
                        self.assertEqual(f.read(), "root's own")
                    self.assertEqual(os.listdir(folder), [])
                    for path, mode in ((victim, 0o100600), (folder, 0o40700)):
                        status = os.stat(path)
                        self.assertEqual((status.st_uid, status.st_gid, status.st_mode),
                                         (0, 0, mode), path)
        finally:
            self.start()
            wait_for_port(self.port, self.processes[-1])
        if not folders:
            self.skipTest("%s leaves nothing in its state folder" % self.SERVER)

    def test_only_the_device_itself_may_register(self):
        """The recipe listens on loopback only and, where the server has
        rules by address, refuses any client but 127.0.0.1."""
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", self.port), timeout=5).close()
        if self.REFUSAL == CLOSED:
            with self.assertRaises(ConnectionError):  # Closed, or reset.
                self.get("sessionid=far&url=x", source="127.0.0.2")
        elif self.REFUSAL is not None:
            self.assertEqual(self.get("sessionid=far&url=x", source="127.0.0.2")[0], self.REFUSAL)
        self.assertEqual(self.names(), [])

    def test_each_kind_of_error_gets_its_line(self):
        cases = [
            (None, BODY_INVALID_ID),
            ("url=x", BODY_INVALID_ID),
            ("sessionid=abc", BODY_MISSING_URL),
            ("sessionid=a-b&url=x", BODY_INVALID_ID),
            ("url=x&sessionid=abc", BODY_MISSING_URL),
            ("sessionid=abc&url=%27", BODY_CREATE_FAILED),
        ]
        for query, body in cases:
            with self.subTest(query=query):
                self.assertEqual(self.get(query), (200, "text/plain", body))
        self.assertEqual(self.names(), [])

    def test_second_request_replaces_the_record(self):
        self.assertEqual(self.get("sessionid=abc&url=first")[2], BODY_OK)
        self.assertEqual(self.get("sessionid=abc&url=second&duration=5")[2], BODY_OK)
        self.assertEqual(self.names(), ["abc"])
        self.assertTrue(self.read("abc").startswith(b"URL='second'\n"))
        self.assertIn(b"DURATION=5\n", self.read("abc"))

    def programs_running(self):
        """Whether any copy of the program this server runs is alive: a
        process whose executable is the file in the server's cgi-bin."""
        program = os.path.realpath(os.path.join(self.cgi_dir, "session-register"))
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/exe" % pid) == program:
                    return True
            except OSError:
                continue  # Gone meanwhile, or not ours to look at.
        return False

    def wait_for_programs(self, seconds=60):
        """Waits until no copy of the program runs any more."""
        deadline = time.monotonic() + seconds
        while self.programs_running():
            if time.monotonic() > deadline:
                raise AssertionError("the program still runs after %d s" % seconds)
            time.sleep(0.01)

    def test_response_does_not_wait_for_the_sweep(self):
        """However the server connects the program (pipes, or one socket as
        standard input and output), the client has its response before the
        sweep is done: here while the program's sweep waits for another pass
        under way, which lasts until the response has come."""
        if not self.ENDS_RESPONSE_EARLY:
            self.skipTest("%s holds the connection until the program ends" % self.SERVER)
        self.assertEqual(self.get("sessionid=first&url=x")[2], BODY_OK)  # The lock file.
        self.wait_for_programs()
        with harness.pass_under_way(self.dir):
            self.plant("old", expired())
            self.assertEqual(self.get("sessionid=abc&url=x")[2], BODY_OK)
            self.assertTrue(self.programs_running(),
                            "the response came only once the program had ended")
        self.assertEqual(self.names(), ["abc", "first"])  # Its sweep ran after the pass.

    def test_expired_records_are_swept(self):
        for i in range(10000):
            self.plant("old%d" % i, expired())
        self.plant("live", live())
        self.assertEqual(self.get("sessionid=abc&url=x")[2], BODY_OK)
        self.assertEqual(self.names(), ["abc", "live"])


class Lighttpd(ServerTest, unittest.TestCase):
    SERVER = "lighttpd"
    NEEDS = ("lighttpd",)

    @classmethod
    def start(cls):
        os.makedirs(os.path.join(cls.root, "htdocs"), exist_ok=True)
        cls.spawn(["lighttpd", "-D", "-f", cls.write("lighttpd.conf")])

    def test_under_load_every_response_and_record_is_whole(self):
        """Several clients at once, a few hundred requests in all."""
        clients, per_client, sessions = 8, 60, 24
        bad = []

        def client(number):
            for i in range(per_client):
                session = "s%d" % ((number * per_client + i) % sessions)
                # Every fifth refresh writes a record that its own sweep or
                # the next one removes again.
                validtime = "-1" if i % 5 == 0 else "600"
                query = "sessionid=%s&url=/c%d/%d&validtime=%s" % (session, number, i, validtime)
                answer = self.get(query)
                if answer != (200, "text/plain", BODY_OK):
                    bad.append(answer)

        started = time.monotonic()
        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - started
        self.assertEqual(bad, [])
        # Once the last sweeps have finished, every file must be a whole
        # record, and nothing hidden is left but the lock file.
        names = self.names()
        self.assertEqual([n for n in names if n.startswith(".")], [])
        for name in names:
            self.assertRegex(self.read(name), RECORD, name)
        print("\n%d requests from %d clients in %.2f s"
              % (clients * per_client, clients, elapsed))


class BusyboxHttpd(ServerTest, unittest.TestCase):
    SERVER = "busybox-httpd"
    NEEDS = ("busybox",)

    @classmethod
    def start(cls):
        cls.document_root()
        cls.write("busybox-httpd.conf", "httpd.conf")
        cls.spawn(["sh", cls.write("busybox-httpd.sh")])


class NginxFcgiwrap(ServerTest, unittest.TestCase):
    SERVER = "nginx"
    NEEDS = ("nginx", "fcgiwrap")

    @classmethod
    def start(cls):
        cls.socket_path = os.path.join(cls.state_dir, "fcgiwrap.sock")
        cls.start_fcgiwrap()
        cls.spawn(["nginx", "-p", cls.root, "-c", cls.write("nginx.conf"), "-g", "daemon off;"])

    @classmethod
    def start_fcgiwrap(cls):
        """Starts fcgiwrap from its recipe, and waits until its socket
        takes connections."""
        cls.fcgiwrap = cls.spawn(["sh", cls.write("fcgiwrap.sh")])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and cls.fcgiwrap.poll() is None:
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(cls.socket_path)
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("fcgiwrap did not listen on %s (exit status %s)"
                             % (cls.socket_path, cls.fcgiwrap.poll()))

    def test_fcgiwrap_starts_again_over_the_socket_it_left(self):
        """However fcgiwrap ends, it leaves its socket, which it cannot
        bind again: the recipe started again (at a reboot on a disk, or by
        init's respawn) still serves."""
        for signal_number in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(ended_by=signal.Signals(signal_number).name):
                self.fcgiwrap.send_signal(signal_number)
                self.fcgiwrap.wait(timeout=10)
                self.start_fcgiwrap()
                self.assertEqual(self.get("sessionid=again&url=x"), (200, "text/plain", BODY_OK))
        self.assertEqual(self.names(), ["again"])


class Apache(ServerTest, unittest.TestCase):
    SERVER = "apache2"
    NEEDS = ("apache2",)

    @classmethod
    def start(cls):
        cls.spawn(["apache2", "-f", cls.write("apache2.conf"), "-DFOREGROUND"])


class Civetweb(ServerTest, unittest.TestCase):
    SERVER = "civetweb"
    NEEDS = ("civetweb",)
    ENDS_RESPONSE_EARLY = False
    REFUSAL = CLOSED

    @classmethod
    def start(cls):
        cls.document_root()
        cls.spawn(["sh", cls.write("civetweb.sh")])

    def test_response_waits_for_the_program(self):
        """civetweb holds its client's connection until the program has
        ended, so the client has its response only once the sweep is done."""
        names = ("live%d" % i for i in range(LATENCY_RECORDS))
        write_files(self.dir, names, live(), self.owner)
        self.wait_for_programs()
        self.assertEqual(self.get("sessionid=abc&url=x")[2], BODY_OK)
        self.assertFalse(self.programs_running())


class MiniHttpd(ServerTest, unittest.TestCase):
    SERVER = "mini_httpd"
    NEEDS = ("mini_httpd",)
    REFUSAL = None

    @classmethod
    def start(cls):
        # mini_httpd's cgi-bin holds the script that starts the program with
        # SESSION_DIR.
        os.makedirs(os.path.join(cls.root, "www", "cgi-bin"), exist_ok=True)
        cls.write("mini_httpd-cgi.sh", os.path.join("www", "cgi-bin", "session-register"),
                  mode=0o755)
        cls.spawn(["mini_httpd", "-D", "-C", cls.write("mini_httpd.conf")])


def main():
    global WORK, PROGRAM
    words = harness.words_after_dashes()
    if len(words) != 2:
        sys.exit(__doc__)
    WORK, PROGRAM = (os.path.abspath(word) for word in words)
    harness.run_tests()


if __name__ == "__main__":
    main()
