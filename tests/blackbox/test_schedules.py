#!/usr/bin/env python3
"""Schedules: a request held up at one of its system calls while others run.

The steps come from traces of the real program serving the request under
test (a writer, or a request that only sweeps) in three settings: alone,
while another request's pass runs, and while another request waits to run
the next one.  A step is a call together with what it acts on (a record, a
temporary, the turn file; which lock, which byte), so that each step of the
writer, the turns and the sweep is as likely to be picked as any other.

Each case takes a setting, one of its steps and one of the step's
occurrences, and runs the request in that setting with the call delayed
(strace's delay_enter).  Competitors start either around the request or
once it is seen held up at the call: writers of the same session ID,
refreshers of other sessions' expired records, writers of records that
expire at once, and sweepers with slow passes.
When all have ended:

  1. no record that a writer was answered OK for is missing, and every
     record is whole;
  2. at most one pass lists the directory at any moment (from the
     timestamps of every process's getdents64 calls);
  3. at rest the lock file is the only hidden file, and it holds no lock;
  4. every record that had expired before the last response is gone --
     unless the delay outlasted a request's whole lock wait, after which a
     sweep passes over its deletes by design.

Instead of a delay, a case may make one of the request's lock or unlock
calls fail (ENOLCK and ENOMEM, which a request must take for a lock not
had, or EINTR, which it must repeat).  A request whose lock call failed may
sweep alone, beside another pass, and may leave its deletes to a later
sweep: for it, invariants 2 and 4 are the documented fallbacks' weaker ones.
Where this runs as root, one more setting has another user share the
directory (mode 1777): it plants files of its own under hidden names (an
earlier release's turn file, names of temporaries, a FIFO) and holds every
lock it can get on them and on the directory while the case runs.

The cases are a sample that changes from run to run; the seed is printed.
SCHEDULE_SEED=N replays a run, SCHEDULE_CASES=N sets how many cases it has,
SCHEDULE_ONLY=K runs only its case K, and SCHEDULE_STEP=TEXT draws only the
steps whose description holds TEXT.
"""

import contextlib
import os
import random
import re
import subprocess
import sys
import threading
import time

import harness
from harness import CREATE_FAILED, IS_ROOT, LOCK_FILE, OK, RECORD, expired, live, plant, write_files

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

# The settings: which byte of the lock file another process holds for a
# moment when the request starts (the running turn, or the next one), or
# another user in the directory.
SETTINGS = {"alone": None, "behind a pass": harness.RUNNING_BYTE,
            "behind a waiter": harness.NEXT_BYTE}
if IS_ROOT:
    SETTINGS["beside another user"] = "another user"
HOLD_SECONDS = 0.3

# The errors a case may make a lock or unlock call fail with.
LOCK_ERRORS = ("ENOLCK", "ENOMEM", "EINTR")

# How long the slow sweepers take over each batch of their listing.
SLOW_LISTING = "getdents64:delay_enter=150000"

# Calls of the C library's start and end, not of the request's work.
STARTUP_CALLS = {"execve", "arch_prctl", "set_tid_address", "exit_group", "exit", "brk",
                 "mmap", "munmap", "mprotect"}

CALL_LINE = re.compile(r"^(\w+)\((.*)\) += ")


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
    return "%s(%s)" % (call, arguments)


def kind_of_name(text):
    """What a quoted argument of a traced call is in the fixture."""
    kinds = [(r"\.lock", "the lock file"), (r"\.[^.]+\.\d+\.\d+\.[0-9a-f]{16}", "a temporary"),
             (r"l\d+", "a live record"), (r"e\d+", "an expired record"),
             (r"w0", "the subject's record"), (r"r\d+", "a refreshed record"),
             (r"s\d", "a short record"), (r".*/", "a directory")]
    for form, kind in kinds:
        if re.fullmatch(form, text):
            return "<%s>" % kind
    return "<text>"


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


