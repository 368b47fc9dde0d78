#!/usr/bin/env python3
"""Schedules: a request held up, failed or signalled at one of its system
calls while others run.

The steps come from traces of the real program serving the request under
test (a writer, or a request that only sweeps) in each setting of SETTINGS.
A step is a call together with what it acts on (a record, a temporary, the
lock file; which lock, which byte), so that each step of the writer, the
turns and the sweep is as likely to be picked as any other.

Each case (a Case) takes a setting, one of its steps and one of the step's
occurrences, and runs the request in that setting with one fault at that
call: a delay (strace's delay_enter); for a lock or unlock call, an error
(ENOLCK and ENOMEM, which a request must take for a lock not had, or EINTR,
which it must repeat); for the open of the lock file, any error an open can
give; for a step of a delete, a signal that ends the process.  Competitors
(COMPETITORS) start either around the request or once it is seen held up at
the call: writers of the same session ID, refreshers of other sessions'
expired records, writers of records that expire at once, and sweepers with
slow passes.  In the settings with several users, each request runs as one
of them.  When all have ended:

  1. no record that a writer was answered OK for is missing or replaced by
     an older one, and every record is whole;
  2. at most one pass lists the directory at any moment (from the
     timestamps of every process's getdents64 calls);
  3. at rest the lock file is the only hidden file, and it holds no lock;
  4. every record that had expired when a request that may read it started
     is gone.

A request whose fault left it without the lock (a lock or open error), or
that a signal ended, or that was held up for longer than its whole lock
wait, may sweep alone beside another pass and leave its deletes to a later
sweep: for it, invariants 2 and 4 are the documented fallbacks' weaker
ones.  Where the file system has no locks, every request sweeps alone.

The cases are a sample that changes from run to run; the seed is printed.
SCHEDULE_SEED=N replays a run, SCHEDULE_CASES=N sets how many cases it has,
SCHEDULE_ONLY=K runs only its case K, SCHEDULE_STEP=TEXT draws only the
steps whose description holds TEXT, and SCHEDULE_SETTING=TEXT only the
settings whose name holds it.
"""

import contextlib
import dataclasses
import math
import os
import random
import re
import subprocess
import sys
import threading
import time
from typing import Callable, Optional

import harness
from harness import (CREATE_FAILED, GROUP, IS_ROOT, LOCK_FILE, MEMBER, NOBODY, OK, RECORD, expired,
                     live, plant, write_files)

# How long a request may wait in all for the directory lock: a delay past it
# may leave expired records for a later sweep (invariant 4).
LOCK_BUDGET = 1.0

# The fixture: live records that make each pass take a while, expired ones
# that each pass must remove, the subject's own session, and expired
# sessions that the refreshers refresh, each once, in turn.
LIVE_RECORDS = 1500
EXPIRED_RECORDS = 3
REFRESHERS = 3
REFRESHES = 2
REFRESHED = ["r%d" % i for i in range(REFRESHERS * REFRESHES)]

# The requests under test: a writer of session w0, and one that only sweeps.
SUBJECTS = {"writer": "sessionid=w0&url=/subject&validtime=3600", "sweeper": None}

HOLD_SECONDS = 0.3

# The errors a case may make a lock or unlock call fail with, and an open of
# the lock file.
LOCK_ERRORS = ("ENOLCK", "ENOMEM", "EINTR")
OPEN_ERRORS = ("ESTALE", "EACCES", "EPERM", "ENOMEM", "EIO", "EMFILE", "ENFILE")

# The signals that end a process, which a case may send at a step of a
# delete.
SIGNALS = ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGPIPE", "SIGALRM", "SIGUSR1",
           "SIGUSR2", "SIGABRT")

# What every lock call meets where the file system has no such locks.
NO_LOCKS = "fcntl,flock:error=EINVAL"

# How long the slow sweepers take over each batch of their listing.
SLOW_LISTING = "getdents64:delay_enter=150000"

# Calls of the C library's start and end, not of the request's work.
STARTUP_CALLS = {"execve", "arch_prctl", "set_tid_address", "exit_group", "exit", "brk",
                 "mmap", "munmap", "mprotect"}

CALL_LINE = re.compile(r"^(\w+)\((.*)\) += ")


@dataclasses.dataclass
class Principal:
    """Who a request runs as: the words before the program, the program, and
    the user (None for the test's own)."""
    prefix: list
    program: list
    uid: Optional[int] = None


