"""The whole life cycle on the two-spirals benchmark: grow, clean, count, save, load.

Two interleaved spirals of 97 points each, three turns, labels 0 and 1, are
to be told apart by a small MLP (Linear(2, H), tanh, Linear(H, 1)) whose
hidden layer is wrapped in a neuron module. The network first learns in n
mode until it stops improving; then p phases (candidate dendrites learn to
covary with the hidden neurons' error, ended by the patience test) alternate
with n phases (the neurons learn to use the installed dendrites), all driven
by one ordinary training loop through an optimizer set up by
setup_optimizer_xt. The trained network is then cleaned into its runnable
form, counted, saved, loaded into a fresh network of the same structure and
checked against the trained one. For comparison the same plain network, and a
plain network widened to the cleaned network's parameter count, are trained
as long. Held-out points are a four times denser sampling of the same spirals.
"""
import argparse
import copy
import math
import os
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import torch  # noqa: E402
from torch import nn  # noqa: E402

from lumora import globals_lumora as GLM  # noqa: E402
from lumora import modules_lumora as MLM  # noqa: E402
from lumora import utils_lumora as ULM  # noqa: E402
from lumoraxt import net_tools  # noqa: E402

BATCH_SIZE = 24
LEARNING_RATE = 0.02


def spiral_points(steps):
    """Both spirals at the given values of the benchmark's index i (0 to 96):
    angle i pi / 16, radius 6.5 (104 - i) / 104; spiral 1 is (r sin a, r cos a),
    spiral 0 its point reflection."""
    i = torch.as_tensor(steps, dtype=torch.float64)
    angle, radius = i * math.pi / 16, 6.5 * (104 - i) / 104
    one = torch.stack([radius * torch.sin(angle), radius * torch.cos(angle)], 1)
    x = torch.cat([one, -one]).float()
    y = torch.cat([torch.ones(len(i)), torch.zeros(len(i))]).unsqueeze(1)
    return x, y


def two_spirals():
    """The 194 training points (i = 0, 1, ..., 96) and 576 held-out points
    (i at the quarter steps between them)."""
    train = spiral_points(range(97))
    held_out = spiral_points([k / 4 for k in range(1, 385) if k % 4])
    return train, held_out


def mlp(hidden):
    return nn.Sequential(nn.Linear(2, hidden), nn.Tanh(), nn.Linear(hidden, 1))


def accuracy(model, x, y):
    with torch.no_grad():
        return ((model(x) > 0).float() == y).float().mean().item()


def train_epoch(model, optimizer, data, generator):
    """One epoch of an ordinary training loop. With lumoraxt the optimizer's
    own zero_grad() and step() also drive the candidate training."""
    x, y = data
    model.train()
    for index in torch.randperm(len(x), generator=generator).split(BATCH_SIZE):
        optimizer.zero_grad()
        nn.functional.binary_cross_entropy_with_logits(model(x[index]), y[index]).backward()
        optimizer.step()
    model.eval()


