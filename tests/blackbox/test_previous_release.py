#!/usr/bin/env python3
"""Requests of the previous release beside this one's, as while a package
upgrade runs: requests of 1.3.0 still running coordinate through its lock
file, `.lock`, which is there already, and this release's through their
own.  A sweep of either release must never delete a refresh that a writer
of the other answered OK for.

The previous release is built from its commit (harness/releases.py) into the
folder given with --releases, once: later runs use that build.

    python3 -m blackbox.test_previous_release [CLASS] [--releases FOLDER] -- PROGRAM...
"""

import fcntl
import multiprocessing
import os
import re
import subprocess
import sys
import time
import unittest

import harness
from harness import HAS_STRACE, OK, expired, plant
from harness.releases import ROOT, release_commit

PREVIOUS = "1.3.0"
PREVIOUS_LOCK_FILE = ".lock"

# Where earlier releases are built, from the command line (--releases); by
# default a folder beside the program.
RELEASES = []


def releases_from_argv():
    if "--releases" in sys.argv[:sys.argv.index("--") if "--" in sys.argv else None]:
        at = sys.argv.index("--releases")
        RELEASES[:] = [os.path.abspath(sys.argv[at + 1])]
        del sys.argv[at:at + 2]


def build_release(version):
    """The command that runs release `version`, built from its commit with
    the host's compiler into the releases folder unless a build of that
    commit is there.  Skips the tests where this clone holds no such commit
    (a shallow clone)."""
    commit = release_commit(version)
    if commit is None or subprocess.run(["git", "-C", ROOT, "cat-file", "-e", commit + "^{commit}"],
                                        stderr=subprocess.DEVNULL).returncode != 0:
        raise unittest.SkipTest("this clone holds no commit of release %s" % version)
    folder = RELEASES[0] if RELEASES else os.path.join(
        os.path.dirname(harness.PROGRAM[-1]), "releases")
    home = os.path.join(folder, "%s-%s" % (version, commit[:12]))
    program = os.path.join(home, "build", "session-register")
    built = os.path.join(home, "built")
    os.makedirs(folder, exist_ok=True)
    # Other test classes may want the same build at the same time.
    with open(os.path.join(folder, ".building"), "w") as building:
        fcntl.flock(building, fcntl.LOCK_EX)
        if os.path.exists(built):
            return [program]
        source = os.path.join(home, "source")
        subprocess.run(["rm", "-rf", home], check=True)
        os.makedirs(source)
        log_path = os.path.join(home, "build.log")
        with open(log_path, "w") as log:
            archive = subprocess.Popen(["git", "-C", ROOT, "archive", commit],
                                       stdout=subprocess.PIPE, stderr=log)
            extracted = subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout,
                                       stdout=log, stderr=log)
            archive.stdout.close()
            steps = [["cmake", "-S", source, "-B", os.path.join(home, "build"),
                      "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                     ["cmake", "--build", os.path.join(home, "build"), "--target",
                      "session-register", "-j", str(os.cpu_count() or 2)]]
            ok = archive.wait() == 0 and extracted.returncode == 0
            for step in steps:
                ok = ok and subprocess.run(step, stdout=log, stderr=log).returncode == 0
        if not ok or not os.access(program, os.X_OK):
            with open(log_path) as log:
                raise AssertionError("release %s did not build from %s:\n%s"
                                     % (version, commit, log.read()[-4000:]))
        open(built, "w").close()
    return [program]


class PreviousReleaseTest(harness.SessionDirTest):

    @classmethod
    def setUpClass(cls):
        cls.previous = build_release(PREVIOUS)
        cls.this = list(harness.PROGRAM)

    def make_previous_lock_file(self):
        """The previous release's lock file, made by one of its requests, as
        it is on a device being upgraded."""
        harness.run(None, self.prefix, program=self.previous)
        self.assertTrue(os.path.isfile(os.path.join(self.dir, PREVIOUS_LOCK_FILE)))

    # The calls by which a sweep takes the name "abc" away: its delete, or
    # the move aside of a sweep that deletes so.
    REMOVALS = ("unlinkat", "renameat", "renameat2")

    def held_sweep(self, program, between=(), planted=lambda: None):
        """A sweep of `program` (started after `between`, a command's first
        words) held at the call that takes the name "abc" away (its delete,
        or its move aside) until released.  Which call that is comes from a
        trace of the same sweep in the same directory; `planted` is called
        each time "abc" has been planted expired."""
        plant(self.dir, "abc", expired())
        planted()
        dry_run = os.path.join(self.root, "dry-run")
        harness.run(None, self.prefix, program=program, extra_env=harness.TRACED_ENV,
                    prefix=harness.strace(dry_run, list(self.REMOVALS), timed=False) +
                    list(between))
        for call in self.REMOVALS:
            which = harness.occurrence(dry_run, call,
                                       lambda line: re.search(r'\(\d+, "abc",', line))
            if which is not None:
                break
        self.assertIsNotNone(which, "the sweep did not delete the expired record")
        os.remove(dry_run)
        plant(self.dir, "abc", expired())
        planted()
        sweep = harness.start_held(None, self.prefix, [call], when=which, program=program,
                                   between=between)
        self.addCleanup(harness.end_held, sweep)
        self.assertTrue(harness.held_up_at(sweep, call), "the sweep was not held")
        return sweep