@dataclasses.dataclass
class Setting:
    """How the directory is, and who runs requests there.  `prepare(test,
    stack)` sets the directory up once its fixture is there and yields the
    hidden names it planted; `users` names the principals of
    Schedules.principals() that run the requests; `injections` go to every
    request."""
    prepare: Callable
    users: tuple = ("self",)
    root_only: bool = False
    injections: tuple = ()
    lock_file_there: bool = False  # The lock file is always there first.
    one_pass_at_a_time: bool = True
    # Calls that the setting's injections tamper with, whose steps a case
    # does not hold up (strace takes one injection a call).
    tampered: tuple = ()


def hold_for_a_moment(byte):
    """A setting in which another request holds `byte` of the lock file for a
    moment as the case starts."""
    def prepare(test, stack):
        holder = os.open(os.path.join(test.dir, LOCK_FILE), os.O_RDWR)
        harness.hold_byte(holder, byte)
        threading.Timer(HOLD_SECONDS, os.close, [holder]).start()
        return []
    return prepare


def another_user(test, stack):
    """Another user shares the directory (mode 1777): it plants files of its
    own under hidden names (an earlier release's lock files, names of
    temporaries, a FIFO) and holds every lock it can get."""
    os.chmod(test.dir, 0o1777)
    now = int(harness.uptime())
    planted = [".sweep.lock", ".lock", ".w0.%d.1.00000000000000ff" % now,
               ".z.%d.2.00000000000000fe" % (now + 86400)]
    for name in planted[:3]:
        path = plant(test.dir, name, "", mode=0o666)
        os.chown(path, NOBODY, NOBODY)
    os.mkfifo(os.path.join(test.dir, planted[3]))
    os.chown(os.path.join(test.dir, planted[3]), NOBODY, NOBODY)
    stack.enter_context(harness.adversary(test.dir))
    return planted


def owned_by(owner, group, mode):
    """A directory of `owner` and `group` with `mode`, whose records and lock
    file the web server's user wrote, as it leaves them."""
    def prepare(test, stack):
        os.chown(test.dir, owner, group)
        os.chmod(test.dir, mode)
        for name in os.listdir(test.dir):
            os.chown(os.path.join(test.dir, name), NOBODY, group)
        lock_file = os.path.join(test.dir, LOCK_FILE)
        if os.path.exists(lock_file):
            os.chmod(lock_file, 0o660 if mode & 0o020 else 0o600)
        return []
    return prepare


def after_a_full_pass(test, stack):
    """A full pass has just ended: until a writer's record can be due, or a
    second has gone by, requests skip theirs."""
    harness.run(None, test.prefix)
    return []


SETTINGS = {
    "alone": Setting(lambda test, stack: []),
    "after a full pass": Setting(after_a_full_pass),
    "behind a pass": Setting(hold_for_a_moment(harness.RUNNING_BYTE), lock_file_there=True),
    "behind a waiter": Setting(hold_for_a_moment(harness.NEXT_BYTE), lock_file_there=True),
    "beside another user": Setting(another_user, root_only=True),
    "on a file system without locks": Setting(lambda test, stack: [], injections=(NO_LOCKS,),
                                              one_pass_at_a_time=False),
    # A kernel before open-file-description locks: its first lock call says
    # so, and record locks serve.
    "on a kernel without open-file-description locks": Setting(
        lambda test, stack: [], injections=("fcntl:error=EINVAL:when=1",), tampered=("fcntl",)),
    # Nor renameat2(), which came with them: moving a name aside, and back,
    # must do without it.
    "without locks or renameat2": Setting(
        lambda test, stack: [], injections=(NO_LOCKS, "renameat2:error=ENOSYS"),
        one_pass_at_a_time=False, tampered=("renameat2",)),
    "root by hand in the web server's directory": Setting(
        owned_by(NOBODY, NOBODY, 0o700), users=("root", "server"), root_only=True),
    "root's directory that a group may write": Setting(
        owned_by(0, GROUP, 0o770), users=("root", "server", "member"), root_only=True),
}
SETTINGS = {name: setting for name, setting in SETTINGS.items()
            if (IS_ROOT or not setting.root_only) and
            os.environ.get("SCHEDULE_SETTING", "") in name}


