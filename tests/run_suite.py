"""Runs one test suite (a module name such as test_pipegauge) for CTest:
exit status 0 when every test passed, 77 when all that ran passed but some
were skipped (CTest then lists the suite as skipped), 1 on any failure."""

import sys
import unittest

SKIPPED = 77

result = unittest.main(module=sys.argv[1], argv=sys.argv[:1], verbosity=2, exit=False).result
sys.exit(1 if not result.wasSuccessful() else SKIPPED if result.skipped else 0)
