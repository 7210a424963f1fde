"""Runs every benchmark, one process each, then prints one table of every
ratio they track with its target and whether it is met.

A missed target is reported, not a failure; a benchmark that crashes makes
this script exit with status 1 (after the table of what was recorded).

    PYTHONPATH=python /usr/bin/python3 bench/run_all.py
"""
import os
import subprocess
import sys
import tempfile
import time

import results

BENCHMARKS = ["bench_step.py", "bench_batch.py", "bench_monitor.py", "bench_checkpoint.py",
              "bench_restore.py", "bench_net_tools.py", "bench_ranks.py"]


def main():
    folder = os.path.dirname(os.path.abspath(__file__))
    crashed = []
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "ratios.jsonl")
        env = dict(os.environ, **{results.RESULTS_FILE: path})
        for script in BENCHMARKS:
            print(f"== {script}", flush=True)
            start = time.perf_counter()
            status = subprocess.run([sys.executable, os.path.join(folder, script)], env=env).returncode
            print(f"   ({time.perf_counter() - start:.0f} s)", flush=True)
            if status:
                crashed.append(f"{script} exited with status {status}")
        rows = results.load(path)
    print()
    print(results.table(rows))
    missed = sum(results.verdict(row) == "NOT met" for row in rows)
    with_target = sum(row["target"] is not None for row in rows)
    print(f"\ntargets met: {with_target - missed} of {with_target}; "
          f"ratios without a target: {len(rows) - with_target}")
    for line in crashed:
        print(f"FAILED: {line}", file=sys.stderr)
    return 1 if crashed else 0


if __name__ == "__main__":
    sys.exit(main())
