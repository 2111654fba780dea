#!/usr/bin/python3
"""scripts/bench's runner and report with stand-in benchmark programs: one that crashes does not
stop the others, the report shows each row's goal, and the run ends non-zero naming the failure."""
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))


def program(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, stat.S_IRWXU)
    return path


def results(*benchmarks):
    return json.dumps({"benchmarks": list(benchmarks)})


def row(name, real_time, **extra):
    return dict(name=name, run_type="iteration", real_time=real_time, time_unit="ns", **extra)


# Writes its results where --benchmark_out says.
WRITER = 'for a in "$@"; do case "$a" in --benchmark_out=*) out="${a#--benchmark_out=}";; esac; done\n' \
         "cat > \"$out\" <<'JSON'\n%s\nJSON\n"


class Runner(unittest.TestCase):
    def run_benchmarks(self, programs, options=()):
        with tempfile.TemporaryDirectory() as out:
            done = subprocess.run([sys.executable, "-B", os.path.join(HERE, "run_benchmarks.py"), *options, out,
                                   *programs],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        return done.returncode, done.stdout

    def test_a_crash_stops_nothing_and_is_named(self):
        with tempfile.TemporaryDirectory() as folder:
            crashing = program(folder, "bench_crashing", "echo 'set-up failed: no silo' >&2\nkill -SEGV $$\n")
            fast = program(folder, "bench_fast", WRITER % results(row("a/ours", 20.0, goal=3.0),
                                                                  row("a/baseline", 10.0),
                                                                  row("b/ours", 50.0, goal=2.0),
                                                                  row("b/baseline", 10.0),
                                                                  row("c/ours", 10.0), row("c/baseline", 10.0)))
            code, out = self.run_benchmarks([crashing, fast])
        self.assertEqual(code, 1, out)
        self.assertIn("benchmark bench_crashing FAILED (exit 139)", out)
        self.assertIn("set-up failed: no silo", out)
        self.assertIn("failed: bench_crashing", out)
        lines = {line.split()[0]: line.split() for line in out.splitlines() if line[:2] in ("a ", "b ", "c ")}
        self.assertEqual(lines["a"][3:6], ["2.00", "3.00", "met"])
        self.assertEqual(lines["b"][3:6], ["5.00", "2.00", "MISSED"])
        self.assertEqual(lines["c"][3:5], ["1.00", "-"])

    def test_a_benchmark_that_stopped_with_an_error_fails_the_run(self):
        with tempfile.TemporaryDirectory() as folder:
            skipped = program(folder, "bench_skipped", WRITER % results(
                row("d/ours", 1.0, error_occurred=True, error_message="set-up: no settings store")))
            code, out = self.run_benchmarks([skipped])
        self.assertEqual(code, 1, out)
        self.assertIn("did not run: d/ours: set-up: no settings store", out)

    def test_a_runner_starts_each_program_and_without_goals_nothing_is_judged(self):
        with tempfile.TemporaryDirectory() as folder:
            fast = program(folder, "bench_fast", WRITER % results(row("a/ours", 50.0, goal=2.0),
                                                                  row("a/baseline", 10.0)))
            os.chmod(fast, 0o644)  # only the runner can start it
            code, out = self.run_benchmarks([fast], ["--runner", "/bin/sh", "--no-goals"])
        self.assertEqual(code, 0, out)
        line = next(line.split() for line in out.splitlines() if line.startswith("a "))
        self.assertEqual(line[3:5], ["5.00", "2.00"])
        self.assertNotIn("MISSED", out)
        self.assertIn("information only", out)


if __name__ == "__main__":
    unittest.main()
