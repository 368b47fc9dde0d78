#!/usr/bin/env python3
"""session-register-list --check: what a request in the session directory
would meet, one line per problem, exiting 0 only where requests can
succeed; judged by the program's own rules for the user that requests run
as, so that its verdict and a request's outcome as that user agree; and
changing nothing.

  python3 -m blackbox.test_check --list LIST_COMMAND... -- PROGRAM...
"""

import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import CREATE_FAILED, IS_ROOT, LOCK_FILE, NOBODY, OK, plant

LIST = harness.LIST


def web_user():
    """The web server's user on Debian, where there is one."""
    try:
        return pwd.getpwnam("www-data")
    except KeyError:
        return None


WEB = web_user()


def snapshot(directory):
    """What the check must leave as it was: every entry with its status."""
    entries = {}
    for name in [".", *os.listdir(directory)]:
        status = os.lstat(os.path.join(directory, name))
        entries[name] = (status.st_ino, status.st_mode, status.st_uid, status.st_size,
                         status.st_mtime_ns, status.st_nlink)
    return entries


def problems(lines):
    """The lines that name a problem."""
    return [line for line in lines if line.startswith(("error: ", "warning: "))]


class CheckTest(harness.SessionDirTest):

    def setUp(self):
        super().setUp()
        # Copies of the programs that any user may run, outside the folders
        # a test takes away from the user.
        self._programs = tempfile.TemporaryDirectory(prefix="session-register-programs-")
        os.chmod(self._programs.name, 0o755)

    def tearDown(self):
        self._programs.cleanup()
        super().tearDown()

    def check(self, *words, prefix=None, uid=None, extra=()):
        """Runs the check with `words` after --check, as this user or as
        `uid` (root only), SESSION_DIR being `prefix` or the test's; yields
        its status and lines."""
        command = list(LIST)
        runner = list(extra)
        if uid is not None:
            copy = os.path.join(self._programs.name, "list")
            if not os.path.exists(copy):
                shutil.copy(command[-1], copy)
                os.chmod(copy, 0o755)
            command[-1] = copy
            runner += ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
        # A sanitizer's leak check cannot run under a tracer.
        traced = harness.TRACED_ENV if extra else {}
        done = subprocess.run(runner + command + ["--check", *words],
                              env=dict(os.environ, SESSION_DIR=prefix or self.prefix, **traced),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(done.stderr, b"")
        return done.returncode, done.stdout.decode().splitlines()

    def request(self, user=None, prefix=None):
        """A writer's answer, as `user` (a password entry: its uid, primary
        group and supplementary groups, as a web server started as root
        gives them) or as this user."""
        runner, program = [], None
        if user is not None:
            groups = os.getgrouplist(user.pw_name, user.pw_gid)
            runner, program = harness.as_principal(user.pw_uid, user.pw_gid, groups,
                                                   self._programs.name)
        return self.run_request("sessionid=abc&url=x", prefix=runner, program=program,
                                session_dir=prefix or self.prefix)[0]


class Check(CheckTest):
    """As the user that runs the tests: itself where that is not root, and
    root named by --user where it is (see AsTheWebServersUser)."""

    def check(self, *words, **kwargs):
        if IS_ROOT:
            words = ("--user", "root") + words
        return super().check(*words, **kwargs)

    def test_a_directory_where_requests_succeed_is_ok(self):
        os.chmod(self.dir, 0o700)
        status, lines = self.check()
        self.assertEqual(status, 0, lines)
        self.assertRegex(lines[0], r"^check: %s for \S+ \(uid %d, groups " % (
            self.prefix, os.geteuid()))
        self.assertEqual(problems(lines), [])
        self.assertEqual(lines[-1], "ok: %s: requests of %s can write and sweep records" % (
            self.prefix, lines[0].split(" ")[3]))
        self.assertEqual(self.request(), OK)
        self.assertEqual(self.check()[0], 0)

    def test_the_argument_names_the_directory_before_session_dir(self):
        os.chmod(self.dir, 0o700)
        status, lines = self.check(self.prefix, prefix="/nonexistent/")
        self.assertEqual(status, 0, lines)
        self.assertTrue(lines[0].startswith("check: %s for " % self.prefix), lines)

    def test_what_requests_meet_as_this_user(self):
        # Each setup: what makes requests fail, and the words the check must
        # say of it.  As root, see AsTheWebServersUser.
        outside = os.path.join(self.root, "outside")
        os.mkdir(outside)
        cases = [
            ("missing", lambda: os.rmdir(self.dir), "does not exist"),
            ("not a directory", lambda: (os.rmdir(self.dir), plant(self.root, "sessions", "")),
             "is not a directory"),
            ("a link under the lock file's name",
             lambda: os.symlink(os.path.join(outside, "x"), os.path.join(self.dir, LOCK_FILE)),
             "is not a regular file"),
            ("a lock file open to others",
             lambda: plant(self.dir, LOCK_FILE, "", mode=0o606), "chmod 0600"),
        ]
        if not IS_ROOT:
            cases.append(("not writable", lambda: os.chmod(self.dir, 0o555), "may not write it"))
        for case, make, words in cases:
            with self.subTest(case=case):
                if os.path.isdir(self.dir):
                    shutil.rmtree(self.dir)
                elif os.path.lexists(self.dir):
                    os.remove(self.dir)
                os.mkdir(self.dir)
                make()
                status, lines = self.check()
                self.assertEqual(status, 1, lines)
                errors = [line for line in lines if line.startswith("error: ")]
                self.assertEqual(len(errors), 1, lines)
                self.assertIn(words, errors[0])
                self.assertEqual(self.request(), CREATE_FAILED)
                if os.path.isdir(self.dir):
                    os.chmod(self.dir, 0o755)

    def test_warnings_leave_requests_working(self):
        os.chmod(self.root, 0o755)
        os.chmod(self.dir, 0o777)
        status, lines = self.check()
        self.assertEqual(status, 0)
        self.assertEqual(len(problems(lines)), 1, lines)
        self.assertRegex(problems(lines)[0], "^warning: .*other users may write it")
        self.assertEqual(self.request(), OK)

    def test_an_earlier_releases_lock_file_is_named(self):
        plant(self.dir, ".lock", "")
        status, lines = self.check()
        self.assertEqual(status, 0, lines)
        self.assertEqual(problems(lines), [
            "warning: %s.lock: the lock file of release 1.3.0: requests of this release "
            "coordinate through it too while it is there, and skip no pass; it goes at the "
            "next boot, or remove it once no request of 1.3.0 runs" % self.prefix])
        self.assertEqual(self.request(), OK)

    def test_the_records_and_the_file_systems_room_are_counted(self):
        for i in range(3):
            plant(self.dir, "live%d" % i, harness.live())
        for i in range(2):
            plant(self.dir, "old%d" % i, harness.expired())
        plant(self.dir, ".hidden", harness.expired())
        status, lines = self.check()
        self.assertEqual(status, 0, lines)
        self.assertIn("info: %s: 5 records, 2 of them expired and waiting for a sweep" %
                      self.prefix, lines)
        self.assertTrue(any(
            line.startswith("info: %s: its file system has " % self.prefix) and
            line.endswith(" KiB free") or line.endswith("no limit on inodes")
            for line in lines), lines)

    @unittest.skipUnless(harness.HAS_STRACE, "needs strace")
    def test_a_file_system_without_locks_is_named(self):
        self.assertEqual(self.request(), OK)  # The lock file is there.
        status, lines = self.check(extra=harness.strace("/dev/null", ["fcntl"],
                                                        ["fcntl:error=EINVAL"], timed=False))
        self.assertEqual(status, 0)
        self.assertEqual(len(problems(lines)), 1, lines)
        self.assertRegex(problems(lines)[0], "^warning: .*has no locks: requests go unguarded")

    def test_it_changes_nothing(self):
        self.assertEqual(self.request(), OK)
        plant(self.dir, "old", harness.expired())
        plant(self.dir, ".abc.1.2.0123456789abcdef", "")  # A stale temporary.
        os.mkfifo(os.path.join(self.dir, "fifo"))
        before = snapshot(self.dir)
        self.check()
        self.assertEqual(snapshot(self.dir), before)
        self.assertFalse(harness.lock_held(os.path.join(self.dir, LOCK_FILE), "OFDLCK"))

    def test_help_names_its_forms_and_session_dir(self):
        done = subprocess.run(LIST + ["-h"], stdout=subprocess.PIPE, check=True)
        self.assertEqual(done.stdout, subprocess.run(LIST + ["--help"], stdout=subprocess.PIPE,
                                                     check=True).stdout)
        text = done.stdout.decode()
        for words in ("--check [--user NAME] [PREFIX]", "-h | --help", "SESSION_DIR"):
            self.assertIn(words, text)
        wrong = subprocess.run(LIST + ["--check", "a/", "b/"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        self.assertEqual((wrong.returncode, wrong.stdout), (2, b""))
        self.assertIn(b"usage:", wrong.stderr)


@unittest.skipUnless(IS_ROOT and WEB is not None, "needs root and the user www-data")
class AsTheWebServersUser(CheckTest):
    """Root runs the check as an administrator does, for the user that
    requests run as, and a request of that user meets what it says."""

    def test_its_verdict_and_a_requests_outcome_agree(self):
        www = WEB.pw_uid

        def give(path, uid, mode):
            os.chown(path, uid, uid)
            os.chmod(path, mode)

        # Each: its setup, the prefix it judges (the test's by default), the
        # words of its one error, whether the check is named by --user, and
        # the lines that must come with it.
        cases = [
            ("root's, mode 0755", lambda: give(self.dir, 0, 0o755), None,
             "error: %s: www-data may not write it" % self.prefix),
            ("www-data's, mode 0500", lambda: give(self.dir, www, 0o500), None,
             "error: %s: www-data may not write it" % self.prefix),
            ("another user's", lambda: give(self.dir, NOBODY, 0o700), None,
             "error: %s: www-data may neither write nor list it" % self.prefix),
            ("a lock file root left",
             lambda: (give(self.dir, www, 0o700), plant(self.dir, LOCK_FILE, "")), None,
             "error: %s%s: www-data may not open it for reading and writing: requests change "
             "nothing there" % (self.prefix, LOCK_FILE)),
            ("another user's lock file in a sticky directory",
             lambda: (give(self.dir, 0, 0o1777), os.chown(plant(self.dir, LOCK_FILE, ""),
                                                          NOBODY, NOBODY)), None,
             "belongs to another user, who may replace it"),
            ("a prefix without its trailing slash", lambda: give(self.dir, www, 0o700), self.dir,
             "error: %s/: www-data may not write it" % self.root),
            ("a folder above that www-data may not search",
             lambda: (give(self.dir, www, 0o700), os.chmod(self.root, 0o700)), None,
             "error: %s/: www-data may not search it, so no request reaches %s" % (
                 os.path.realpath(self.root), self.prefix)),
        ]
        for case, make, prefix, words in cases:
            with self.subTest(case=case):
                self.fresh_directory()
                make()
                status, lines = self.check("--user", "www-data", prefix or self.prefix)
                self.assertEqual(status, 1, lines)
                self.assertRegex(lines[0], r"^check: \S+ (\(the prefix \S+\) )?for www-data "
                                           r"\(uid %d, groups %d.*\), as --user names$" % (
                                               www, WEB.pw_gid))
                errors = [line for line in lines if line.startswith("error: ")]
                self.assertEqual(len(errors), 1, lines)
                self.assertIn(words, errors[0])
                if prefix is not None:
                    said = "warning: %s: the prefix has no trailing \"/\": records go into " \
                           "%s/, each named sessions followed by its session ID" % (prefix,
                                                                                   self.root)
                    self.assertTrue(any(line.startswith(said) for line in lines), lines)
                self.assertEqual(self.request(WEB, prefix=prefix), CREATE_FAILED)

    def test_where_its_groups_let_it_requests_work(self):
        # Root's directory that the web server's group may write, and a
        # lock file of that group: what the user's groups grant counts.
        os.chmod(self.root, 0o755)
        os.chown(self.dir, 0, WEB.pw_gid)
        os.chmod(self.dir, 0o770)
        os.chown(plant(self.dir, LOCK_FILE, "", mode=0o660), 0, WEB.pw_gid)
        status, lines = self.check("--user", "www-data")
        self.assertEqual((status, problems(lines)), (0, []), lines)
        self.assertEqual(self.request(WEB), OK)

    def test_without_a_user_it_judges_for_the_packages(self):
        # Where neither the package's tmpfiles.d entry nor
        # /etc/default/session-register names another, www-data.
        status, lines = self.check()
        self.assertRegex(lines[0], r"^check: %s for \S+ \(uid \d+, groups [\d,.]+\), (as \S+ "
                                   r"names|the package's default user)$" % self.prefix)

    def test_root_judged_as_root_says_so(self):
        os.chown(self.dir, NOBODY, NOBODY)
        status, lines = self.check("--user", "root")
        self.assertEqual(status, 0, lines)
        self.assertIn("root may read and write whatever the permissions say", lines[0])

    def test_a_user_judges_for_itself_alone(self):
        os.chmod(self.root, 0o755)
        os.chown(self.dir, NOBODY, NOBODY)
        status, lines = self.check(uid=NOBODY)
        self.assertEqual(status, 0, lines)
        self.assertRegex(lines[0], r"for \S+ \(uid %d, groups \d+\), who runs this check$" %
                         NOBODY)
        done = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                               "--clear-groups", os.path.join(self._programs.name, "list"),
                               "--check", "--user", "www-data", self.prefix],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((done.returncode, done.stdout), (2, b""))
        self.assertIn(b"only root may judge for another user", done.stderr)

    def test_what_the_sweep_cannot_read_or_remove_is_counted_once(self):
        # Root's directory, which others may write but not rename in (the
        # sticky bit), holds root's records (mode 0600) and temporary.
        os.chmod(self.root, 0o755)
        os.chmod(self.dir, 0o1777)
        for i in range(40):
            plant(self.dir, "r%d" % i, harness.expired())
        for i in range(3):
            os.chown(plant(self.dir, "ok%d" % i, harness.live()), NOBODY, NOBODY)
        plant(self.dir, ".t.1.42.0123456789abcdef", "")
        status, lines = self.check("--user", "nobody")
        self.assertEqual(status, 0, lines)
        self.assertEqual(sorted(line.split(": ", 2)[2] for line in problems(lines)), [
            "1 temporary nobody may not remove, which stay once stale; remove them",
            "40 records nobody may not read, which its sweeps never remove; give them to "
            "nobody (chown) or remove them",
            "other users may write it, and so refuse every request service by putting a "
            "file under the lock file's name first; chmod o-w %s" % self.prefix])
        self.assertIn("info: %s: 43 records, 40 of them expired and waiting for a sweep" %
                      self.prefix, lines)

    def fresh_directory(self):
        os.chmod(self.root, 0o755)
        for name in os.listdir(self.root):
            path = os.path.join(self.root, name)
            if os.path.isdir(path) and not os.path.islink(path):
                os.chmod(path, 0o755)
                shutil.rmtree(path)
            else:
                os.remove(path)
        os.mkdir(self.dir)


@unittest.skipUnless(harness.can_mount_privately() and WEB is not None,
                     "needs root, the user www-data and 'unshare -m' to mount a private tmpfs")
class OnAFileSystemOfItsOwn(CheckTest):
    """A tmpfs mounted for the session directory in a mount namespace of the
    test's own, where the check and a request of the web server's user
    meet the same file system."""

    def in_namespace(self, options, then):
        """Mounts a tmpfs with `options` on the session directory, runs the
        shell commands `then` there, and yields their output's lines: the
        check's, then the request's answer."""
        groups = ",".join(str(g) for g in os.getgrouplist(WEB.pw_name, WEB.pw_gid))
        _, program = harness.as_user(WEB.pw_uid, self._programs.name)
        scenario = r"""
set -e
dir=$1; shift
mount -t tmpfs -o "%s,mode=0700,uid=%d,gid=%d" tmpfs "$dir"
%s
SESSION_DIR="$dir/" "$@" --check --user www-data || true
SESSION_DIR="$dir/" QUERY_STRING='sessionid=abc&url=x' \
    setpriv --reuid=%d --regid=%d --groups=%s %s | tail -n 1 || true
""" % (options, WEB.pw_uid, WEB.pw_gid, then, WEB.pw_uid, WEB.pw_gid, groups,
       " ".join(program))
        os.chmod(self.root, 0o755)
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", scenario,
                               "sh", self.dir] + LIST, stdout=subprocess.PIPE, check=True,
                              timeout=60)
        return done.stdout.decode(errors="replace").splitlines()

    def test_a_full_file_system_is_named(self):
        lines = self.in_namespace("size=64k,nr_inodes=16",
                                  'i=0; while touch "$dir/.fill$i" 2>/dev/null; do '
                                  'i=$((i+1)); done')
        self.assertEqual(len(problems(lines)), 1, lines)
        self.assertRegex(problems(lines)[0], "^error: .*has no free inodes")
        self.assertTrue(any(line.startswith("info: %s: its file system has 0 of 16 inodes" %
                                            self.prefix) for line in lines), lines)
        self.assertEqual(lines[-1], "ERROR: Failed to create session")

    def test_a_read_only_file_system_is_named(self):
        lines = self.in_namespace("size=64k", 'mount -o remount,ro "$dir"')
        self.assertEqual(problems(lines), [
            "error: %s: its file system is mounted read-only: every request answers \"ERROR: "
            "Failed to create session\", and nothing is swept; put the session directory on a "
            "file system mounted read-write (a tmpfs of its own)" % self.prefix], lines)
        self.assertEqual(lines[-1], "ERROR: Failed to create session")


def main():
    harness.list_command_from_argv(__doc__)
    harness.main()


if __name__ == "__main__":
    main()
