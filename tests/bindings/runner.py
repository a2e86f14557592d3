"""Runs the tests that its arguments name, as `python -m unittest` does, and exits with SKIPPED
when every one of them skipped itself, so that CTest shows them as skipped rather than passed."""
import sys
import unittest

SKIPPED = 77


def main(names):
    tests = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner().run(tests)
    if not result.wasSuccessful():
        return 1
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
