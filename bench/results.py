"""The ratios the benchmarks track, collected for run_all.py's summary table.

Every ratio is ours / reference: below 1 means ours is faster. A target is an
upper bound, met when the ratio is at most it ("<=") or below it ("<"); a
ratio without a target is only reported.

Each benchmark calls `record` once per ratio. When the environment variable
named by RESULTS_FILE names a file, the ratio is appended to it as one JSON
line; a benchmark run alone records nothing and only prints its own lines.
"""
import json
import os

RESULTS_FILE = "LUMORAXT_BENCH_RESULTS"
BOUNDS = {"<=": lambda ratio, target: ratio <= target, "<": lambda ratio, target: ratio < target}


def record(name, ratio, target=None, bound="<="):
    """Record the ratio `name` (ours / reference) and its target, if any."""
    if bound not in BOUNDS:
        raise ValueError(f"bound of {name!r} must be one of {sorted(BOUNDS)}, got {bound!r}")
    path = os.environ.get(RESULTS_FILE)
    if path:
        with open(path, "a", encoding="utf-8") as results:
            results.write(json.dumps({"name": name, "ratio": ratio, "target": target, "bound": bound}) + "\n")


def load(path):
    """The ratios recorded in `path`, in recording order."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as results:
        return [json.loads(line) for line in results if line.strip()]


def verdict(row):
    """'met', 'NOT met', or 'reported' for a ratio without a target."""
    if row["target"] is None:
        return "reported"
    return "met" if BOUNDS[row["bound"]](row["ratio"], row["target"]) else "NOT met"


def table(rows):
    """The summary table as text: ratio, measured value, target, verdict."""
    header = ("ratio (ours / reference; below 1: ours is faster)", "measured", "target", "result")
    lines = [(row["name"], f"{row['ratio']:.3f}",
              "no target" if row["target"] is None else f"{row['bound']} {row['target']:g}", verdict(row))
             for row in rows]
    widths = [max(len(line[i]) for line in [header] + lines) for i in range(len(header))]
    formatted = [f"{name:<{widths[0]}}  {measured:>{widths[1]}}  {target:<{widths[2]}}  {result}".rstrip()
                 for name, measured, target, result in [header] + lines]
    return "\n".join([formatted[0], "-" * len(formatted[0])] + formatted[1:])
