"""Saving and loading a state dictionary of about 200 MB: the add-on's
safetensors codec against torch.save / torch.load of the same dictionary.

Both write to and read from files in the system's temporary folder. The two
take turns for several rounds and the median time of each operation is
reported, with the ratios ours / torch (below 1 means the codec is faster).
Target: each at most 1.

- The codec's save is durable: it writes a temporary file, flushes it to disk
  (fsync), renames it over the target and flushes the folder. torch.save
  flushes nothing, so the tracked reference is torch.save followed by a flush
  of the file and of the folder; the ratio against torch.save alone is
  reported too.
- Before every timed save the previous file is removed and the page cache
  written back (untimed), so no save waits for the write-back of an earlier
  one.
- Loads read files that are in the page cache.
- Freshly mapped memory costs a page fault per page, which here can outweigh
  the copying many times over and makes timings bimodal; freed memory is
  therefore kept in the heap (mallopt), for both alike, as in bench_batch.py.

    PYTHONPATH=python /usr/bin/python3 bench/bench_checkpoint.py
"""
import os
import statistics
import tempfile
import time

import torch

from bench_batch import keep_freed_memory
from lumoraxt.net_tools import safetensors_codec as codec
from results import record

ROUNDS = 15


def state_dict():
    """Twelve 2048 x 2048 layers with biases, some half-precision and integer
    buffers: about 200 MB of float32 in all."""
    torch.manual_seed(0)
    tensors = {}
    for i in range(12):
        tensors[f"layers.{i}.weight"] = torch.randn(2048, 2048)
        tensors[f"layers.{i}.bias"] = torch.randn(2048)
        tensors[f"layers.{i}.scale"] = torch.randn(2048).half()
        tensors[f"layers.{i}.num_batches_tracked"] = torch.tensor(i)
    return tensors


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def flushed(save, path):
    """`save()`, then the file at `path` and its folder flushed to disk."""
    save()
    for name, flags in ((path, os.O_RDONLY), (os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)):
        fd = os.open(name, flags)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def timed_save(action, path):
    if os.path.exists(path):
        os.remove(path)
    os.sync()
    return timed(action)


def main():
    keep_freed_memory()
    tensors = state_dict()
    megabytes = sum(t.numel() * t.element_size() for t in tensors.values()) / 1e6
    times = {key: [] for key in ("ours save", "torch save", "torch unflushed save", "ours load", "torch load")}
    with tempfile.TemporaryDirectory() as folder:
        ours, theirs = os.path.join(folder, "state.safetensors"), os.path.join(folder, "state.pt")
        operations = {
            "ours save": lambda: timed_save(lambda: codec.save_file(tensors, ours), ours),
            "torch save": lambda: timed_save(lambda: flushed(lambda: torch.save(tensors, theirs), theirs), theirs),
            "torch unflushed save": lambda: timed_save(lambda: torch.save(tensors, theirs), theirs),
            "ours load": lambda: timed(lambda: codec.load_file(ours)),
            "torch load": lambda: timed(lambda: torch.load(theirs)),
        }
        for round_ in range(ROUNDS + 1):  # the first round warms up
            # Saves, then loads of the written files; who goes first alternates.
            order = ["ours", "torch"] if round_ % 2 else ["torch", "ours"]
            saves = [f"{who} save" for who in order] + ["torch unflushed save"]
            for key in saves + [f"{who} load" for who in order]:
                if key.endswith("load"):
                    os.sync()
                elapsed = operations[key]()
                if round_:
                    times[key].append(elapsed)
        loaded = codec.load_file(ours)
        assert all(torch.equal(loaded[name], tensor) for name, tensor in tensors.items())
    median = {key: statistics.median(values) for key, values in times.items()}
    print(f"state dictionary of {megabytes:.0f} MB, median of {ROUNDS} rounds, "
          f"{torch.get_num_threads()} intra-op threads")
    comparisons = [
        ("save", "torch save", "torch.save + fsync", 1.0),
        ("save", "torch unflushed save", "torch.save without fsync", None),
        ("load", "torch load", "torch.load", 1.0),
    ]
    for operation, reference, shown, target in comparisons:
        ours_time, torch_time = median[f"ours {operation}"], median[reference]
        print(f"{operation}: codec {ours_time * 1e3:7.1f} ms  {shown} {torch_time * 1e3:7.1f} ms  "
              f"ours/torch {ours_time / torch_time:5.2f}")
        record(f"checkpoint {operation}: codec / {shown}", ours_time / torch_time, target)


if __name__ == "__main__":
    main()