class Grower:
    """Trains a lumorized network phase by phase and keeps its history."""

    def __init__(self, model, train, held_out, generator):
        self.model, self.train, self.held_out, self.generator = model, train, held_out, generator
        self.tracker = GLM.lmr_tracker
        self.tracker.setup_optimizer(model, torch.optim.Adam, lr=LEARNING_RATE, foreach=True)
        self.history = {"train": [], "held_out": [], "p_phases": [], "installs": []}
        self.start = time.time()

    @property
    def dendrites(self):
        return self.tracker.neuron_module_vector[0].dendrite_module.num_dendrites

    def epoch(self):
        """One epoch in the current mode; returns the training loss. In p mode
        the tracker's epoch end judges the candidates and, once they stop
        improving, installs the best and switches back to n mode."""
        mode = self.tracker.member_vars["mode"]
        self.tracker.start_epoch()
        train_epoch(self.model, self.tracker.optimizer, self.train, self.generator)
        with torch.no_grad():
            loss = nn.functional.binary_cross_entropy_with_logits(self.model(self.train[0]), self.train[1]).item()
        train_acc, held_out_acc = accuracy(self.model, *self.train), accuracy(self.model, *self.held_out)
        self.history["train"].append(train_acc)
        self.history["held_out"].append(held_out_acc)
        line = (f"[{time.time() - self.start:5.1f}s] epoch {len(self.history['train']):4d}  mode {mode}  "
                f"dendrites {self.dendrites:2d}  loss {loss:.4f}  train acc {train_acc:.3f}  "
                f"held-out acc {held_out_acc:.3f}")
        if mode == "p":
            line += f"  best candidate score {self.best_candidate_score():.4f}"
        switched = self.tracker.end_epoch(validation_score=held_out_acc)
        print(line, flush=True)
        if switched:
            self.history["installs"].append(len(self.history["train"]))
            print(f"p phase over: installed dendrite {self.dendrites}", flush=True)
        return loss

    def best_candidate_score(self):
        values = self.tracker.neuron_module_vector[0].dendrite_module.dendrite_values
        return max(v.best_score.mean().item() for v in values)

    def n_phase(self, minimum, patience, limit):
        """`minimum` epochs in n mode, then more until the training loss has
        not improved by 1% for `patience` epochs; `limit` epochs in all."""
        for _ in range(minimum):
            self.epoch()
        best, since = math.inf, 0
        for _ in range(limit - minimum):
            loss = self.epoch()
            best, since = (loss, 0) if loss < 0.99 * best else (best, since + 1)
            if since >= patience:
                return

    def p_phase(self):
        """p mode until the patience test ends the phase."""
        first = len(self.history["train"])
        self.tracker.set_mode("p")
        while self.tracker.member_vars["mode"] == "p":
            self.epoch()
        self.history["p_phases"].append((first, len(self.history["train"])))


def train_plain(model, epochs, train, generator):
    optimizer = torch.optim.Adam(model.parameters(), lr=LEARNING_RATE, foreach=True)
    for _ in range(epochs):
        train_epoch(model, optimizer, train, generator)
    return model