@dataclasses.dataclass
class Case:
    """One schedule: the request, where it is, the step and the fault there."""
    kind: str
    setting: str
    step: str
    occurrence: int
    user: str
    lock_file: bool
    delay: float = 0.0
    error: Optional[str] = None
    signal: Optional[str] = None
    during: bool = False

    @property
    def call(self):
        return self.step.split("(")[0]

    def injection(self):
        if self.error:
            return "%s:error=%s:when=%d" % (self.call, self.error, self.occurrence)
        if self.signal:
            return "%s:signal=%s:when=%d" % (self.call, self.signal, self.occurrence)
        return "%s:delay_enter=%d:when=%d" % (self.call, self.delay * 1e6, self.occurrence)

    def fell_back(self):
        """Whether its fault may leave the request sweeping alone, with its
        deletes left to a later sweep."""
        return (self.error in ("ENOLCK", "ENOMEM") or self.error in OPEN_ERRORS or
                self.signal is not None or self.delay >= LOCK_BUDGET)

    def describe(self):
        fault = ("failing with %s" % self.error if self.error else
                 "sent %s" % self.signal if self.signal else "held up %.2f s" % self.delay)
        return "%s %s as %s%s, %s at %s #%d, competitors %s" % (
            self.kind, self.setting, self.user, "" if self.lock_file else " (no lock file yet)",
            fault, self.step, self.occurrence, "while held up" if self.during else "around it")


# The competitors: (query, injections), each of a kind drawn a number of
# times.
COMPETITORS = (
    (lambda i: "sessionid=w0&url=/same%d&validtime=3600" % i, (), (1, 2)),
    (lambda i: "sessionid=s%d&url=/short&validtime=1" % i, (), (1, 2)),
    (lambda i: None, (SLOW_LISTING,), (2, 4)),
)


def step_of(call, arguments):
    """The step a traced call stands for: the call and its arguments, with a
    name replaced by the kind of file it names in the fixture, and what
    differs from one call to the next (contents, addresses, file status)
    taken out."""
    arguments = re.sub(r'"([^"]*)"(\.\.\.)?', lambda match: kind_of_name(match.group(1)),
                       arguments)
    arguments = re.sub(r"/\*.*?\*/", "", arguments)
    arguments = re.sub(r"\{st_[^}]*\}", "{...}", arguments)
    arguments = re.sub(r"0x[0-9a-f]+", "0x", arguments)
    # A waiter's user and stamp lie at offsets of their own.
    arguments = re.sub(r"l_start=\d{6,}", "l_start=<user or stamp>", arguments)
    return "%s(%s)" % (call, arguments)


def kind_of_name(text):
    """What a quoted argument of a traced call is in the fixture."""
    kinds = [(re.escape(LOCK_FILE), "the lock file"),
             (r"\.[^.]+(\.[^.]+)*\.\d+\.\d+\.[0-9a-f]{16}", "a temporary"),
             (r"l\d+", "a live record"), (r"e\d+", "an expired record"),
             (r"w0", "the subject's record"), (r"r\d+", "a refreshed record"),
             (r"s\d", "a short record"), (r".*/", "a directory")]
    for form, kind in kinds:
        if re.fullmatch(form, text):
            return "<%s>" % kind
    return "<text>"


def is_a_delete_step(step):
    """Whether a step acts on a record or a temporary to delete it: a signal
    there must strand nothing."""
    return (step.startswith(("unlinkat(", "renameat(", "renameat2(", "newfstatat(")) and
            any(kind in step for kind in ("record>", "<a temporary>")))


def is_the_lock_files_open(step):
    return step.startswith("openat(") and "<the lock file>" in step


def occurrence_of(rng, occurrences):
    """Which of a step's occurrences to hold up: its first and its last
    (where a pass begins and ends) more often than any one in between."""
    pick = rng.random()
    if pick < 0.3:
        return occurrences[0]
    if pick < 0.6:
        return occurrences[-1]
    return rng.choice(occurrences)


def delay_seconds(rng):
    """Within a request's lock budget, or well past it."""
    if rng.random() < 0.6:
        return rng.uniform(0.05, 0.9)
    return rng.uniform(LOCK_BUDGET + 0.1, 2.5)


