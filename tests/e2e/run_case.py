"""Runs one end-to-end test class for ctest (tests/e2e.cmake) and says by its exit status
what came of it:

    0   every test of the class ran and passed
    1   a test failed or raised, or the class did not set up
    77  nothing failed, but a test was skipped (ctest's SKIP_RETURN_CODE): a class skipped
        whole in setUpClass or by a class decorator, or one test calling skipTest, is a
        skip in ctest's summary, never a pass

    python3 -B run_case.py test_delivery.BrokerKillTest
"""

import sys
import unittest

SKIPPED = 77


def main(case):
    program = unittest.main(module=None, argv=[sys.argv[0], "-v", case], exit=False)
    result = program.result
    if result.failures or result.errors or result.unexpectedSuccesses:
        return 1
    if result.skipped:
        print("%s: %d of %d skipped, the row counts as skipped"
              % (case, len(result.skipped), result.testsRun or len(result.skipped)))
        for test, reason in result.skipped:
            print("  skipped %s: %s" % (test, reason))
        return SKIPPED
    if result.testsRun == 0:
        print("%s: no test ran" % case)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: run_case.py module.Class")
    sys.exit(main(sys.argv[1]))
