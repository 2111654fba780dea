"""Runs every benchmark program given, each to its own JSON file in the results folder, whatever
the others do; then prints the report and ends with 1 naming those that failed.

    run_benchmarks.py [--runner <command>] [--no-goals] <results folder> <benchmark program>...
                      [--extra <results file>...]

--runner starts each program through that command (Wine for the Windows build); --no-goals prints
the goal column without verdicts (figures under Wine are information, not goals). A program fails
when it ends with anything but 0 (a set-up it refused, a crash); the last lines of its standard
error are shown. Files given after --extra (results of other runs) join the report.
"""
import os
import shlex
import subprocess
import sys

import bench_report


def run(results, programs, extra, runner, goals):
    os.makedirs(results, exist_ok=True)
    reports, failed = list(extra), []
    for program in programs:
        name = os.path.basename(program)
        out = os.path.join(results, name + ".json")
        errors = os.path.join(results, name + ".err")
        with open(errors, "wb") as err:
            status = subprocess.call(runner + [program, "--benchmark_format=json", f"--benchmark_out={out}",
                                               "--benchmark_out_format=json"],
                                     stdout=subprocess.DEVNULL, stderr=err)
        if status != 0:
            with open(errors, errors="replace") as err:
                tail = err.read().splitlines()[-5:]
            # A signal shows as its number, as the shell shows it (139: SIGSEGV).
            shown = 128 - status if status < 0 else status
            print(f"benchmark {name} FAILED (exit {shown}):")
            for line in tail:
                print(f"  {line}")
            failed.append(name)
            continue
        reports.append(out)
    if reports and bench_report.main(reports, goals) != 0:
        failed.append("the benchmarks that stopped with an error, listed above")
    if failed:
        print(f"bench: {len(failed)} failed: {', '.join(failed)}")
        return 1
    return 0


def main(argv):
    extra, runner, goals = [], [], True
    while argv and argv[0] in ("--runner", "--no-goals"):
        if argv[0] == "--runner":
            runner, argv = shlex.split(argv[1]), argv[2:]
        else:
            goals, argv = False, argv[1:]
    if "--extra" in argv:
        at = argv.index("--extra")
        argv, extra = argv[:at], argv[at + 1:]
    if len(argv) < 1:
        print(__doc__, file=sys.stderr)
        return 2
    return run(argv[0], argv[1:], extra, runner, goals)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
