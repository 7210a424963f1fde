"""The whole life cycle on the two-spirals benchmark: grow, clean, count, save, load.

Two interleaved spirals of 97 points each, three turns, labels 0 and 1, are
to be told apart by a small MLP (Linear(2, H), tanh, Linear(H, 1)) whose
hidden layer is wrapped in a neuron module. The network first learns in n
mode until it stops improving; then p phases (candidate dendrites learn to
covary with the hidden neurons' error, ended by the patience test) alternate
with n phases (the neurons learn to use the installed dendrites), all driven
by one ordinary training loop through an optimizer set up by
setup_optimizer_xt. The trained network is then cleaned into its runnable
form, counted, saved, loaded into a fresh network of the structure read from
the checkpoint and checked against the trained one. For comparison the same
plain network, and a plain network widened to the runnable form's
parameter count, are trained as long. Held-out points are a four times
denser sampling of the same spirals.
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
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402
from torch import nn  # noqa: E402

from lumora import globals_lumora as GLM  # noqa: E402
from lumora import rebuild  # noqa: E402
from lumora import utils_lumora as ULM  # noqa: E402
from lumoraxt import net_tools  # noqa: E402

BATCH_SIZE = 24
LEARNING_RATE = 0.02
PROGRESS_EVERY = 100  # epochs between the plain networks' progress lines
DROP, RECOVERED = 0.08, 0.02  # the falls of accuracy the figure marks (n_phase_drops)
REGION_COLOURS = {0: "#c6dbef", 1: "#fdd0a2"}  # decision regions by class
POINT_COLOURS = {0: "#2166ac", 1: "#b2182b"}  # training points by class
# The accuracy curves have colours of their own, apart from the classes'.
TRAIN_COLOUR, HELD_OUT_COLOUR, FALL_COLOUR, P_PHASE_COLOUR = "#1b7837", "black", "#e7298a", "#fee391"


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


def evaluate(model, train, held_out):
    """The training loss and the training and held-out accuracies."""
    with torch.no_grad():
        loss = nn.functional.binary_cross_entropy_with_logits(model(train[0]), train[1]).item()
    return loss, accuracy(model, *train), accuracy(model, *held_out)


def progress_line(start, epoch, what, loss, train_acc, held_out_acc):
    return (f"[{time.time() - start:5.1f}s] epoch {epoch:4d}  {what}  loss {loss:.4f}  "
            f"train acc {train_acc:.3f}  held-out acc {held_out_acc:.3f}")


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
        loss, train_acc, held_out_acc = evaluate(self.model, self.train, self.held_out)
        self.history["train"].append(train_acc)
        self.history["held_out"].append(held_out_acc)
        line = progress_line(self.start, len(self.history["train"]),
                             f"mode {mode}  dendrites {self.dendrites:2d}", loss, train_acc, held_out_acc)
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


def train_plain(model, label, epochs, train, held_out, generator, start):
    """`epochs` epochs of the same training loop without dendrites, with a
    progress line every PROGRESS_EVERY epochs. Returns the model and its
    held-out accuracy at each progress line, as (epoch, accuracy) pairs."""
    optimizer = torch.optim.Adam(model.parameters(), lr=LEARNING_RATE, foreach=True)
    progress = []
    for epoch in range(1, epochs + 1):
        train_epoch(model, optimizer, train, generator)
        if epoch % PROGRESS_EVERY == 0 or epoch == epochs:
            loss, train_acc, held_out_acc = evaluate(model, train, held_out)
            print(progress_line(start, epoch, label, loss, train_acc, held_out_acc), flush=True)
            progress.append((epoch, held_out_acc))
    return model, progress


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    # Measured over many seeds: with 12 hidden neurons or 4 candidates per p
    # phase the grown network missed 0.95 held-out accuracy on more seeds.
    parser.add_argument("--hidden", type=int, default=16, help="hidden neurons H")
    parser.add_argument("--candidates", type=int, default=8, help="candidate dendrites per p phase")
    parser.add_argument("--patience", type=int, default=5,
                        help="p epochs without improvement that end a p phase")
    parser.add_argument("--max-dendrites", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--plot", default="out/two_spirals.png")
    args = parser.parse_args()

    # Every tensor here is tiny (batches of 24 points, 16 hidden
    # neurons): more threads do not shorten the run on an idle machine,
    # lengthen it on one whose cores are all busy, where each split
    # operation waits for its threads to get a core, and take several times
    # the processor time.
    torch.set_num_threads(1)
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
    counts = rebuild.dendrite_counts(f"{folder}/two_spirals_lmr.pt")
    loaded = rebuild.load_grown(mlp(args.hidden), folder, "two_spirals_lmr")
    difference = (loaded(held_out[0]) - trained_outputs).abs().max().item()

    print(f"\n{epochs} epochs, {grower.dendrites} dendrites per hidden neuron, {time.time() - grower.start:.1f}s")
    print(f"parameters counted by xt_count_params: training network {training_count}, runnable form {cleaned_count}")
    print(f"saved to {folder}/two_spirals_lmr.pt; dendrites per wrapped layer read back from it: {counts}; "
          f"largest difference between the loaded and the trained network's outputs on the held-out "
          f"points: {difference:.3g}")

    wide_hidden = round((cleaned_count - 1) / 4)  # 2-W-1 has 4 W + 1 parameters
    plain_label, wide_label = f"plain 2-{args.hidden}-1", f"plain 2-{wide_hidden}-1 (equal size)"
    print(f"\nthe plain networks, {epochs} epochs each of the same training")
    plain, plain_progress = train_plain(plain, plain_label, epochs, train, held_out, generator, grower.start)
    wide, wide_progress = train_plain(mlp(wide_hidden), wide_label, epochs, train, held_out, generator,
                                      grower.start)
    results = [(plain_label, plain, sum(p.numel() for p in plain.parameters())),
               (wide_label, wide, sum(p.numel() for p in wide.parameters())),
               (f"2-{args.hidden}-1 with {grower.dendrites} dendrites", loaded, cleaned_count)]
    results = [(label, net, count, accuracy(net, *held_out)) for label, net, count in results]
    print(f"\nheld-out accuracy after {epochs} epochs of the same training:")
    for label, _, count, held_out_acc in results:
        print(f"  {label:<34} {count:5d} parameters  {held_out_acc:.3f}")
    print(f"targets: with dendrites at least 0.95: {'met' if results[2][3] >= 0.95 else 'NOT met'}; "
          f"plain below 0.80: {'met' if results[0][3] < 0.80 else 'NOT met'}")
    title = (f"Two spirals: a 2-{args.hidden}-1 MLP growing dendrites, and plain MLPs trained "
             f"as long (seed {args.seed})")
    plot(grower.history, {plain_label: plain_progress, wide_label: wide_progress}, results, train, held_out,
         title, args.plot)
    print(f"plot written to {args.plot}")


def n_phase_drops(history):
    """The epochs (1-based) at the bottom of each fall of the held-out
    accuracy in an n phase to more than DROP below the phase's best so far;
    a fall lasts until the accuracy is back within RECOVERED of that best."""
    accuracies = history["held_out"]
    bounds = [0] + [e for phase in history["p_phases"] for e in phase] + [len(accuracies)]
    drops = []
    for first, last in zip(bounds[0::2], bounds[1::2]):
        best, lowest = 0.0, None
        for e in range(first, last):
            if lowest is None:
                lowest = e if accuracies[e] < best - DROP else None
                best = max(best, accuracies[e])
            elif accuracies[e] < accuracies[lowest]:
                lowest = e
            elif accuracies[e] >= best - RECOVERED:
                drops.append(lowest + 1)
                lowest, best = None, max(best, accuracies[e])
        if lowest is not None:
            drops.append(lowest + 1)
    return drops


def plot(history, plain_progress, results, train, held_out, title, path):
    """Accuracy per epoch with the p phases shaded, each installed dendrite
    marked, the n-phase drops pointed out and the plain networks' held-out
    accuracy (`plain_progress`: label -> (epoch, accuracy) pairs) beside it;
    below, each network's decision regions with the training points, its
    misclassified held-out points and its held-out accuracy."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    figure = plt.figure(figsize=(13, 10.5))
    figure.suptitle(title, fontsize=13)
    layout = figure.add_gridspec(2, len(results), height_ratios=[1, 1.25])
    curve = figure.add_subplot(layout[0, :])
    epochs = range(1, len(history["train"]) + 1)
    for first, last in history["p_phases"]:
        curve.axvspan(first + 0.5, last + 0.5, color=P_PHASE_COLOUR, alpha=0.6, linewidth=0)
    for k, epoch in enumerate(history["installs"], 1):
        curve.axvline(epoch + 0.5, color="grey", linewidth=0.6)
        curve.annotate(str(k), (epoch + 0.5, 1.025), fontsize=10, fontweight="bold", ha="center", va="bottom")
    for (label, progress), style in zip(plain_progress.items(), ["-", "--"]):
        curve.plot(*zip(*progress), style, color="grey", linewidth=0.8, marker=".", markersize=4,
                   label=f"{label}: held-out accuracy")
    curve.plot(epochs, history["held_out"], color=HELD_OUT_COLOUR, linewidth=1.2,
               label="with dendrites: held-out accuracy")
    curve.plot(epochs, history["train"], "--", color=TRAIN_COLOUR, linewidth=0.8,
               label="with dendrites: training accuracy")
    drops = n_phase_drops(history)
    curve.plot(drops, [history["held_out"][e - 1] - 0.02 for e in drops], "^", color=FALL_COLOUR,
               markersize=6, label=f"n phase: held-out accuracy fell more than {DROP} below the phase's best")
    handles, labels = curve.get_legend_handles_labels()
    handles += [Patch(color=P_PHASE_COLOUR, alpha=0.6), Line2D([], [], color="grey", linewidth=0.6)]
    labels += ["p phase: network frozen, candidates train", "dendrite k installed"]
    # Above the panel, where it hides no curve.
    curve.legend(handles, labels, loc="lower left", bbox_to_anchor=(0, 1.01, 1, 0.1), mode="expand",
                 ncol=3, fontsize=8, frameon=False)
    curve.set_xlabel("epoch")
    curve.set_ylabel("accuracy")
    curve.set_xlim(0, len(history["train"]) + 1)
    plain = [accuracy for progress in plain_progress.values() for _, accuracy in progress]
    lowest = min(history["held_out"] + history["train"] + plain)
    curve.set_ylim(min(0.4, lowest - 0.05), 1.09)  # room above the curves for the dendrite numbers
    grid = torch.linspace(-7, 7, 281)
    points = torch.cartesian_prod(grid, grid)
    x, y = train
    for column, (label, net, count, held_out_acc) in enumerate(results):
        axis = figure.add_subplot(layout[1, column])
        with torch.no_grad():
            regions = (net(points) > 0).float().view(len(grid), len(grid)).T
            wrong = ((net(held_out[0]) > 0).float() != held_out[1])[:, 0]
        axis.contourf(grid, grid, regions, levels=[-0.5, 0.5, 1.5], colors=[REGION_COLOURS[0], REGION_COLOURS[1]])
        for label_value in (0, 1):
            chosen = y[:, 0] == label_value
            axis.scatter(x[chosen, 0], x[chosen, 1], color=POINT_COLOURS[label_value], s=8)
        axis.scatter(held_out[0][wrong, 0], held_out[0][wrong, 1], marker="x", color="black", s=12, linewidths=0.8)
        axis.set_title(f"{label}\n{count} parameters, held-out accuracy {held_out_acc:.3f}", fontsize=10)
        axis.set_xlabel("x1")
        axis.set_ylabel("x2")
        axis.set_aspect("equal")
    key = [Patch(color=REGION_COLOURS[0], label="region classified as spiral 0"),
           Patch(color=REGION_COLOURS[1], label="region classified as spiral 1"),
           Line2D([], [], marker="o", linestyle="", color=POINT_COLOURS[0], label="training point, spiral 0"),
           Line2D([], [], marker="o", linestyle="", color=POINT_COLOURS[1], label="training point, spiral 1"),
           Line2D([], [], marker="x", linestyle="", color="black", label="held-out point misclassified")]
    figure.legend(handles=key, loc="lower center", ncol=5, fontsize=9, frameon=False)
    figure.tight_layout(rect=(0, 0.04, 1, 1))
    figure.savefig(path, dpi=100)


if __name__ == "__main__":
    main()
