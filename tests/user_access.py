"""Whether a user may change a file: write it, or put a file of its own in
its place.

A web server started as root reads its configuration and start script, and
writes its pid file and logs, as root.  Were the user it runs CGI programs
as able to change one of those files, or to rename a file or link of its
own over one (which needs no more than the right to write a folder above
it), that user could have root run its code, or write through its link, the
next time the server starts, and init starts it again whenever it ends."""

import os
import pwd
import stat


def _may_write(status, uid, gids):
    """Whether the permission bits of `status` let the user write it; the
    owner's bits alone count for its owner, as the kernel has it."""
    if uid == 0:
        return True
    if status.st_uid == uid:
        return bool(status.st_mode & stat.S_IWUSR)
    if status.st_gid in gids:
        return bool(status.st_mode & stat.S_IWGRP)
    return bool(status.st_mode & stat.S_IWOTH)


def how_user_may_change(path, user):
    """How `user` could change the file at `path`, or put another in its
    place through any folder above it; None where it cannot.  A name that
    does not exist yet counts as changed where the user may make it first.
    A link at `path` is not followed (what matters is who may replace it);
    the folders above it are taken as they resolve."""
    entry = pwd.getpwnam(user)
    uid = entry.pw_uid
    gids = set(os.getgrouplist(user, entry.pw_gid))
    path = os.path.join(os.path.realpath(os.path.dirname(os.path.abspath(path))),
                        os.path.basename(path))
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        status = None
    if status is not None and not stat.S_ISLNK(status.st_mode) and _may_write(status, uid, gids):
        return "%s may write %s" % (user, path)
    while path != "/":
        folder = os.path.dirname(path)
        folder_status = os.lstat(folder)
        if _may_write(folder_status, uid, gids):
            # In a sticky folder (/tmp) only the owners of the folder and of
            # the name may replace it.
            if (not folder_status.st_mode & stat.S_ISVTX or folder_status.st_uid == uid
                    or status is None or status.st_uid == uid):
                return "%s may write %s, and so put a file of its own in place of %s" % (
                    user, folder, path)
        path, status = folder, folder_status
    return None
