"""Prints one line per hot path: its figure, the baseline measured in the same run, the ratio and
the goal.

A benchmark named "path/ours" is paired with "path/baseline". Figures are nanoseconds per iteration
(lower is better) unless the benchmark reports a rate counter, shown per second (higher is better).
The goal is the ratio the hot path is to stay at or under: the "goal" counter of the "ours"
benchmark; a row without one shows "-". Benchmarks that stopped with an error are listed after the
table, and the report then ends with exit code 1.
"""
import json
import sys


def figure(b):
    for key in ("items_per_second", "bytes_per_second"):
        if key in b:
            return b[key], key.replace("_per_second", "/s"), True
    for key, val in b.items():
        if key.endswith("_ns") and isinstance(val, (int, float)):
            return val, key, False
    return b["real_time"], b.get("time_unit", "ns"), False


def read(files):
    rows, errors = {}, []
    for path in files:
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            name = b["name"].split("/real_time")[0]
            if b.get("error_occurred"):
                errors.append((name, b.get("error_message", "")))
                continue
            if "/ours" in name:
                rows.setdefault(name.replace("/ours", ""), {})["ours"] = b
            elif "/baseline" in name:
                rows.setdefault(name.replace("/baseline", ""), {})["base"] = b
    return rows, errors


def main(files, goals=True):
    rows, errors = read(files)
    print("ratio = our cost / the baseline's cost in the same run (below 1: faster than the baseline); "
          "goal = the ratio to stay at or under")
    print(f"{'hot path':58} {'ours':>14} {'baseline':>14} {'ratio':>7} {'goal':>7}")
    missed = 0
    for path in sorted(rows):
        pair = rows[path]
        if "ours" not in pair or "base" not in pair:
            continue
        ours, unit, rate = figure(pair["ours"])
        base, _, _ = figure(pair["base"])
        # Ratio > 1 means slower than the baseline, whatever the unit.
        ratio = (base / ours) if rate else (ours / base)
        goal = pair["ours"].get("goal")
        if goal is None:
            goal_text, verdict = "-", ""
        elif not goals:
            goal_text, verdict = f"{goal:.2f}", ""
        else:
            goal_text = f"{goal:.2f}"
            verdict = "  met" if ratio <= goal else "  MISSED"
            missed += ratio > goal
        print(f"{path:58} {ours:14.4g} {base:14.4g} {ratio:7.2f} {goal_text:>7}{verdict}  "
              f"({unit}{', rate' if rate else ''})")
    if not goals:
        print("figures of this run are information only: no goal is checked")
    elif missed:
        print(f"{missed} hot path(s) missed their goal")
    for name, message in errors:
        print(f"did not run: {name}: {message}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