def draw_fault(rng, case):
    """The fault of a case at its step: errors and signals where the step
    takes them, as often as a delay."""
    if case.call == "fcntl" and "F_OFD_SETLK" in case.step and rng.random() < 0.5:
        case.error = rng.choice(LOCK_ERRORS)
    elif is_the_lock_files_open(case.step) and rng.random() < 0.5:
        case.error = rng.choice(OPEN_ERRORS)
    elif is_a_delete_step(case.step) and rng.random() < 0.5:
        case.signal = rng.choice(SIGNALS)
    elif case.step.startswith(("pread64(4,", "pwrite64(4,")) and rng.random() < 0.5:
        case.error = "EIO"  # The lock file's content, the sweep's bound.
    else:
        case.delay = delay_seconds(rng)
        case.during = rng.random() < 0.6


class Request:
    """A request started in the background under strace: its response, when
    it started and when the response came."""

    def __init__(self, name, query, trace, calls, injections, principal, session_dir):
        self.name = name
        self.query = query
        self.uid = principal.uid
        self.started_at = harness.uptime()
        # strace tampers only with calls it traces.
        calls = set(calls) | {call for injection in injections
                              for call in injection.split(":")[0].split(",")}
        self.process = harness.start_traced(query, session_dir, trace, sorted(calls), injections,
                                            stdout=subprocess.PIPE, between=principal.prefix,
                                            program=principal.program)
        self.response = None
        self.answered_at = None
        self.ended_at = None
        self.reader = threading.Thread(target=self.read)
        self.reader.start()

    def read(self):
        self.response = self.process.stdout.read()
        self.answered_at = harness.uptime()
        self.process.stdout.close()

    def wait(self, seconds):
        self.process.wait(timeout=seconds)
        self.reader.join(timeout=seconds)
        self.ended_at = harness.uptime()

    def finished_at(self):
        """When it had answered, or, where it answered nothing, ended."""
        return self.answered_at or self.ended_at


