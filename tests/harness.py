"""Running the built program as a web server would, for the black-box,
deployment and integration tests.

The test scripts run as modules from tests/ (python3 -m blackbox.test_turns
-- PROGRAM...), so that they import this one beside them.  The command that
starts the program (an emulator and the binary, for a build for another
processor) follows "--" on the test script's command line.
"""

import atexit
import contextlib
import fcntl
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HEADER = b"Content-Type: text/plain\r\n\r\n"
OK = HEADER + b"OK\r\n"
INVALID_ID = HEADER + b"ERROR: Invalid session id\r\n"
MISSING_URL = HEADER + b"ERROR: Must specify url\r\n"
CREATE_FAILED = HEADER + b"ERROR: Failed to create session\r\n"
WRITE_FAILED = HEADER + b"ERROR: Failed to write sessioninfo\r\n"

# A whole record as the program writes it.
RECORD = re.compile(
    rb"URL='([^'\n]*)'\nCREATED=(\d+)\nVALIDTIME=(\d+)\nVALIDTO=(\d+)\n"
    rb"DURATION=(\d+)\nREFRESH=(\d+)\nPARAMETERS='([^'\n]*)'\n\Z"
)

PROGRAM = []

# The hidden file that the program makes once in every directory that holds
# records, and keeps: its locks coordinate the requests.  Its bytes stand
# for the directory lock that writers hold shared around a rename and sweeps
# exclusively around a delete, the running pass, the request that waits to
# run the next one, and from USER_BYTE and STAMP_BYTE on that waiter's user
# and stamp (a lock on USER_BYTE plus its user ID, and on STAMP_BYTE plus
# the uptime at which it took the turn).
LOCK_FILE = ".session-register.lock"
DIRECTORY_BYTE, RUNNING_BYTE, NEXT_BYTE, USER_BYTE = 0, 1, 2, 3
STAMP_BYTE = USER_BYTE + 2**32

IS_ROOT = os.geteuid() == 0
HAS_STRACE = shutil.which("strace") is not None
# A user that owns nothing here, for tests run as root.
NOBODY = 65534

# A sanitized build reports into files here (its standard error is /dev/null
# once the response is out) and exits with this status; see run().
SANITIZER_LOGS = tempfile.mkdtemp(prefix="session-register-sanitizer-")
atexit.register(lambda: os.rmdir(SANITIZER_LOGS) if not os.listdir(SANITIZER_LOGS) else None)
SANITIZER_STATUS = 86
SANITIZER_ENV = {
    name: "log_path=%s/report:exitcode=%d:halt_on_error=1" % (SANITIZER_LOGS, SANITIZER_STATUS)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS")
}


def program_from_argv():
    """Takes the program's command from after '--' and leaves the rest."""
    if "--" not in sys.argv:
        sys.exit("usage: %s [unittest options] -- PROGRAM..." % sys.argv[0])
    at = sys.argv.index("--")
    # Tests run the program from other working directories too.
    PROGRAM[:] = [os.path.abspath(word) if os.path.exists(word) else word
                  for word in sys.argv[at + 1:]]
    del sys.argv[at:]
    if not PROGRAM:
        sys.exit("no program given after --")


# The lock file's content as the program makes it: its mark, then the
# sweep's bound (due, pending, passed), each value with its complement.
LOCK_FILE_MARK = b"session-register"
DUE_AT, PENDING_AT, PASSED_AT, LOCK_FILE_SIZE = 16, 32, 48, 64


def lower_bound(directory):
    """Does what a writer of the program does before its rename: the sweep's
    bound in the lock file says that something may be due now, so that the
    next request's sweep passes over the directory.  Files planted by a test
    stand for records the program wrote; one that must not (a file the
    program did not write) is planted without this."""
    path = os.path.join(directory, LOCK_FILE)
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return
    try:
        if (os.fstat(fd).st_size == LOCK_FILE_SIZE and
                os.pread(fd, len(LOCK_FILE_MARK), 0) == LOCK_FILE_MARK):
            zero = struct.pack("=QQ", 0, 2**64 - 1)
            os.pwrite(fd, zero + zero, DUE_AT)
    finally:
        os.close(fd)


