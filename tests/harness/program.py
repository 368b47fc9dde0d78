"""Running the program: its command, the environment a web server gives it,
its responses, the users it runs as, and what this run may do."""

import atexit
import math
import os
import pwd
import re
import shutil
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

# The command that starts the program, from the test script's command line
# (see program_from_argv()).
PROGRAM = []

IS_ROOT = os.geteuid() == 0
# A user that owns nothing here, for tests run as root.
NOBODY = 65534
# For tests run as root: a group that a session directory may belong to,
# and another member of it besides the web server's user (NOBODY), none of
# whom owns anything here.
GROUP = 4242
MEMBER = 4243

# A sanitized build reports into files here (its standard error is /dev/null
# once the response is out) and exits with this status; see run().
SANITIZER_LOGS = tempfile.mkdtemp(prefix="session-register-sanitizer-")
atexit.register(lambda: os.rmdir(SANITIZER_LOGS) if not os.listdir(SANITIZER_LOGS) else None)
SANITIZER_STATUS = 86
SANITIZER_ENV = {
    name: "log_path=%s/report:exitcode=%d:halt_on_error=1" % (SANITIZER_LOGS, SANITIZER_STATUS)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS")
}

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")


def words_after_dashes():
    """Takes the words after '--' from the command line and leaves the rest
    to unittest."""
    if "--" not in sys.argv:
        sys.exit("usage: %s [unittest options] -- ARGUMENTS..." % sys.argv[0])
    at = sys.argv.index("--")
    words = sys.argv[at + 1:]
    del sys.argv[at:]
    return words


# The command that starts session-register-list, for its suites: it follows
# "--list" on the test script's command line, before "--".
LIST = []


def list_command_from_argv(usage):
    """Takes the list command from between '--list' and '--', or exits with
    `usage`."""
    if "--list" not in sys.argv or "--" not in sys.argv:
        sys.exit(usage)
    start, end = sys.argv.index("--list"), sys.argv.index("--")
    LIST[:] = [os.path.abspath(word) if os.path.exists(word) else word
               for word in sys.argv[start + 1:end]]
    del sys.argv[start:end]


def program_from_argv():
    """Takes the program's command from after '--' and leaves the rest."""
    # Tests run the program from other working directories too.
    PROGRAM[:] = [os.path.abspath(word) if os.path.exists(word) else word
                  for word in words_after_dashes()]
    if not PROGRAM:
        sys.exit("no program given after --")


def constants():
    """Every `inline constexpr` number of the program's headers, by name,
    with the sums and products of other constants worked out: the values a
    test must meet as the program has them."""
    found = {}
    form = re.compile(r"inline constexpr [\w:]+ (\w+) = ([^;{]+);")
    for folder, _, files in os.walk(SOURCE):
        for name in files:
            if name.endswith(".hpp"):
                with open(os.path.join(folder, name)) as f:
                    for match in form.finditer(f.read()):
                        found[match.group(1)] = match.group(2).replace("'", "").strip()
    values = {}
    expression = re.compile(r"\w+( *[+*-] *\w+)*")
    for _ in range(2):  # Once more for constants defined from later ones.
        for name, text in found.items():
            if name in values or not expression.fullmatch(text):
                continue
            words = re.findall(r"\w+", text)
            if all(word.isdigit() or word in values for word in words):
                values[name] = eval(text, {"__builtins__": {}}, dict(values))
    return values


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


def user_name(uid):
    """The name of the user of ID `uid` on this machine, or None where it has
    none: a recipe or script that takes a name can run as that user only
    where it has one."""
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return None


def has_user(name):
    """Whether this machine has a user of this name (the recipes' web server
    user, www-data, say)."""
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def as_user(uid, root):
    """The prefix and program that run the program as `uid` (root only), from
    a copy in `root` that the user may execute."""
    copy = os.path.join(root, "session-register-as-%d" % uid)
    if not os.path.exists(copy):
        shutil.copy(PROGRAM[-1], copy)
        os.chmod(copy, 0o755)
    prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
    return prefix, PROGRAM[:-1] + [copy]


def as_principal(uid, gid, groups, root):
    """The prefix and program that run the program as `uid` with primary
    group `gid` and the supplementary `groups` (root only), from a copy in
    `root` that the user may execute."""
    _, program = as_user(uid, root)
    prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid]
    prefix += ["--groups=" + ",".join(str(g) for g in groups)] if groups else ["--clear-groups"]
    return prefix, program


def can_mount_privately():
    """Whether this run may mount a tmpfs in a private mount namespace."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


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
    """The system's uptime in seconds, as the kernel reports it: the boot-time
    clock, which the program reads, of this process's time namespace."""
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def boot_clock_offset():
    """How far the boot-time clock of this process's time namespace is set
    from the machine's, in seconds: 0 outside any."""
    try:
        with open("/proc/self/timens_offsets") as f:
            for line in f:
                words = line.split()
                if len(words) == 3 and words[0] in ("boottime", "7"):
                    return int(words[1])
    except OSError:
        pass
    return 0


def boot_clock_ahead(seconds):
    """The command words that run a program in a time namespace of its own
    whose boot-time clock reads `seconds` later than this one's (earlier,
    for a negative number); as another user than root, in a user namespace
    too.  unshare(1) takes the offset from the machine's clock, whatever
    namespace it runs in, so this namespace's own offset is added."""
    return (["unshare", "--time", "--fork", "--kill-child",
             "--boottime", str(boot_clock_offset() + seconds)] +
            ([] if os.geteuid() == 0 else ["--user", "--map-root-user"]))


def uptime_at_least(seconds):
    """For a test whose names or VALIDTO values lie up to `seconds` before now
    on the uptime clock, which a machine that booted a moment ago has not
    reached: (prefix, ahead), the command words that run the program where
    that clock reads at least `seconds`, and how much later it reads there
    than uptime() here.  On a machine up for that long the program runs as
    it is, ([], 0); otherwise in a time namespace whose clock reads later
    (util-linux 2.36 and a kernel with time namespaces make one).  Where
    none can be made, the test is skipped: on such a machine, at such an
    uptime, what it plants cannot be."""
    now = uptime()
    if now >= seconds:
        return [], 0
    ahead = math.ceil(seconds - now) + 1
    prefix = boot_clock_ahead(ahead)
    try:
        made = subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        made = False
    if not made:
        raise unittest.SkipTest("this machine has been up for %d s, less than the %d s this "
                                "test needs, and 'unshare --time' cannot make a time namespace "
                                "whose clock reads later" % (now, seconds))
    return prefix, ahead


def wait_until(condition, seconds=10, what="the condition"):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(0.002)
