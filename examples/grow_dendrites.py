"""Grows dendrites on a single linear neuron that cannot fit its target alone.

The task: y = sin(2 x1) + 0.5 cos(2 x2) on x in [-2, 2]^2. A wrapped
Linear(2, 1) learns in n mode; in p mode a pool of candidate dendrites learns
to covary with its remaining error; the best candidate is then installed and
the neuron learns again with it. The training loop is the ordinary one
(zero_grad, backward, step): the optimizer hooks of the training monitor do
the candidate work, and a p phase ends when the candidates stop improving.
Prints one line per epoch and writes a plot.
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


def train_epoch(model, data, generator, batch_size):
    """One epoch of an ordinary training loop. The optimizer's hooks do the
    candidate work: zero_grad() trims stale stacked batches and, in p mode,
    step() turns the stacked batches into candidate gradients first."""
    tracker = GLM.lmr_tracker
    tracker.start_epoch()
    model.train()
    for xb, yb in batches(*data, batch_size, generator):
        optimizer = tracker.optimizer
        optimizer.zero_grad()
        torch.nn.functional.mse_loss(model(xb), yb).backward()
        optimizer.step()
    model.eval()


def candidate_scores():
    dendrite_module = GLM.lmr_tracker.neuron_module_vector[0].dendrite_module
    return [values.best_score.mean().item() for values in dendrite_module.dendrite_values]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dendrites", type=int, default=4)
    parser.add_argument("--candidates", type=int, default=4)
    parser.add_argument("--n-epochs", type=int, default=30)
    parser.add_argument("--patience", type=int, default=3,
                        help="p epochs without improvement that end a p phase")
    parser.add_argument("--plot", default="out/grow_dendrites.png")
    args = parser.parse_args()

    torch.manual_seed(0)
    generator = torch.Generator().manual_seed(0)
    train, held_out = make_data(2000, generator), make_data(1000, generator)
    batch_size, lr = 64, 0.02
    GLM.pc.set_global_candidates(args.candidates)
    GLM.pc.set_p_epochs_to_switch(args.patience)
    GLM.pc.set_initial_correlation_batches(16)  # half an epoch of equal-weight averaging

    model = torch.nn.Sequential(torch.nn.Linear(2, 1))
    plain = torch.nn.Sequential(torch.nn.Linear(2, 1))
    ULM.lumorize_model(model, ["0"])
    tracker = GLM.lmr_tracker
    tracker.setup_optimizer(model, torch.optim.Adam, lr=lr)
    history = {"train": [], "held_out": [], "score": [], "p_epochs": [], "switches": []}
    start = time.time()

    def run_epoch(label):
        mode = tracker.member_vars["mode"]
        train_epoch(model, train, generator, batch_size)
        train_loss, held_out_loss = mse(model, *train), mse(model, *held_out)
        line = (f"[{time.time() - start:6.1f}s] {label} epoch {tracker.member_vars['num_epochs_run'] + 1:3d} "
                f"mode {mode}  train {train_loss:.5f}  held-out {held_out_loss:.5f}")
        score = None
        if mode == "p":
            history["p_epochs"].append(len(history["train"]))
        # The tracker judges a p epoch; at the end of the p phase it installs
        # the best candidates and switches back to n mode.
        switched = tracker.end_epoch(validation_score=held_out_loss)
        if mode == "p":
            scores = candidate_scores()
            score = max(scores)
            line += "  best scores " + " ".join(f"{s:.4f}" for s in scores)
        history["train"].append(train_loss)
        history["held_out"].append(held_out_loss)
        history["score"].append(score)
        print(line, flush=True)
        if switched:
            history["switches"].append(len(history["train"]))
            print(f"p phase over after {len(history['train']) - history['switches'][-2]} epochs: "
                  f"installed dendrite {tracker.neuron_module_vector[0].dendrite_module.num_dendrites}",
                  flush=True)

    for _ in range(args.n_epochs):
        run_epoch("neuron")
    for dendrite in range(1, args.dendrites + 1):
        tracker.set_mode("p")
        history["switches"].append(len(history["train"]))
        while tracker.member_vars["mode"] == "p":
            run_epoch(f"candidates {dendrite}/{args.dendrites}")
        for _ in range(args.n_epochs):
            run_epoch(f"neuron+{dendrite}")

    plain_optimizer = torch.optim.Adam(plain.parameters(), lr=lr)
    total_epochs = len(history["train"])
    for _ in range(total_epochs):
        for xb, yb in batches(*train, batch_size, generator):
            plain_optimizer.zero_grad()
            torch.nn.functional.mse_loss(plain(xb), yb).backward()
            plain_optimizer.step()

    plot(history, tracker.member_vars["best_scores"], args.plot)
    plain_loss, grown_loss = mse(plain, *held_out), mse(model, *held_out)
    print(f"plot written to {args.plot}")
    print(f"held-out loss of the plain network ({total_epochs} epochs): {plain_loss:.5f}")
    print(f"held-out loss of the network with {args.dendrites} dendrites: {grown_loss:.5f}"
          f"  ({grown_loss / plain_loss:.2%} of plain)")


def plot(history, best_scores, path):
    """Losses above; below, the best candidate's score per p epoch and the
    tracker's best-score history of each wrapped layer."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    figure, (losses, scores) = plt.subplots(2, 1, figsize=(8, 7), sharex=True)
    losses.semilogy(history["train"], label="train")
    losses.semilogy(history["held_out"], label="held-out")
    losses.set_ylabel("mean squared error")
    losses.legend()
    epochs = history["p_epochs"]
    scores.plot(epochs, [history["score"][e] for e in epochs], "o", markersize=3,
                label="best candidate score (covariance)")
    for layer, layer_scores in enumerate(best_scores):
        scores.plot(epochs, layer_scores, "x", markersize=4,
                    label=f"layer {layer} best score history (correlation)")
    scores.set_ylabel("score")
    scores.set_xlabel("epoch")
    scores.legend()
    for axis in (losses, scores):
        for switch in history["switches"]:
            axis.axvline(switch, color="grey", linewidth=0.5)
    figure.tight_layout()
    figure.savefig(path)


if __name__ == "__main__":
    main()
