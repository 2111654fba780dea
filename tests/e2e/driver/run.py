#!/usr/bin/python3
"""Runs one end-to-end scenario against a fresh installation, service host and headless Chromium.

    run.py --build <build folder> --source <source folder> <scenario> [--keep] [--windows [--wine <wine>]]

--windows: the build is the Windows one; its programs run under Wine, in a Wine prefix of the run.

Exit code 0: passed; 1: failed (the service host's trace and the browser's log are printed);
77: skipped (no chromium, or no staged test extension).
"""
import argparse
import os
import shutil
import signal
import sys
import time
import traceback

# The source folder stays clean: no bytecode caches beside the driver.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SKIP = 77


def absent_tool(wine=None):
    """What the run needs but this machine lacks, or None. Checked before the driver's own modules
    are imported: they import the tools themselves."""
    if wine is not None and not (os.access(wine, os.X_OK) or shutil.which(wine)):
        return wine
    try:
        import websocket  # noqa: F401
    except ImportError:
        return "python3-websocket"
    import harness
    if harness.find_chromium() is None:
        return "/usr/bin/chromium"
    return None


# Below CTest's time-out of the e2e tests (300 s), so that the run cleans up after itself.
RUN_BOUND_S = 240


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the run's folder")
    parser.add_argument("--out", help="bench: the results, in the benchmark library's JSON form")
    parser.add_argument("--windows", action="store_true", help="the build is a Windows one: its programs run under Wine")
    parser.add_argument("--wine", default="wine", help="with --windows: the Wine program")
    parser.add_argument("scenario")
    args = parser.parse_args()

    absent = absent_tool(args.wine if args.windows else None)
    if absent is not None:
        print(f"e2e skipped: {absent} is not installed (scripts/deps --e2e installs it)")
        return SKIP
    import harness
    import scenarios
    if args.scenario not in scenarios.SCENARIOS:
        parser.error(f"no scenario {args.scenario}; there are {', '.join(sorted(scenarios.SCENARIOS))}")
    extension = os.path.join(args.build, "e2e", "extension", "manifest.json")
    if not os.path.exists(extension):
        print(f"e2e skipped: the build has staged no test extension ({extension})")
        return SKIP

    # Whatever happens, the browser and the service host go with the run: a run that outlives its
    # bound, or is told to end, fails through the same clean-up as any other failure.
    def give_up(signum, frame):
        raise harness.E2eFailure(f"the run was ended by signal {signum} (its bound is {RUN_BOUND_S} s)")
    signal.signal(signal.SIGALRM, give_up)
    signal.signal(signal.SIGTERM, give_up)
    signal.alarm(RUN_BOUND_S)

    # Benchmarks run without the information-level trace, which would be most of what they measure.
    h = harness.Harness(args.build, args.source, args.scenario,
                        trace_level="error" if args.scenario == "bench" else "information",
                        wine=args.wine if args.windows else None)
    started = time.monotonic()
    failed = True
    try:
        if args.scenario == "bench":
            scenarios.scenario_bench(h, args.out)
        else:
            scenarios.SCENARIOS[args.scenario](h)
        failed = False
        print(f"e2e {args.scenario}: passed in {time.monotonic() - started:.1f} s")
    except Exception:
        print(f"e2e {args.scenario}: FAILED after {time.monotonic() - started:.1f} s")
        traceback.print_exc(file=sys.stdout)
        h.dump()
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        h.close(keep=failed or args.keep)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