def write_files(directory, names, content, owner=None):
    """Writes many small files quickly, for the large-directory tests, as the
    program's writers would (see lower_bound()); with `owner` (uid, gid) they
    belong to that user, as the CGI's own would."""
    for name in names:
        fd = os.open(os.path.join(directory, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, content)
        if owner:
            os.fchown(fd, *owner)
        os.close(fd)
    lower_bound(directory)


def can_mount_privately():
    """Whether this run may mount a tmpfs in a private mount namespace."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


# The leak checker of a sanitized build cannot run under ptrace; everything
# else can.
TRACED_ENV = {"ASAN_OPTIONS": SANITIZER_ENV["ASAN_OPTIONS"] + ":detect_leaks=0"}


def strace(output, calls, injections=()):
    """The command words that run the program under strace: every process it
    becomes writes the calls in `calls` with their start times and durations
    to OUTPUT.PID, and each injection ("CALL:delay_enter=US:when=N", say)
    tampers with a call, which must be one of `calls`."""
    words = ["strace", "-ff", "-qq", "-ttt", "-T", "-o", output, "-e", "trace=" + ",".join(calls)]
    # Stopping only at the traced calls is quicker, but strace then delivers
    # no signal it injects.
    if not any(":signal=" in injection for injection in injections):
        words.insert(5, "--seccomp-bpf")
    for injection in injections:
        words += ["-e", "inject=" + injection]
    return words


def start_traced(query, session_dir, trace, calls, injections=(), stdout=subprocess.DEVNULL,
                 between=(), program=None):
    """Starts the program in the background under strace (see strace()), as
    a web server would run it with this query string and session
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


def traced_child(tracer):
    """The process ID of the program that the strace process `tracer` runs."""
    with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
        return int(f.read().split()[0])


def held_up_at(tracer, call, seconds=5):
    """Waits until the program that the strace process `tracer` runs is
    stopped at the entry of system call `call` for longer than a trace stop
    takes: a delay strace injected there has begun.  Yields False if the
    program ends first, or does not get there within `seconds`."""
    number = str(call_number(call))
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
        if state == "t" and current == number:
            since = since or time.monotonic()
            if time.monotonic() - since > 0.02:
                return True
        else:
            since = None
        time.sleep(0.002)
    return False


def occurrence(trace, call, chosen):
    """Which call of its name (1 for the first) is the first `call` in a
    plain strace log for whose line `chosen` is true, or None."""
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


def lock_held(path, kind, byte=None):
    """Whether /proc/locks shows a lock of `kind` (FLOCK, OFDLCK, POSIX) on
    the file at `path`, over byte `byte` when given."""
    status = os.stat(path)
    inode = "%02x:%02x:%d" % (os.major(status.st_dev), os.minor(status.st_dev), status.st_ino)
    with open("/proc/locks") as f:
        for line in f:
            words = line.split()
            if "->" in words:
                continue  # A waiter, not a holder.
            if words[1] != kind or words[5] != inode:
                continue
            if byte is None or (int(words[6]) <= byte and
                                (words[7] == "EOF" or byte <= int(words[7]))):
                return True
    return False


def hold_byte(fd, byte, shared=False):
    """Takes an open-file-description lock on one byte of the file open at
    `fd`, as the program takes its locks, without waiting."""
    kind = fcntl.F_RDLCK if shared else fcntl.F_WRLCK
    lock = struct.pack("hhqqi", kind, os.SEEK_SET, byte, 1, 0)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, lock)


def open_lock_file(directory):
    """Opens the lock file of `directory`, for a test to hold its locks.  When
    it is not there yet, a request that only sweeps makes it: open it before
    planting what that would remove."""
    path = os.path.join(directory, LOCK_FILE)
    if not os.path.exists(path):
        run(None, directory + "/")
    return os.open(path, os.O_RDWR)


def close_quietly(fd):
    """Closes `fd` unless the test closed it already."""
    try:
        os.close(fd)
    except OSError:
        pass


# For tests run as root: a group that a session directory may belong to,
# and another member of it besides the web server's user (NOBODY), none of
# whom owns anything here.
GROUP = 4242
MEMBER = 4243


