#!/usr/bin/python3
"""The driver on a machine that lacks one of its tools: every scenario reports CTest's skip code,
never an import error."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")


class AbsentTool(unittest.TestCase):
    def test_a_missing_websocket_module_is_a_skip(self):
        with tempfile.TemporaryDirectory() as shadow:
            # A package that fails to import as an absent one does, found before the system's.
            os.makedirs(os.path.join(shadow, "websocket"))
            with open(os.path.join(shadow, "websocket", "__init__.py"), "w") as f:
                f.write("raise ModuleNotFoundError(\"No module named 'websocket'\", name='websocket')\n")
            env = dict(os.environ, PYTHONPATH=shadow, PYTHONDONTWRITEBYTECODE="1")
            for scenario in ("connect", "bench"):
                result = subprocess.run([sys.executable, DRIVER, "--build", shadow, "--source", shadow, scenario],
                                        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 77, result.stdout)
                self.assertIn("skipped: python3-websocket", result.stdout)
                self.assertNotIn("Traceback", result.stdout)


if __name__ == "__main__":
    unittest.main()
