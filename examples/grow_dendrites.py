"""Grows dendrites on a single linear neuron that cannot fit its target alone.

The task: y = sin(2 x1) + 0.5 cos(2 x2) on x in [-2, 2]^2. A wrapped
Linear(2, 1) learns in n mode; in p mode a pool of candidate dendrites learns
to covary with its remaining error; the best candidate is then installed and
the neuron learns again with it. Prints one line per epoch and writes a plot.
"""
import argparse
import os
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import torch  # noqa: E402

from lumora import globals_lumora as GLM  # noqa: E402
from lumora import utils_lumora as ULM  # noqa: E402


def make_data(n, generator):
    x = torch.rand(n, 2, generator=generator) * 4 - 2
    y = torch.sin(2 * x[:, :1]) + 0.5 * torch.cos(2 * x[:, 1:])
    return x, y


def batches(x, y, size, generator):
    order = torch.randperm(len(x), generator=generator)
    for start in range(0, len(x), size):
        index = order[start:start + size]
        yield x[index], y[index]


def mse(model, x, y):
    with torch.no_grad():
        return torch.nn.functional.mse_loss(model(x), y).item()


def train_epoch(model, optimizer, data, generator, batch_size):
    """One epoch; in p mode the tracker turns the stacked pairs into candidate
    gradients before the optimizer steps."""
    tracker = GLM.lmr_tracker
    model.train()
    for xb, yb in batches(*data, batch_size, generator):
        tracker.apply_xt_zero()
        optimizer.zero_grad()
        torch.nn.functional.mse_loss(model(xb), yb).backward()
        if tracker.member_vars["mode"] == "p":
            tracker.apply_xt_grads()
        optimizer.step()
    model.eval()


def candidate_scores(model):
    dendrite_module = GLM.lmr_tracker.neuron_module_vector[0].dendrite_module
    return [values.best_score.mean().item() for values in dendrite_module.dendrite_values]


def fresh_optimizer(model, mode, lr):
    return torch.optim.Adam(ULM.parameters_for_mode(model, mode), lr=lr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dendrites", type=int, default=4)
    parser.add_argument("--candidates", type=int, default=4)
    parser.add_argument("--n-epochs", type=int, default=30)
    parser.add_argument("--p-epochs", type=int, default=12)
    parser.add_argument("--plot", default="out/grow_dendrites.png")
    args = parser.parse_args()

    torch.manual_seed(0)
    generator = torch.Generator().manual_seed(0)
    train, held_out = make_data(2000, generator), make_data(1000, generator)
    batch_size, lr = 64, 0.02
    GLM.pc.set_global_candidates(args.candidates)

    model = torch.nn.Sequential(torch.nn.Linear(2, 1))
    plain = torch.nn.Sequential(torch.nn.Linear(2, 1))
    ULM.lumorize_model(model, ["0"])
    tracker = GLM.lmr_tracker
    history = {"train": [], "held_out": [], "score": [], "switches": []}
    start = time.time()

    def run_phase(mode, epochs, label):
        if tracker.member_vars["mode"] != mode:
            tracker.set_mode(mode)
            history["switches"].append(len(history["train"]))
        optimizer = fresh_optimizer(model, mode, lr)
        for epoch in range(1, epochs + 1):
            train_epoch(model, optimizer, train, generator, batch_size)
            line = (f"[{time.time() - start:6.1f}s] {label} epoch {epoch:2d}/{epochs} mode {mode}  "
                    f"train {mse(model, *train):.5f}  held-out {mse(model, *held_out):.5f}")
            score = None
            if mode == "p":
                tracker.end_p_epoch()
                scores = candidate_scores(model)
                score = max(scores)
                line += "  best scores " + " ".join(f"{s:.4f}" for s in scores)
            else:
                tracker.member_vars["num_epochs_run"] += 1
            history["train"].append(mse(model, *train))
            history["held_out"].append(mse(model, *held_out))
            history["score"].append(score)
            print(line, flush=True)

    run_phase("n", args.n_epochs, "neuron")
    for dendrite in range(1, args.dendrites + 1):
        run_phase("p", args.p_epochs, f"candidates {dendrite}/{args.dendrites}")
        tracker.install_dendrites()
        print(f"installed dendrite {dendrite}", flush=True)
        run_phase("n", args.n_epochs, f"neuron+{dendrite}")

    plain_optimizer = torch.optim.Adam(plain.parameters(), lr=lr)
    total_epochs = len(history["train"])
    for _ in range(total_epochs):
        for xb, yb in batches(*train, batch_size, generator):
            plain_optimizer.zero_grad()
            torch.nn.functional.mse_loss(plain(xb), yb).backward()
            plain_optimizer.step()

    plot(history, args.plot)
    plain_loss, grown_loss = mse(plain, *held_out), mse(model, *held_out)
    print(f"plot written to {args.plot}")
    print(f"held-out loss of the plain network:         {plain_loss:.5f}")
    print(f"held-out loss of the network with {args.dendrites} dendrites: {grown_loss:.5f}"
          f"  ({grown_loss / plain_loss:.2%} of plain)")


def plot(history, path):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    figure, (losses, scores) = plt.subplots(2, 1, figsize=(8, 7), sharex=True)
    losses.semilogy(history["train"], label="train")
    losses.semilogy(history["held_out"], label="held-out")
    losses.set_ylabel("mean squared error")
    losses.legend()
    epochs = [e for e, s in enumerate(history["score"]) if s is not None]
    scores.plot(epochs, [history["score"][e] for e in epochs], "o", markersize=3)
    scores.set_ylabel("best candidate score")
    scores.set_xlabel("epoch")
    for axis in (losses, scores):
        for switch in history["switches"]:
            axis.axvline(switch, color="grey", linewidth=0.5)
    figure.tight_layout()
    figure.savefig(path)


if __name__ == "__main__":
    main()
