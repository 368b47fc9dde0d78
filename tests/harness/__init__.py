"""Running the built program as a web server would, for the black-box,
deployment and integration tests.  Its parts, each re-exported here:

  program  the program's command and environment, running it once, the
           users it runs as, what this run may do, the program's constants
  locks    the lock file and its locks, and another user who holds them
  records  records and other files as the program's writers leave them
  traces   the program under strace: held up or tampered with at a call,
           and its calls read back

The test scripts run as modules from tests/ (python3 -m blackbox.test_turns
[CLASS] -- PROGRAM...), so that they import this package beside them.  The
command that starts the program (an emulator and the binary, for a build for
another processor) follows "--" on the test script's command line.
"""

import os
import sys
import tempfile
import unittest

from .locks import *
from .program import *
from .records import *
from .traces import *

# The exit status of a run whose every test was skipped, which CTest counts
# as skipped (tests/CMakeLists.txt gives it as SKIP_RETURN_CODE).
SKIPPED_STATUS = 77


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

    # The command words before every request of this test, and how much
    # later the uptime clock reads for them than here (see need_uptime()).
    clock = ()
    ahead = 0

    def need_uptime(self, seconds):
        """Runs this test's requests (run_request()) where the uptime clock
        reads at least `seconds`, in a time namespace of their own on a
        machine up for less (see uptime_at_least()); yields the clock's
        reading there now."""
        self.clock, self.ahead = uptime_at_least(seconds)
        return self.uptime()

    def uptime(self):
        """The uptime clock as this test's requests read it."""
        return uptime() + self.ahead

    def run_request(self, query, **kwargs):
        kwargs.setdefault("session_dir", self.prefix)
        kwargs["prefix"] = list(self.clock) + list(kwargs.get("prefix", ()))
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


def run_tests():
    """Runs the tests the command line names, as unittest.main() does, and
    exits with SKIPPED_STATUS where every one of them was skipped."""
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED_STATUS if result.testsRun and len(result.skipped) == result.testsRun
             else 0)


def main():
    program_from_argv()
    run_tests()
