#!/usr/bin/env python3
"""The standard descriptors a web server or supervisor hands the program:
started with any of them closed, the program's own files (the directory, the
lock file) must not take their numbers, or the response and /dev/null would
land on them."""

import itertools
import os
import unittest

import harness
from harness import LOCK_FILE, OK, RECORD, expired, plant

STANDARD = (0, 1, 2)


class ClosedAtStart(harness.SessionDirTest):
    """Each set of the standard descriptors closed when the program starts, in
    a directory whose lock file is there already and in one where this
    request makes it: the response reaches standard output where that is
    open, the record is written, the expired one is swept, and the lock
    file keeps the program's content."""

    def test_every_set_of_closed_standard_descriptors(self):
        for count in range(len(STANDARD) + 1):
            for closed in itertools.combinations(STANDARD, count):
                for lock_file_there in (True, False):
                    with self.subTest(closed=closed, lock_file_there=lock_file_there):
                        self.check(closed, lock_file_there)

    def check(self, closed, lock_file_there):
        for name in os.listdir(self.dir):
            os.remove(os.path.join(self.dir, name))
        if lock_file_there:
            harness.close_quietly(harness.open_lock_file(self.dir))
        plant(self.dir, "old", expired())

        def close_them():
            for fd in closed:
                os.close(fd)
        response, status = self.run_request("sessionid=abc&url=x", preexec_fn=close_them)
        self.assertEqual(status, 0)
        if 1 not in closed:
            self.assertEqual(response, OK)
        content = harness.lock_file_content(self.dir)
        with open(os.path.join(self.dir, LOCK_FILE), "rb") as f:
            self.assertIsNotNone(content, "the lock file's content is not the program's: %r"
                                 % f.read())
        self.assertNotIn("old", self.names(), "the expired record was not swept")
        self.assertIn("abc", self.names(), "the record was not written")
        self.assertRegex(self.read("abc"), RECORD)
        self.assert_at_rest()


@unittest.skipUnless(harness.can_mount_privately(),
                     "needs root and 'unshare -m' to mount a private tmpfs")
class ClosedWithoutDevNull(harness.SessionDirTest):
    """Standard output closed where /dev/null cannot be opened (an empty /dev,
    as in a bare root): the response lands in none of the program's files."""

    def test_the_lock_file_keeps_its_content(self):
        harness.close_quietly(harness.open_lock_file(self.dir))
        plant(self.dir, "old", expired())
        empty_dev = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs none /dev && exec "$@"', "sh"]
        _, status = self.run_request("sessionid=abc&url=x", prefix=empty_dev,
                                     preexec_fn=lambda: os.close(1))
        self.assertEqual(status, 0)
        with open(os.path.join(self.dir, LOCK_FILE), "rb") as f:
            self.assertIsNotNone(harness.lock_file_content(self.dir),
                                 "the lock file's content is not the program's: %r" % f.read())
        self.assertNotIn("old", self.names(), "the expired record was not swept")
        self.assertIn("abc", self.names(), "the record was not written")


if __name__ == "__main__":
    harness.main()
