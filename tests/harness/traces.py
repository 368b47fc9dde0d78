"""The program under strace: started with its calls traced, held up or
tampered with at one of them, and its calls read back from the traces."""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from .program import PROGRAM, SANITIZER_ENV, environment, wait_until

HAS_STRACE = shutil.which("strace") is not None

# The leak checker of a sanitized build cannot run under ptrace; everything
# else can.
TRACED_ENV = {"ASAN_OPTIONS": SANITIZER_ENV["ASAN_OPTIONS"] + ":detect_leaks=0"}


def strace(output, calls, injections=(), timed=True):
    """The command words that run the program under strace, following every
    process it becomes.  Each writes the calls in `calls`: `timed`, with
    their start times and durations, each process to a file of its own,
    OUTPUT.PID, as traced_calls() reads them; otherwise, without times, all
    to the one file OUTPUT, as occurrence() reads it.  Each injection
    ("CALL:delay_enter=US:when=N", say) tampers with a call, which must be
    one of `calls`."""
    words = ["strace", "-qq", "-o", output, "-e", "trace=" + ",".join(calls)]
    words[1:1] = ["-ff", "-ttt", "-T"] if timed else ["-f"]
    # Stopping only at the traced calls is quicker, but strace then delivers
    # no signal it injects.
    if not any(":signal=" in injection for injection in injections):
        words.insert(1, "--seccomp-bpf")
    for injection in injections:
        words += ["-e", "inject=" + injection]
    return words


def start_traced(query, session_dir, trace, calls, injections=(), stdout=subprocess.DEVNULL,
                 between=(), program=None):
    """Starts the program in the background under strace (see strace(),
    timed), as a web server would run it with this query string and session
    directory; `between` goes between strace and the program, which is
    `program` where given (a copy another user may run, say)."""
    return subprocess.Popen(strace(trace, calls, injections) + list(between) +
                            list(program or PROGRAM),
                            env=environment(query, session_dir, TRACED_ENV),
                            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL)


