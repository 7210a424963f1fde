"""Cleaning a trained network (`net_tools.clean_net`) and counting its
parameters (`net_tools.xt_count_params`), each against one forward pass of
the same training network, for the small MLP and conv net of
bench_restore.py with three installed dendrites per wrapped layer.

`clean_net` converts the network it is given, so every timed call gets a
fresh host copy made outside the timing. `xt_count_params` copies and cleans
a network itself, so it costs two host copies and both walks. The host copy
(`deep_copy_lmr`) is timed too, since it is most of either. All on one
intra-op thread, taking turns in rounds; medians are reported.

Ratios are ours / forward pass: how many forward passes one call costs.
They are reported without a target.

    PYTHONPATH=python /usr/bin/python3 bench/bench_net_tools.py
"""
import statistics
import time

import torch

from bench_batch import keep_freed_memory
from bench_restore import convnet, grown_and_restored, mlp
from lumora import utils_lumora as ULM
from lumoraxt import net_tools
from results import record

ROUNDS = 9
CALLS = 20


def seconds_per_call(run, prepare=lambda: None):
    """Mean seconds of `run(prepared)` over CALLS calls, each on its own
    `prepare()` made beforehand."""
    prepared = [prepare() for _ in range(CALLS)]
    start = time.perf_counter()
    for item in prepared:
        run(item)
    return (time.perf_counter() - start) / CALLS


def bench(name, make):
    model, _, x = grown_and_restored(make)
    copy = lambda: ULM.deep_copy_lmr(model)  # noqa: E731
    operations = {
        "forward": lambda: seconds_per_call(lambda _: model(x)),
        "host copy": lambda: seconds_per_call(lambda _: copy()),
        "clean_net": lambda: seconds_per_call(net_tools.clean_net, copy),
        "xt_count_params": lambda: seconds_per_call(lambda _: net_tools.xt_count_params(model)),
    }
    times = {key: [] for key in operations}
    with torch.no_grad():
        for round_ in range(ROUNDS + 1):  # the first round warms up
            for key, measure in operations.items():
                seconds = measure()
                if round_:
                    times[key].append(seconds)
    t = {key: statistics.median(values) for key, values in times.items()}
    forward = t["forward"]
    print(f"{name:8s} forward {forward * 1e6:8.1f} us  host copy {t['host copy'] * 1e3:6.2f} ms  "
          f"clean_net {t['clean_net'] * 1e3:6.2f} ms  xt_count_params {t['xt_count_params'] * 1e3:6.2f} ms")
    print(f"{'':8s} clean_net/forward {t['clean_net'] / forward:6.1f}x  "
          f"xt_count_params/forward {t['xt_count_params'] / forward:6.1f}x  "
          f"host copy/forward {t['host copy'] / forward:6.1f}x")
    for tool in ("clean_net", "xt_count_params"):
        record(f"net tools {name}: {tool} / one forward pass", t[tool] / forward)


if __name__ == "__main__":
    keep_freed_memory()
    torch.set_num_threads(1)
    bench("mlp", mlp)
    bench("convnet", convnet)