def as_principal(uid, gid, groups, root):
    """The prefix and program that run the program as `uid` with primary
    group `gid` and the supplementary `groups` (root only), from a copy in
    `root` that the user may execute."""
    _, program = as_user(uid, root)
    prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid]
    prefix += ["--groups=" + ",".join(str(g) for g in groups)] if groups else ["--clear-groups"]
    return prefix, program


def as_user(uid, root):
    """The prefix and program that run the program as `uid` (root only), from
    a copy in `root` that the user may execute."""
    copy = os.path.join(root, "session-register-as-%d" % uid)
    if not os.path.exists(copy):
        shutil.copy(PROGRAM[-1], copy)
        os.chmod(copy, 0o755)
    prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
    return prefix, PROGRAM[:-1] + [copy]


# The other local user of a shared directory: it takes every lock it can get
# on the directory and on each hidden file there (all of a file's bytes, and
# a flock), tells which it got, and holds them until it is killed.
ADVERSARY = r'''
import fcntl, os, struct, sys, time
directory, shared = sys.argv[1], sys.argv[2] == "shared"
held = []
def hold(path, flags):
    try:
        fd = os.open(path, flags)
        fcntl.flock(fd, (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) | fcntl.LOCK_NB)
        held.append(path)
        if not os.path.isdir(path):
            kind = fcntl.F_RDLCK if shared else fcntl.F_WRLCK
            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", kind, 0, 0, 0, 0))
    except OSError:
        pass
hold(directory, os.O_RDONLY | os.O_DIRECTORY)
for name in os.listdir(directory) if sys.argv[3] == "others" else ():
    if name.startswith("."):
        hold(os.path.join(directory, name), os.O_RDWR | os.O_NONBLOCK)
print(" ".join(held), flush=True)
time.sleep(3600)
'''


