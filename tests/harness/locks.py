"""The lock file: its name, its bytes and its content as the program makes
them, the locks held on it, and another local user who holds every lock it
can get."""

import contextlib
import fcntl
import os
import struct
import subprocess
import sys

from .program import IS_ROOT, NOBODY, run

# The hidden file that the program makes once in every directory that holds
# records, and keeps: its locks coordinate the requests.  The bytes the
# tests hold or look for, of the chart in src/session/lock_file.hpp: the
# directory lock that writers hold shared around a rename and sweeps
# exclusively around a delete, the running pass, and the request that waits
# to run the next one.
LOCK_FILE = ".session-register.lock"
DIRECTORY_BYTE, RUNNING_BYTE, NEXT_BYTE = 0, 1, 2
# The waiter's user (this byte plus its user ID) and its stamp (this byte
# plus the uptime in seconds at which it took the next turn).
USER_BYTE = 4
STAMP_BYTE = USER_BYTE + 2**32

# The lock file's content as the program makes it (the chart in
# src/session/lock_file_content.hpp): its mark, then the sweep's bound (due,
# pending, passed) and the protocol's version, each value with its
# complement.  The previous release's content is the part before the version.
LOCK_FILE_MARK = b"session-register"
DUE_AT, PENDING_AT, PASSED_AT, VERSION_AT, LOCK_FILE_SIZE = 16, 32, 48, 64, 80
LOCK_FILE_PROTOCOL = 2

# The lock file of the previous release but one, and its directory lock's
# byte: its writers hold it shared around their rename, its sweeps
# exclusively around their check and delete.
PREVIOUS_LOCK_FILE = ".lock"
PREVIOUS_DIRECTORY_BYTE = 2


def value_bytes(value):
    """A value of the lock file's content, with its complement."""
    return struct.pack("=QQ", value, 2**64 - 1 - value)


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


def hold_fresh_waiter(fd, uptime_seconds):
    """On the lock file open at `fd`, holds what a request of this user holds
    while it waits to run the next pass, having taken that turn at the
    uptime `uptime_seconds`: the next turn, the user's byte and the stamp.  A
    request of this user that sweeps meanwhile leaves its sweep to it."""
    for byte in (NEXT_BYTE, USER_BYTE + os.geteuid(), STAMP_BYTE + int(uptime_seconds)):
        hold_byte(fd, byte)


def lock_file_content(directory):
    """The sweep's bound in the lock file of `directory`, {"due": seconds,
    "pending": seconds, "passed": nanoseconds}, or None where the file's
    content is not the program's own or a value is not whole."""
    with open(os.path.join(directory, LOCK_FILE), "rb") as f:
        content = f.read()
    if len(content) != LOCK_FILE_SIZE or not content.startswith(LOCK_FILE_MARK):
        return None
    values = {}
    for name, at in (("due", DUE_AT), ("pending", PENDING_AT), ("passed", PASSED_AT)):
        value, complement = struct.unpack_from("=QQ", content, at)
        if complement != value ^ (2**64 - 1):
            return None
        values[name] = value
    return values


def open_lock_file(directory):
    """Opens the lock file of `directory`, for a test to hold its locks.  When
    it is not there yet, a request that only sweeps makes it: open it before
    planting what that would remove."""
    path = os.path.join(directory, LOCK_FILE)
    if not os.path.exists(path):
        run(None, directory + "/")
    return os.open(path, os.O_RDWR)


@contextlib.contextmanager
def pass_under_way(directory):
    """Stands for another request's pass over `directory` for as long as the
    block runs: holds the running turn of its lock file, so that a request
    whose sweep must run there waits for that pass (up to the program's
    turn_wait_seconds) once its response has ended.  Such a request still
    runs after its response for as long as the block does, however loaded
    the machine, where a long pass over many records ends whenever the
    machine lets it.  Plant what the pass stands over inside the block:
    making the lock file sweeps (see open_lock_file()).  The sweep's bound
    says that something may be due, so that the next request passes too."""
    from .records import lower_bound  # Which imports this module.
    fd = open_lock_file(directory)
    try:
        hold_byte(fd, RUNNING_BYTE)
        lower_bound(directory)
        yield
    finally:
        os.close(fd)


def close_quietly(fd):
    """Closes `fd` unless the test closed it already."""
    try:
        os.close(fd)
    except OSError:
        pass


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