@unittest.skipUnless(HAS_STRACE, "needs strace")
class HeldSweep(PreviousReleaseTest):
    """A sweep of one release has judged the expired record "abc", checked
    under its directory lock that the name still holds it, and is held just
    before its delete, while a writer of the other release refreshes "abc"."""

    def test_no_refresh_answered_ok_is_deleted_by_the_other_releases_sweep(self):
        cases = {
            "a %s sweep, this release's writer" % PREVIOUS: (self.previous, self.this),
            "this release's sweep, a %s writer" % PREVIOUS: (self.this, self.previous),
        }
        for case, (sweeper, writer) in cases.items():
            with self.subTest(case=case):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                self.make_previous_lock_file()
                harness.run(None, self.prefix, program=self.this)  # This release's lock file.
                sweep = self.held_sweep(sweeper)
                refresh = subprocess.Popen(
                    writer, env=harness.environment("sessionid=abc&url=new&validtime=3600",
                                                    self.prefix),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                # A writer that waits for the sweep's delete (in a pause
                # between its tries, or in a lock call that waits) is let go
                # on while it waits, within its budget.
                deadline = time.monotonic() + 0.5
                while (refresh.poll() is None and time.monotonic() < deadline and not
                       harness.in_call(refresh.pid, ("nanosleep", "clock_nanosleep", "fcntl",
                                                     "flock"))):
                    time.sleep(0.002)
                swept = harness.release(sweep)
                response = refresh.communicate(timeout=30)[0]
                self.assertEqual(harness.finish(swept), 1)
                if (response, refresh.returncode) == (OK, 0):
                    self.assertIn("abc", self.names(), "the refresh answered OK was deleted "
                                  "by the other release's sweep")
                    self.assertTrue(self.read("abc").startswith(b"URL='new'\n"))
                # Once no sweep is held, the writers of both releases write.
                for program in (self.this, self.previous):
                    self.assertEqual(harness.run("sessionid=abc&url=again", self.prefix,
                                                 program=program), (OK, 0))
                    self.assertTrue(self.read("abc").startswith(b"URL='again'\n"))



@unittest.skipUnless(HAS_STRACE and harness.IS_ROOT, "needs strace, and root to be other users")
class HeldSweepOfAnotherPrincipal(PreviousReleaseTest):
    """As HeldSweep, where the writer of 1.3.0 runs as another principal than
    the sweep of this release: 1.3.0 went on without any lock where it could
    not open `.lock` or did not trust it, so `.lock` tells this release's
    sweep nothing of that writer's rename unless it judges `.lock` as that
    principal's request did."""

    # The directory (owner, group, mode); who makes `.lock` by running
    # 1.3.0, whose record "abc" is, who sweeps with this release, and who
    # refreshes "abc" with 1.3.0: (uid, gid, supplementary groups).
    SERVER = (harness.NOBODY, harness.NOBODY, [harness.GROUP])
    MEMBER = (harness.MEMBER, harness.MEMBER, [harness.GROUP])
    ROOT_USER = (0, 0, [])
    CASES = {
        # The member cannot open the owner's `.lock` of mode 0600: its
        # 1.3.0 writer renames without any lock.
        "a member of the directory's group refreshes": (
            (harness.NOBODY, harness.GROUP, 0o770), SERVER, SERVER, SERVER, MEMBER),
        # In a shared directory with the sticky bit, the user's `.lock` is
        # trusted by that user's 1.3.0 requests, and root may remove the
        # user's records.
        "root sweeps by hand in a directory with the sticky bit": (
            (0, 0, 0o1777), SERVER, SERVER, ROOT_USER, SERVER),
        # There, another user's `.lock` is not trusted by the user's own
        # 1.3.0 requests: its writer renames without any lock.
        "a user sweeps where another user's `.lock` stands, sticky bit": (
            (0, 0, 0o1777), SERVER, MEMBER, MEMBER, MEMBER),
    }

    def command(self, program, principal):
        """The prefix and program that run `program` as `principal`, from a
        copy every user may execute."""
        uid, gid, groups = principal
        copy = os.path.join(self.root, "%s-as-%d" % (
            "previous" if program == self.previous else "this", uid))
        if not os.path.exists(copy):
            subprocess.run(["cp", program[-1], copy], check=True)
            os.chmod(copy, 0o755)
        prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid]
        prefix += ["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"]
        return prefix, program[:-1] + [copy]

    def test_no_refresh_answered_ok_is_deleted_by_this_releases_sweep(self):
        os.chmod(self.root, 0o755)
        for case, ((owner, group, mode), maker, record_owner, sweeper, writer) in \
                self.CASES.items():
            with self.subTest(case=case):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                os.chown(self.dir, owner, group)
                os.chmod(self.dir, mode)
                prefix, previous = self.command(self.previous, maker)
                harness.run(None, self.prefix, prefix=prefix, program=previous)
                self.assertTrue(os.path.isfile(os.path.join(self.dir, PREVIOUS_LOCK_FILE)))
                sweep_prefix, this = self.command(self.this, sweeper)
                harness.run(None, self.prefix, prefix=sweep_prefix, program=this)
                # This release's sweep, held at the call that takes "abc"
                # away, as a trace of the same sweep shows it.
                sweep = self.held_sweep(
                    this, between=sweep_prefix,
                    planted=lambda: os.chown(os.path.join(self.dir, "abc"), *record_owner[:2]))
                writer_prefix, writer_program = self.command(self.previous, writer)
                response = harness.run("sessionid=abc&url=new&validtime=3600", self.prefix,
                                       prefix=writer_prefix, program=writer_program)
                self.assertEqual(harness.finish(harness.release(sweep)), 1)
                if response == (OK, 0):
                    self.assertIn("abc", self.names(), "the refresh answered OK was deleted "
                                  "by this release's sweep")
                    self.assertTrue(self.read("abc").startswith(b"URL='new'\n"))


