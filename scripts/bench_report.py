"""Prints one line per hot path: its figure, the baseline measured in the same run, and the ratio.

A benchmark named "path/ours" is paired with "path/baseline". Figures are nanoseconds per iteration
(lower is better) unless the benchmark reports a rate counter, shown per second (higher is better).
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


def main(files):
    rows = {}
    for path in files:
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            name = b["name"].split("/real_time")[0]
            if "/ours" in name:
                rows.setdefault(name.replace("/ours", ""), {})["ours"] = b
            elif "/baseline" in name:
                rows.setdefault(name.replace("/baseline", ""), {})["base"] = b
    print("ratio = our cost / the baseline's cost in the same run (below 1: faster than the baseline)")
    print(f"{'hot path':58} {'ours':>14} {'baseline':>14} {'ratio':>7}")
    for path in sorted(rows):
        pair = rows[path]
        if "ours" not in pair or "base" not in pair:
            continue
        ours, unit, rate = figure(pair["ours"])
        base, _, _ = figure(pair["base"])
        # Ratio > 1 means slower than the baseline, whatever the unit.
        ratio = (base / ours) if rate else (ours / base)
        print(f"{path:58} {ours:14.4g} {base:14.4g} {ratio:7.2f}  ({unit}{', rate' if rate else ''})")


if __name__ == "__main__":
    main(sys.argv[1:])