@contextlib.contextmanager
def adversary(directory, shared=False, uid=NOBODY, hidden=IS_ROOT):
    """Another user (as root; otherwise this user) holding every lock it can
    get in `directory`, and on its hidden files when `hidden` is true, for as
    long as the block runs; yields what it holds."""
    prefix = [] if not IS_ROOT else [
        "setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
    # By default only another user holds the hidden files: this user's own
    # may open the lock file, as the program's requests do.
    process = subprocess.Popen(prefix + [sys.executable, "-c", ADVERSARY, directory,
                                         "shared" if shared else "exclusive",
                                         "others" if hidden else "own"],
                               stdout=subprocess.PIPE, text=True)
    try:
        yield process.stdout.readline().split()
    finally:
        process.kill()
        process.wait()
        process.stdout.close()


def plain_strace(output, calls, injections=()):
    """The command words that run the program under strace, every process
    it becomes writing the calls in `calls` to the one file OUTPUT, without
    times, as occurrence() reads it."""
    words = ["strace", "-f", "-qq", "-o", output, "-e", "trace=" + ",".join(calls)]
    for injection in injections:
        words += ["-e", "inject=" + injection]
    return words


def wait_until(condition, seconds=10, what="the condition"):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(0.002)


# The command words that run a program in a PID namespace of its own, where
# it is process 1 and sees no other process; as another user than root, in a
# user namespace of its own too.
PID_NAMESPACE = ["unshare", "--pid", "--fork", "--kill-child"] + (
    [] if os.geteuid() == 0 else ["--user", "--map-root-user"])


def can_enter_pid_namespace():
    """Whether this run may start a program in a PID namespace of its own."""
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(PID_NAMESPACE + ["true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def uptime():
    """The system's uptime in seconds, as the kernel reports it."""
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def environment(query=None, session_dir=None, extra_env=None):
    """The program's environment; None leaves a variable unset."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(SANITIZER_ENV)
    if query is not None:
        env["QUERY_STRING"] = query
    if session_dir is not None:
        env["SESSION_DIR"] = session_dir
    if extra_env:
        env.update(extra_env)
    return env


def run(query=None, session_dir=None, cwd=None, timeout=20, stdout=subprocess.PIPE,
        preexec_fn=None, extra_env=None, prefix=(), program=None):
    """Runs the program once with this query string and session directory.

    None leaves a variable unset.  `program` is the command that starts the
    program, PROGRAM unless given; `prefix` goes before it.  Yields
    (response bytes, exit status).
    Signal dispositions are those a web server gives: Python's own ignored
    SIGPIPE and SIGXFSZ are set back to their defaults in the child.
    """
    env = environment(query, session_dir, extra_env)
    command = list(prefix) + list(PROGRAM if program is None else program)
    done = subprocess.run(command, env=env, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                          timeout=timeout, preexec_fn=preexec_fn, stdin=subprocess.DEVNULL)
    if done.stderr:
        raise AssertionError("the program wrote to standard error: %r" % done.stderr)
    check_sanitizer_reports(done.returncode)
    return done.stdout, done.returncode


def check_sanitizer_reports(status=None):
    """Fails when a sanitized build reported anything."""
    reports = os.listdir(SANITIZER_LOGS)
    if reports or status == SANITIZER_STATUS:
        text = ""
        for name in reports:
            with open(os.path.join(SANITIZER_LOGS, name), errors="replace") as f:
                text += f.read()
        raise AssertionError("sanitizer report (status %s):\n%s" % (status, text))


def record_bytes(url="", created=0, validtime=30, validto=None, duration=0, refresh=0,
                 parameters="0"):
    if validto is None:
        validto = (created + validtime) % 2**64
    return ("URL='%s'\nCREATED=%d\nVALIDTIME=%d\nVALIDTO=%d\nDURATION=%d\nREFRESH=%d\n"
            "PARAMETERS='%s'\n" % (url, created, validtime, validto, duration, refresh,
                                   parameters)).encode()


def plant(directory, name, content, mode=0o600, temporary_name=None, foreign=False):
    """Puts a file into the session directory, whole, as another writer of the
    program's would (see lower_bound()), or, `foreign`, as a program that is
    not one would."""
    if isinstance(content, str):
        content = content.encode()
    path = os.path.join(directory, name)
    temporary = os.path.join(directory, temporary_name or ".plant-" + str(os.getpid()))
    with open(temporary, "wb") as f:
        f.write(content)
    os.chmod(temporary, mode)
    os.replace(temporary, path)
    if not foreign:
        lower_bound(directory)
    return path


def expired(name="x"):
    """A record whose validity passed long ago on any running system."""
    return record_bytes(url="/" + name, created=0, validtime=1)


def live(name="x"):
    """A record that stays valid for as long as any system runs."""
    return record_bytes(url="/" + name, created=0, validtime=2**63)


class SessionDirTest(unittest.TestCase):
    """Each test gets a fresh, empty session directory."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="session-register-")
        self.root = self._tmp.name
        self.dir = os.path.join(self.root, "sessions")
        os.mkdir(self.dir)
        self.prefix = self.dir + "/"

    def tearDown(self):
        self._tmp.cleanup()

    def run_request(self, query, **kwargs):
        kwargs.setdefault("session_dir", self.prefix)
        return run(query, **kwargs)

    def read(self, name, directory=None):
        with open(os.path.join(directory or self.dir, name), "rb") as f:
            return f.read()

    def names(self, directory=None):
        """The directory's entries, but for the lock file, which stays."""
        return sorted(name for name in os.listdir(directory or self.dir) if name != LOCK_FILE)

    def assert_at_rest(self, directory=None):
        """Nothing hidden but the lock file, which holds no lock."""
        directory = directory or self.dir
        hidden = [name for name in os.listdir(directory) if name.startswith(".")]
        self.assertLessEqual(set(hidden), {LOCK_FILE}, "hidden files left")
        if hidden:
            self.assertFalse(lock_held(os.path.join(directory, LOCK_FILE), "OFDLCK"),
                             "the lock file holds a lock at rest")

    def assert_created_now(self, record, before, after):
        """CREATED lies on the uptime clock between two readings of it."""
        match = RECORD.match(record)
        self.assertIsNotNone(match, record)
        created = int(match.group(2))
        # The kernel rounds its uptime up to the next whole second.
        self.assertGreaterEqual(created, int(before))
        self.assertLessEqual(created, int(after) + 1)
        return created


def main():
    program_from_argv()
    unittest.main(verbosity=2)