class Process:
    """A request started in the background; its response and when it came."""

    def __init__(self, command, query, session_dir, name):
        self.name = name
        self.query = query
        self.process = subprocess.Popen(
            command, env=harness.environment(query, session_dir, harness.TRACED_ENV),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.response = None
        self.answered_at = None
        self.reader = threading.Thread(target=self.read)
        self.reader.start()

    def read(self):
        self.response = self.process.stdout.read()
        self.answered_at = harness.uptime()
        self.process.stdout.close()

    def wait(self, seconds):
        self.process.wait(timeout=seconds)
        self.reader.join(timeout=seconds)


class Schedules(harness.SessionDirTest):

    def fixture(self, lock_file=True):
        """The directory as at rest: records, a stale temporary, and the lock
        file unless `lock_file` is false (the case's requests make it)."""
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

    def hold_for_a_moment(self, byte, stack):
        """Another process's turn, or another user, the way the setting has
        it; another user stays until `stack` closes.  Yields the hidden
        names that other user planted."""
        if byte is None:
            return []
        if byte == "another user":
            return self.another_user(stack)
        holder = os.open(os.path.join(self.dir, LOCK_FILE), os.O_RDWR)
        harness.hold_byte(holder, byte)
        threading.Timer(HOLD_SECONDS, os.close, [holder]).start()
        return []

    def another_user(self, stack):
        """Another user shares the directory: it plants files of its own
        under hidden names and holds every lock it can get."""
        os.chmod(self.root, 0o755)
        os.chmod(self.dir, 0o1777)
        now = int(harness.uptime())
        planted = [".sweep.lock", ".w0.%d.1.00000000000000ff" % now,
                   ".z.%d.2.00000000000000fe" % (now + 86400)]
        for name in planted[:2]:
            path = plant(self.dir, name, "", mode=0o666)
            os.chown(path, harness.NOBODY, harness.NOBODY)
        os.mkfifo(os.path.join(self.dir, planted[2]))
        os.chown(os.path.join(self.dir, planted[2]), harness.NOBODY, harness.NOBODY)
        stack.enter_context(harness.adversary(self.dir))
        return planted

    def steps_of(self, query, byte):
        """The steps a request takes in a setting, each with the occurrences
        (among all calls of its name) at which the request took it."""
        self.fixture()
        with contextlib.ExitStack() as stack:
            self.hold_for_a_moment(byte, stack)
            trace = os.path.join(self.root, "steps")
            harness.run(query, self.prefix, extra_env=harness.TRACED_ENV,
                        prefix=["strace", "-qq", "-o", trace])
            time.sleep(HOLD_SECONDS)
        counts = {}
        steps = {}
        with open(trace) as f:
            for line in f:
                match = CALL_LINE.match(line)
                if not match or match.group(1) in STARTUP_CALLS:
                    continue
                call = match.group(1)
                counts[call] = counts.get(call, 0) + 1
                steps.setdefault(step_of(call, match.group(2)), []).append(counts[call])
        return steps

    def refresher(self, sessions, rng, start_by, folder, results):
        """Refreshes each of `sessions`' expired records once, in turn."""
        time.sleep(rng.uniform(0, start_by))
        for session in sessions:
            url = "/" + session
            trace = os.path.join(folder, session)
            out, _ = harness.run("sessionid=%s&url=%s&validtime=3600" % (session, url),
                                 self.prefix, timeout=60, extra_env=harness.TRACED_ENV,
                                 prefix=harness.strace(trace, ["getdents64"]))
            results[session] = (out, url)
            time.sleep(rng.uniform(0, 0.2))

    def run_case(self, rng, case, folder):
        """Runs one schedule; yields its processes, the refreshers' last
        results, and whether the competitors came while the request was held
        up."""
        self.fixture(case["lock file"])
        os.makedirs(folder)
        call = case["step"].split("(")[0]
        if case["error"]:
            injection = "%s:error=%s:when=%d" % (call, case["error"], case["occurrence"])
        else:
            injection = "%s:delay_enter=%d:when=%d" % (call, case["delay"] * 1e6,
                                                       case["occurrence"])
        with contextlib.ExitStack() as stack:
            planted = self.hold_for_a_moment(SETTINGS[case["setting"]], stack)
            processes, refreshed, during = self.competition(rng, case, folder, call, injection)
        return processes, refreshed, during, planted

    def competition(self, rng, case, folder, call, injection):
        """The request under test and its competitors."""
        subject = Process(harness.strace(os.path.join(folder, "subject"),
                                         sorted({call, "getdents64"}), [injection]) +
                          harness.PROGRAM, SUBJECTS[case["kind"]], self.prefix, "subject")
        # Competitors come around the request's start, or once it is held up,
        # and on until a while after the delay.
        during = case["during"] and harness.held_up_at(subject.process, case["call"])
        window = case["delay"] + 0.5
        refreshed = {}
        refreshers = [threading.Thread(target=self.refresher,
                                       args=(REFRESHED[i::REFRESHERS], random.Random(rng.random()),
                                             window, folder, refreshed))
                      for i in range(REFRESHERS)]
        for thread in refreshers:
            thread.start()
        competitors = [("sessionid=w0&url=/same%d&validtime=3600" % i, [])
                       for i in range(rng.randint(1, 2))]
        competitors += [("sessionid=s%d&url=/short&validtime=1" % i, [])
                        for i in range(rng.randint(1, 2))]
        competitors += [(None, [SLOW_LISTING]) for _ in range(rng.randint(2, 4))]
        rng.shuffle(competitors)
        started = time.monotonic()
        processes = [subject]
        for number, (query, injections) in enumerate(competitors):
            time.sleep(max(0.0, started + rng.uniform(0, window) - time.monotonic()))
            name = "c%d" % number
            command = harness.strace(os.path.join(folder, name), ["getdents64"],
                                     injections) + harness.PROGRAM
            processes.append(Process(command, query, self.prefix, name))
        for process in processes:
            process.wait(60)
        for thread in refreshers:
            thread.join(timeout=120)
        return processes, refreshed, during

    def check_invariants(self, processes, refreshed, folder, case, planted):
        problems = []
        names = self.names()
        # A request whose lock call failed may sweep alone and leave its
        # deletes to a later sweep, as may one held up for longer than its
        # whole lock wait.
        fell_back = case["error"] in ("ENOLCK", "ENOMEM")
        contents = {name: self.read(name) for name in names if not name.startswith(".")}

        # 1. OK'd records are there, and every record is whole.  Session w0
        #    holds one of the records its writers were answered OK for; each
        #    refreshed session the record of its refresh, if that was OK.
        answers = [(process.query, process.response) for process in processes
                   if process.query is not None]
        answers += [("sessionid=%s&url=%s" % (session, url), out)
                    for session, (out, url) in refreshed.items()]
        for query, response in answers:
            if response not in (OK, CREATE_FAILED):
                problems.append("%s was answered %r" % (query, response))
        urls = [query.split("&")[1][len("url="):] for query, response in answers
                if response == OK and query.startswith("sessionid=w0&")]
        if urls and not any(contents.get("w0", b"").startswith(b"URL='%s'\n" % url.encode())
                            for url in urls):
            problems.append("w0 holds %r, which no OK'd writer wrote" % contents.get("w0"))
        for session, (out, url) in refreshed.items():
            if out == OK and not contents.get(session, b"").startswith(
                    b"URL='%s'\n" % url.encode()):
                problems.append("%s was refreshed OK to %s and holds %r"
                                % (session, url, contents.get(session)))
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
            if fell_back and subject & {first, second}:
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

        # 4. What had expired before the last response is gone.
        if case["delay"] < LOCK_BUDGET and not fell_back:
            last = max(process.answered_at for process in processes)
            for name, content in contents.items():
                match = RECORD.match(content)
                if match and int(match.group(4)) < int(last) - 1:
                    problems.append("%s expired at %s, before the last response at %.2f"
                                    % (name, match.group(4).decode(), last))
        return problems

    def test_invariants_hold_whichever_step_is_held_up(self):
        seed = int(os.environ.get("SCHEDULE_SEED", random.SystemRandom().randrange(10**9)))
        count = int(os.environ.get("SCHEDULE_CASES", "48"))
        only = os.environ.get("SCHEDULE_ONLY")
        focus = os.environ.get("SCHEDULE_STEP", "")
        rng = random.Random(seed)
        steps = {(kind, setting): self.steps_of(SUBJECTS[kind], byte)
                 for kind in SUBJECTS for setting, byte in SETTINGS.items()}
        steps = {where: {step: found for step, found in taken.items() if focus in step}
                 for where, taken in steps.items()}
        steps = {where: taken for where, taken in steps.items() if taken}
        print("\nseed %d; steps: %s" % (seed, ", ".join(
            "%s %s %d" % (kind, setting, len(found))
            for (kind, setting), found in sorted(steps.items()))))
        failures = []
        for number in range(count):
            kind, setting = rng.choice(sorted(steps))
            step = rng.choice(sorted(steps[kind, setting]))
            call = step.split("(")[0]
            case = {"kind": kind, "setting": setting, "step": step,
                    "occurrence": occurrence_of(rng, steps[kind, setting][step]),
                    "delay": delay_seconds(rng), "call": call, "error": None,
                    "during": call in harness.CALL_NUMBERS and rng.random() < 0.6,
                    # Behind another's turn, the lock file is there.
                    "lock file": SETTINGS[setting] in (harness.RUNNING_BYTE,
                                                       harness.NEXT_BYTE) or rng.random() < 0.7}
            # Lock and unlock calls fail as often as they are held up.
            if call == "fcntl" and "F_OFD_SETLK" in step and rng.random() < 0.5:
                case["error"] = rng.choice(LOCK_ERRORS)
                case["delay"] = 0.0
                case["during"] = False
            case_rng = random.Random(rng.random())
            if only is not None and int(only) != number:
                continue
            folder = os.path.join(self.root, "case%d" % number)
            processes, refreshed, during, planted = self.run_case(case_rng, case, folder)
            problems = self.check_invariants(processes, refreshed, folder, case, planted)
            what = ("failing with %s" % case["error"] if case["error"]
                    else "held up %.2f s" % case["delay"])
            summary = "case %d: %s %s%s, %s at %s #%d, competitors %s" % (
                number, kind, setting, "" if case["lock file"] else " (no lock file yet)",
                what, step, case["occurrence"], "while held up" if during else "around it")
            print("%s: %s" % (summary, "; ".join(problems) or "ok"))
            sys.stdout.flush()
            if problems:
                failures.append("%s: %s" % (summary, "; ".join(problems)))
        self.assertEqual(failures, [], "replay with SCHEDULE_SEED=%d SCHEDULE_CASES=%d"
                         % (seed, count))


if __name__ == "__main__":
    harness.main()