def structure_like(hidden, dendrites):
    """A fresh cleaned network of the trained one's structure: the same MLP
    with the hidden layer wrapped and `dendrites` dendrites installed."""
    net = mlp(hidden)
    neuron = MLM.LMRNeuronModule(net[0], "0")
    net[0] = neuron
    for _ in range(dendrites):
        neuron.install_best_dendrite()
    return net_tools.clean_net(net)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hidden", type=int, default=12, help="hidden neurons H")
    parser.add_argument("--candidates", type=int, default=4)
    parser.add_argument("--patience", type=int, default=5,
                        help="p epochs without improvement that end a p phase")
    parser.add_argument("--max-dendrites", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--plot", default="out/two_spirals.png")
    args = parser.parse_args()

    torch.manual_seed(args.seed)
    generator = torch.Generator().manual_seed(args.seed)
    train, held_out = two_spirals()
    pc = GLM.pc
    pc.set_global_candidates(args.candidates)
    pc.set_p_epochs_to_switch(args.patience)
    pc.set_initial_correlation_batches(8)  # below the 9 batches of one epoch
    pc.set_silent(True)  # the per-epoch line below says enough

    model = mlp(args.hidden)
    plain = copy.deepcopy(model)  # the same network, to be trained without dendrites
    ULM.lumorize_model(model, ["0"])
    grower = Grower(model, train, held_out, generator)

    print(f"n mode until the plain 2-{args.hidden}-1 network stops improving")
    grower.n_phase(minimum=0, patience=20, limit=300)
    while grower.dendrites < args.max_dendrites and grower.history["train"][-1] < 1.0:
        grower.p_phase()
        grower.n_phase(minimum=30, patience=25, limit=100)
    epochs = len(grower.history["train"])
    trained_outputs = model(held_out[0]).detach()

    pc.set_count_training_params(True)
    training_count = net_tools.xt_count_params(model)
    pc.set_count_training_params(False)
    folder = os.path.dirname(args.plot) or "."
    net_tools.xt_save_net(model, folder, "two_spirals")
    cleaned = net_tools.clean_net(model)
    cleaned_count = net_tools.xt_count_params(cleaned)
    loaded = net_tools.load_net(structure_like(args.hidden, grower.dendrites), folder, "two_spirals_lmr")
    difference = (loaded(held_out[0]) - trained_outputs).abs().max().item()

    print(f"\n{epochs} epochs, {grower.dendrites} dendrites per hidden neuron, {time.time() - grower.start:.1f}s")
    print(f"parameters counted by xt_count_params: training form {training_count}, cleaned form {cleaned_count}")
    print(f"saved to {folder}/two_spirals_lmr.pt; largest difference between the loaded and the "
          f"trained network's outputs on the held-out points: {difference:.3g}")

    train_plain(plain, epochs, train, generator)
    wide_hidden = round((cleaned_count - 1) / 4)  # 2-W-1 has 4 W + 1 parameters
    wide = train_plain(mlp(wide_hidden), epochs, train, generator)
    results = [(f"plain 2-{args.hidden}-1", plain, sum(p.numel() for p in plain.parameters())),
               (f"plain 2-{wide_hidden}-1 (equal size)", wide, sum(p.numel() for p in wide.parameters())),
               (f"2-{args.hidden}-1 with {grower.dendrites} dendrites", loaded, cleaned_count)]
    print(f"\nheld-out accuracy after {epochs} epochs of the same training:")
    accuracies = []
    for label, net, count in results:
        accuracies.append(accuracy(net, *held_out))
        print(f"  {label:<34} {count:5d} parameters  {accuracies[-1]:.3f}")
    print(f"targets: with dendrites at least 0.95: {'met' if accuracies[2] >= 0.95 else 'NOT met'}; "
          f"plain below 0.80: {'met' if accuracies[0] < 0.80 else 'NOT met'}")
    plot(grower.history, plain, loaded, train, args.plot)
    print(f"plot written to {args.plot}")


def plot(history, plain, grown, train, path):
    """Accuracy per epoch with the p phases shaded and each installed dendrite
    marked; below, the decision regions of the plain and the final network."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    figure = plt.figure(figsize=(10, 9))
    curve = figure.add_subplot(2, 1, 1)
    epochs = range(1, len(history["train"]) + 1)
    curve.plot(epochs, history["train"], label="training accuracy")
    curve.plot(epochs, history["held_out"], label="held-out accuracy")
    for first, last in history["p_phases"]:
        curve.axvspan(first + 0.5, last + 0.5, color="orange", alpha=0.2, linewidth=0)
    for k, epoch in enumerate(history["installs"], 1):
        curve.axvline(epoch + 0.5, color="grey", linewidth=0.6)
        curve.annotate(str(k), (epoch + 0.5, 1.0), fontsize=7, ha="center", va="bottom")
    curve.set_xlabel("epoch (shaded: p phases; lines: dendrite installed)")
    curve.set_ylabel("accuracy")
    curve.set_ylim(0.4, 1.04)
    curve.legend(loc="lower right")
    grid = torch.linspace(-7, 7, 281)
    points = torch.cartesian_prod(grid, grid)
    for column, (title, net) in enumerate([("plain network", plain), ("network with dendrites", grown)], 3):
        axis = figure.add_subplot(2, 2, column)
        with torch.no_grad():
            regions = (net(points) > 0).float().view(len(grid), len(grid)).T
        axis.contourf(grid, grid, regions, levels=[-0.5, 0.5, 1.5], colors=["#c6dbef", "#fdd0a2"])
        x, y = train
        axis.scatter(x[:, 0], x[:, 1], c=y[:, 0], cmap="coolwarm", s=8)
        axis.set_title(title)
        axis.set_aspect("equal")
    figure.tight_layout()
    figure.savefig(path)


if __name__ == "__main__":
    main()
