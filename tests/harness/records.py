"""Records and other files in the session directory, as the program's
writers leave them (or, where a test says so, as another program would)."""

import os
import re
import struct

from .locks import DUE_AT, LOCK_FILE, LOCK_FILE_MARK, LOCK_FILE_SIZE

# A whole record as the program writes it.
RECORD = re.compile(
    rb"URL='([^'\n]*)'\nCREATED=(\d+)\nVALIDTIME=(\d+)\nVALIDTO=(\d+)\n"
    rb"DURATION=(\d+)\nREFRESH=(\d+)\nPARAMETERS='([^'\n]*)'\n\Z"
)


def record_bytes(url="", created=0, validtime=30, validto=None, duration=0, refresh=0,
                 parameters="0"):
    if validto is None:
        validto = (created + validtime) % 2**64
    return ("URL='%s'\nCREATED=%d\nVALIDTIME=%d\nVALIDTO=%d\nDURATION=%d\nREFRESH=%d\n"
            "PARAMETERS='%s'\n" % (url, created, validtime, validto, duration, refresh,
                                   parameters)).encode()


def expired(name="x"):
    """A record whose validity passed long ago on any running system."""
    return record_bytes(url="/" + name, created=0, validtime=1)


def live(name="x"):
    """A record that stays valid for as long as any system runs."""
    return record_bytes(url="/" + name, created=0, validtime=2**63)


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