def call_numbers():
    """This machine's system call numbers by name, as its C compiler's
    headers define them; empty where there is no compiler (see
    call_number())."""
    try:
        defined = subprocess.run(["cc", "-E", "-dM", "-include", "sys/syscall.h", "-"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True).stdout
    except OSError:
        return {}
    return {match.group(1): int(match.group(2))
            for match in re.finditer(r"^#define __NR_(\w+) (\d+)$", defined, re.M)}


CALL_NUMBERS = call_numbers()


def call_number(call):
    """The number of system call `call` on this machine; a test that needs it
    fails, rather than quietly doing less, where it is not known."""
    if call not in CALL_NUMBERS:
        raise AssertionError("no system call number for %s: is a C compiler installed?" % call)
    return CALL_NUMBERS[call]


def blocked_in(pid, call):
    """Whether process `pid` is in system call `call` (and not stopped there
    by a tracer)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] == str(call_number(call))
    except (OSError, IndexError):
        return False


def blocked_opening_fifo(pid):
    """Whether process `pid` sleeps in its open of a FIFO, waiting for the
    other end: the kernel names the wait, where it shows waits, and the call
    shows otherwise."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            if f.read() == "wait_for_partner":
                return True
    except OSError:
        pass
    return "openat" in CALL_NUMBERS and blocked_in(pid, "openat")


def start_fifo_writer(fifo):
    """A process that opens the FIFO at `fifo` to write, which holds it in its
    open until any process opens the FIFO to read; yields once it is held
    there (however long a loaded machine takes to get it going), so that
    whether it still runs after a request shows whether the request opened
    the FIFO."""
    writer = subprocess.Popen([sys.executable, "-c",
                               "import sys\nprint(flush=True)\nopen(sys.argv[1], 'wb')", fifo],
                              stdout=subprocess.PIPE)
    writer.stdout.readline()  # Past its start, at its open.
    writer.stdout.close()
    wait_until(lambda: blocked_opening_fifo(writer.pid) or writer.poll() is not None,
               seconds=60, what="the FIFO's writer, in its open")
    return writer


def traced_child(tracer):
    """The process ID of the program that the strace process `tracer` runs."""
    with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
        return int(f.read().split()[0])


def held_up_at(tracer, call, seconds=5):
    """Waits until the program that the strace process `tracer` runs is
    stopped at the entry of system call `call` (or of any of the calls in a
    tuple of names) for longer than a trace stop takes: a delay strace
    injected there has begun.  Yields False if the program ends first, or
    does not get there within `seconds`."""
    calls = (call,) if isinstance(call, str) else call
    # Calls this machine does not have are never met; where none is known,
    # call_number() says why.
    numbers = ({str(CALL_NUMBERS[name]) for name in calls if name in CALL_NUMBERS} or
               {str(call_number(calls[0]))})
    deadline = time.monotonic() + seconds
    since = None
    while time.monotonic() < deadline and tracer.poll() is None:
        try:
            with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
                child = int(f.read().split()[0])
            with open("/proc/%d/stat" % child) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%d/syscall" % child) as f:
                current = f.read().split()[0]
        except (OSError, IndexError, ValueError):
            state = current = None
        if state == "t" and current in numbers:
            since = since or time.monotonic()
            if time.monotonic() - since > 0.02:
                return True
        else:
            since = None
        time.sleep(0.002)
    return False


# How long a call that start_held() holds stays held: longer than any test
# runs, so that only release() lets it go on.
HOLD_US = 600 * 1000000


def start_held(query, session_dir, calls, when=1, stdout=subprocess.DEVNULL, program=None,
               between=()):
    """Starts the program in the background under strace, held at the entry
    of the `when`th call of each of `calls` that exist here until release()
    lets it go on.  It is traced without a seccomp filter: one left behind by
    a tracer that is gone would fail every call it names with ENOSYS, and
    the program must go on as if it had never been traced."""
    adopt_orphans()
    calls = [call for call in calls if not CALL_NUMBERS or call in CALL_NUMBERS]
    words = ["strace", "-qq", "-f", "-o", "/dev/null", "-e", "trace=" + ",".join(calls),
             "-e", "inject=%s:delay_enter=%d:when=%d" % (",".join(calls), HOLD_US, when)]
    return subprocess.Popen(words + list(between) + list(program or PROGRAM),
                            env=environment(query, session_dir, TRACED_ENV),
                            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL)


def adopt_orphans():
    """Makes this process the one that the processes it started are given to
    when their parent ends before them: a request whose tracer release()
    ended stays a descendant of this process, whose calls it may read where
    the kernel lets only a process's ancestors read them, and its exit
    status can be had (finish())."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


PR_SET_CHILD_SUBREAPER = 36


def release(tracer):
    """Lets the program that start_held() holds go on, untraced from then on:
    its tracer is ended, and the kernel resumes it.  Yields its process ID;
    finish() waits for its end."""
    child = traced_child(tracer)
    tracer.kill()
    tracer.wait()
    return child


def finish(pid, seconds=30):
    """Waits for the end of the released request `pid` and yields its exit
    status (negative: the signal that ended it)."""
    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            raise AssertionError("request %d did not end" % pid)
        time.sleep(0.002)


def end_held(tracer):
    """Ends a request that start_held() started, with its tracer, if it is
    still held: for a test's cleanup."""
    if tracer.poll() is None:
        try:
            child = traced_child(tracer)
            os.kill(child, signal.SIGKILL)
        except (OSError, IndexError, ValueError):
            child = None
        tracer.kill()
        tracer.wait()
        try:
            if child is not None:
                finish(child)
        except ChildProcessError:
            pass  # Its tracer, its parent until then, had it already.


def running(pid):
    """Whether process `pid` has not ended yet (a process that has ended and
    is not reaped yet counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def in_call(pid, calls):
    """Whether process `pid` is in one of the system calls `calls` (and not
    stopped there by a tracer)."""
    numbers = {str(CALL_NUMBERS[call]) for call in calls if call in CALL_NUMBERS}
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] in numbers
    except (OSError, IndexError):
        return False


def occurrence(trace, call, chosen):
    """Which call of its name (1 for the first) is the first `call` in an
    untimed strace log for whose line `chosen` is true, or None."""
    count = 0
    form = re.compile(r"(\d+ +)?%s\(" % call)
    with open(trace) as f:
        for line in f:
            if form.match(line):
                count += 1
                if chosen(line):
                    return count
    return None


def traced_calls(output):
    """The calls that strace wrote to the OUTPUT.PID files: (pid, name,
    start, end, result text) each, in the order of their start."""
    calls = []
    folder, stem = os.path.split(output)
    line_form = re.compile(r"(\d+\.\d+) (\w+)\(.*\) += (.*?) <(\d+\.\d+)>$")
    for name in os.listdir(folder or "."):
        if not name.startswith(stem + "."):
            continue
        pid = int(name[len(stem) + 1:])
        with open(os.path.join(folder, name)) as f:
            for line in f:
                match = line_form.match(line.strip())
                if match:
                    start = float(match.group(1))
                    calls.append((pid, match.group(2), start, start + float(match.group(4)),
                                  match.group(3)))
    return sorted(calls, key=lambda call: call[2])


def listing_passes(output):
    """Each traced process's pass over the directory listing, from the start
    of its first getdents64 to the end of its last: {pid: (start, end)}."""
    passes = {}
    for pid, name, start, end, _ in traced_calls(output):
        if name == "getdents64":
            first, _ = passes.get(pid, (start, end))
            passes[pid] = (first, end)
    return passes


def overlapping(passes):
    """The pairs of passes that ran at the same time."""
    spans = sorted(passes.items(), key=lambda item: item[1][0])
    pairs = []
    for i, (pid, (_, end)) in enumerate(spans):
        for other, (start, _) in spans[i + 1:]:
            if start < end:
                pairs.append((pid, other))
    return pairs