# The stress: writer processes each own SESSIONS_PER_WRITER sessions and
# refresh them CYCLES_PER_WRITER times in all, through the two releases in
# turn, each time over a record of the session planted expired just before;
# sweepers of both releases run meanwhile.  Each sweep's delete is drawn out
# by SWEEP_DELETE_DELAY_US, as on a slow board, so that a writer's rename
# lands between another release's check and its delete as often as it can.
WRITERS = 6
SESSIONS_PER_WRITER = 2
CYCLES_PER_WRITER = 300
SWEEPERS_PER_RELEASE = 2
SWEEP_DELETE_DELAY_US = 1000
STRESS_SECONDS = 60


def stress_writer(number, directory, programs, deadline, results):
    outcomes = {"ok": 0, "failed": 0, "lost": {}}
    for cycle in range(CYCLES_PER_WRITER):
        if time.monotonic() > deadline:
            break
        release, program = programs[(cycle + number) % len(programs)]
        name = "w%ds%d" % (number, cycle % SESSIONS_PER_WRITER)
        plant(directory, name, expired("planted"), temporary_name=".plant-" + name)
        query = "sessionid=%s&url=/c%d&validtime=3600" % (name, cycle)
        if harness.run(query, directory + "/", program=program) != (OK, 0):
            outcomes["failed"] += 1
            continue
        outcomes["ok"] += 1
        try:
            with open(os.path.join(directory, name), "rb") as f:
                kept = f.read().startswith(b"URL='/c%d'\n" % cycle)
        except FileNotFoundError:
            kept = False
        if not kept:
            outcomes["lost"][release] = outcomes["lost"].get(release, 0) + 1
    results.put(outcomes)


def stress_sweeper(directory, program, stop):
    delayed = harness.strace("/dev/null", ["unlinkat"],
                             ["unlinkat:delay_enter=%d" % SWEEP_DELETE_DELAY_US], timed=False)
    while not stop.is_set():
        subprocess.run(delayed + program, env=harness.environment(None, directory + "/",
                                                                   harness.TRACED_ENV),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


@unittest.skipUnless(HAS_STRACE, "needs strace")
class MixedStress(PreviousReleaseTest):
    """Refreshes of expired records by writers of both releases, against
    sweeps of both: no refresh answered OK is lost."""

    def test_no_refresh_answered_ok_is_lost(self):
        self.make_previous_lock_file()
        harness.run(None, self.prefix, program=self.this)
        programs = [("this release", self.this), (PREVIOUS, self.previous)]
        context = multiprocessing.get_context("fork")
        stop = context.Event()
        results = context.Queue()
        deadline = time.monotonic() + STRESS_SECONDS
        sweepers = [context.Process(target=stress_sweeper, args=(self.dir, program, stop))
                    for _, program in programs for _ in range(SWEEPERS_PER_RELEASE)]
        writers = [context.Process(target=stress_writer,
                                   args=(n, self.dir, programs, deadline, results))
                   for n in range(WRITERS)]
        for process in sweepers + writers:
            process.start()
        try:
            outcomes = [results.get(timeout=STRESS_SECONDS + 60) for _ in writers]
        finally:
            stop.set()
            for process in writers + sweepers:
                process.join(timeout=60)
        answered = sum(outcome["ok"] for outcome in outcomes)
        failed = sum(outcome["failed"] for outcome in outcomes)
        lost = {}
        for outcome in outcomes:
            for release, count in outcome["lost"].items():
                lost[release] = lost.get(release, 0) + count
        print("\n%d refreshes answered OK, %d failed; lost, by the writer's release: %r"
              % (answered, failed, lost))
        self.assertEqual(lost, {}, "refreshes answered OK were lost (of %d)" % answered)
        self.assertGreater(answered, failed)


if __name__ == "__main__":
    releases_from_argv()
    harness.main()