class Schedules(harness.SessionDirTest):

    def principals(self):
        """Who may run a request: the test's own user, and, as root, root by
        hand, the web server's user (its primary group the directory's
        group) and another member of that group."""
        return {"self": Principal([], list(harness.PROGRAM)),
                "root": Principal([], list(harness.PROGRAM), 0),
                "server": Principal(*harness.as_principal(NOBODY, GROUP, [NOBODY], self.root),
                                    NOBODY),
                "member": Principal(*harness.as_principal(MEMBER, MEMBER, [GROUP], self.root),
                                    MEMBER)}

    def fixture(self, lock_file=True):
        """The directory as at rest: records, a stale temporary, and the lock
        file unless `lock_file` is false (the case's requests make it)."""
        os.chmod(self.root, 0o755)
        os.chown(self.dir, os.geteuid(), os.getegid())
        os.chmod(self.dir, 0o700)
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))
        if lock_file:
            os.close(harness.open_lock_file(self.dir))
        write_files(self.dir, ("l%d" % i for i in range(LIVE_RECORDS)), live())
        write_files(self.dir, ("e%d" % i for i in range(EXPIRED_RECORDS)), expired())
        for session in ["w0"] + REFRESHED:
            plant(self.dir, session, expired(session))
        # A temporary that a writer killed in an earlier boot left behind.
        plant(self.dir, ".w9.%d.4242.0123456789abcdef" % (int(harness.uptime()) + 86400),
              "URL='x'\n", temporary_name=".plant")

    def steps_of(self, kind, setting_name, user):
        """The steps a request of `user` takes in a setting, each with the
        occurrences (among all calls of its name) at which it took them."""
        setting = SETTINGS[setting_name]
        self.fixture()
        principal = self.principals()[user]
        with contextlib.ExitStack() as stack:
            setting.prepare(self, stack)
            trace = os.path.join(self.root, "steps")
            words = ["strace", "-qq", "-o", trace]
            for injection in setting.injections:
                words += ["-e", "inject=" + injection]
            harness.run(SUBJECTS[kind], self.prefix, extra_env=harness.TRACED_ENV,
                        prefix=words + principal.prefix, program=principal.program)
            time.sleep(HOLD_SECONDS)
        # strace counts a call's occurrences from the start of the process,
        # which may be setpriv's before it becomes the program; only the
        # program's calls are steps.
        with open(trace) as f:
            lines = f.read().splitlines()
        program_from = max(i for i, line in enumerate(lines) if line.startswith("execve("))
        counts = {}
        steps = {}
        for i, line in enumerate(lines):
            match = CALL_LINE.match(line)
            if not match:
                continue
            call = match.group(1)
            counts[call] = counts.get(call, 0) + 1
            if i > program_from and call not in STARTUP_CALLS:
                steps.setdefault(step_of(call, match.group(2)), []).append(counts[call])
        return steps

    def refresher(self, sessions, rng, start_by, folder, results, principals, setting):
        """Refreshes each of `sessions`' expired records once, in turn, each
        time as one of the setting's users."""
        time.sleep(rng.uniform(0, start_by))
        for session in sessions:
            url = "/" + session
            query = "sessionid=%s&url=%s&validtime=3600" % (session, url)
            request = Request(session, query, os.path.join(folder, session), ["getdents64"],
                              list(setting.injections), principals[rng.choice(setting.users)],
                              self.prefix)
            request.wait(60)
            results.append(request)
            time.sleep(rng.uniform(0, 0.2))

    def run_case(self, rng, case, folder):
        """Runs one schedule; yields its requests, whether the competitors
        came while the request was held up, and what the setting planted."""
        setting = SETTINGS[case.setting]
        self.fixture(case.lock_file)
        os.makedirs(folder)
        with contextlib.ExitStack() as stack:
            planted = setting.prepare(self, stack)
            requests, during = self.competition(rng, case, setting, folder)
        return requests, during, planted

    def competition(self, rng, case, setting, folder):
        """The request under test and its competitors."""
        principals = self.principals()
        subject = Request("subject", SUBJECTS[case.kind], os.path.join(folder, "subject"),
                          sorted({case.call, "getdents64"}),
                          list(setting.injections) + [case.injection()],
                          principals[case.user], self.prefix)
        # Competitors come around the request's start, or once it is held up,
        # and on until a while after the delay.
        during = case.during and harness.held_up_at(subject.process, case.call)
        window = case.delay + 0.5
        refreshed = []
        refreshers = [threading.Thread(target=self.refresher,
                                       args=(REFRESHED[i::REFRESHERS], random.Random(rng.random()),
                                             window, folder, refreshed, principals, setting))
                      for i in range(REFRESHERS)]
        for thread in refreshers:
            thread.start()
        competitors = [(make(i), injections) for make, injections, (least, most) in COMPETITORS
                       for i in range(rng.randint(least, most))]
        rng.shuffle(competitors)
        started = time.monotonic()
        requests = [subject]
        for number, (query, injections) in enumerate(competitors):
            time.sleep(max(0.0, started + rng.uniform(0, window) - time.monotonic()))
            name = "c%d" % number
            requests.append(Request(name, query, os.path.join(folder, name), ["getdents64"],
                                    list(setting.injections) + list(injections),
                                    principals[rng.choice(setting.users)], self.prefix))
        for request in requests:
            request.wait(60)
        for thread in refreshers:
            thread.join(timeout=120)
        return requests + refreshed, during

    def check_invariants(self, requests, folder, case, planted):
        problems = []
        names = self.names()
        setting = SETTINGS[case.setting]
        fell_back = case.fell_back()
        contents = {name: self.read(name) for name in names if not name.startswith(".")}
        writers = [request for request in requests if request.query is not None]

        # 1. OK'd records are there, and none was replaced by an older one:
        #    each session holds the record of a writer that renamed it into
        #    place (answered OK, or ended by the case's signal before it could
        #    answer), and no writer that started after that one had finished
        #    was answered OK.  Every record is whole.
        for request in writers:
            if request.response not in (OK, CREATE_FAILED) and not (
                    request.name == "subject" and case.signal):
                problems.append("%s was answered %r" % (request.query, request.response))
        lasting = [request for request in writers if "validtime=3600" in request.query]
        for session in {request.query.split("&")[0] for request in lasting}:
            ok = [request for request in lasting
                  if request.query.startswith(session + "&") and request.response == OK]
            renamed = ok + [request for request in lasting if request.name == "subject" and
                            case.signal and request.query.startswith(session + "&")]
            if not ok:
                continue
            name = session[len("sessionid="):]
            content = contents.get(name, b"")
            holders = [request for request in renamed if content.startswith(
                b"URL='%s'\n" % request.query.split("&")[1][len("url="):].encode())]
            if not holders:
                problems.append("%s holds %r, which no OK'd writer wrote" % (name, content))
            elif max(request.finished_at() for request in holders) < max(
                    request.started_at for request in ok):
                problems.append("%s holds %r, older than an OK'd writer's that came after it"
                                % (name, content))
        for name, content in contents.items():
            if not RECORD.match(content):
                problems.append("%s is not a whole record: %r" % (name, content))
        if sum(name.startswith("l") for name in contents) != LIVE_RECORDS:
            problems.append("live records were lost")

        # 2. One pass at a time, over every process's trace.
        passes = {}
        for stem in {name.rsplit(".", 1)[0] for name in os.listdir(folder)}:
            passes.update(harness.listing_passes(os.path.join(folder, stem)))
        subject = set(harness.listing_passes(os.path.join(folder, "subject")))
        for first, second in harness.overlapping(passes):
            if not setting.one_pass_at_a_time or (fell_back and subject & {first, second}):
                continue
            problems.append("passes of processes %d and %d overlapped: %s and %s"
                            % (first, second, passes[first], passes[second]))

        # 3. Nothing hidden at rest but the lock file (and what another user
        #    planted), and the lock file holds no lock.
        hidden = [name for name in names if name.startswith(".") and name not in planted]
        if hidden:
            problems.append("hidden files left: %s" % hidden)
        lock_file = os.path.join(self.dir, LOCK_FILE)
        if not os.path.exists(lock_file):
            problems.append("no lock file")
        elif harness.lock_held(lock_file, "OFDLCK") or harness.lock_held(lock_file, "POSIX"):
            problems.append("the lock file holds a lock at rest")

        # 4. What had expired when a request that may read it started is gone:
        #    that request's sweep, or the pass that stood for it, began later
        #    on the same clock.
        if not fell_back:
            for name, content in contents.items():
                match = RECORD.match(content)
                owner = os.stat(os.path.join(self.dir, name)).st_uid
                starts = [request.started_at for request in requests
                          if request.uid in (None, 0, owner)]
                if match and starts and math.ceil(max(starts)) > int(match.group(4)):
                    problems.append("%s expired at %s, before a request of a reader started "
                                    "at %.2f" % (name, match.group(4).decode(), max(starts)))
        return problems

    def test_invariants_hold_whichever_step_is_held_up(self):
        seed = int(os.environ.get("SCHEDULE_SEED", random.SystemRandom().randrange(10**9)))
        count = int(os.environ.get("SCHEDULE_CASES", "48"))
        only = os.environ.get("SCHEDULE_ONLY")
        focus = os.environ.get("SCHEDULE_STEP", "")
        rng = random.Random(seed)
        steps = {(kind, setting, user): self.steps_of(kind, setting, user)
                 for kind in SUBJECTS for setting in SETTINGS
                 for user in SETTINGS[setting].users}
        steps = {where: {step: found for step, found in taken.items() if focus in step and
                         step.split("(")[0] not in SETTINGS[where[1]].tampered}
                 for where, taken in steps.items()}
        steps = {where: taken for where, taken in steps.items() if taken}
        print("\nseed %d; steps: %s" % (seed, ", ".join(
            "%s %s as %s %d" % (kind, setting, user, len(found))
            for (kind, setting, user), found in sorted(steps.items()))))
        failures = []
        for number in range(count):
            kind, setting, user = rng.choice(sorted(steps))
            step = rng.choice(sorted(steps[kind, setting, user]))
            case = Case(kind=kind, setting=setting, step=step,
                        occurrence=occurrence_of(rng, steps[kind, setting, user][step]),
                        user=user,
                        lock_file=SETTINGS[setting].lock_file_there or rng.random() < 0.7)
            draw_fault(rng, case)
            case_rng = random.Random(rng.random())
            if only is not None and int(only) != number:
                continue
            folder = os.path.join(self.root, "case%d" % number)
            requests, during, planted = self.run_case(case_rng, case, folder)
            case.during = during
            problems = self.check_invariants(requests, folder, case, planted)
            summary = "case %d: %s" % (number, case.describe())
            print("%s: %s" % (summary, "; ".join(problems) or "ok"))
            sys.stdout.flush()
            if problems:
                failures.append("%s: %s" % (summary, "; ".join(problems)))
        self.assertEqual(failures, [], "replay with SCHEDULE_SEED=%d SCHEDULE_CASES=%d"
                         % (seed, count))


if __name__ == "__main__":
    harness.main()
