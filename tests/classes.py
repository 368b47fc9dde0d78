"""Prints, for each test module named on the command line (blackbox.test_turns,
say), a line with its name and the test classes that unittest finds in it, in
the order it runs them: what tests/CMakeLists.txt registers with CTest, one
test for each class.  Run from tests/, as the test scripts are."""

import importlib
import sys
import unittest


def classes(suite, found):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            classes(test, found)
        elif type(test).__name__ not in found:
            found.append(type(test).__name__)
    return found


for module in sys.argv[1:]:
    loaded = unittest.defaultTestLoader.loadTestsFromModule(importlib.import_module(module))
    print(module, *classes(loaded, []))
