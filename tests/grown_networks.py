"""Stand-in networks whose neuron modules carry installed dendrites with
non-zero random cascade weights, for the conversion and restoring tests and
the benchmark. Processors here are importable, so networks holding them pickle."""
import torch
from torch import nn

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM
from lumora import utils_lumora as ULM


class HalvingProcessor(MLM.ModuleProcessor):
    """Dendrite processor: halves the inputs, squashes the output."""

    def pre_d(self, x):
        return (x * 0.5,), {}

    def post_d(self, out):
        return torch.tanh(out)


class NeuronProcessor(MLM.ModuleProcessor):
    """Neuron processor: scales the wrapped layer's output, shifts the result."""

    def post_n1(self, out):
        return out * 2

    def post_n2(self, out):
        return out - 1


class ConvNet(nn.Module):
    """Two convolutions reached as members, not as container children."""

    def __init__(self, channels=(2, 4, 3)):
        super().__init__()
        self.conv1 = nn.Conv2d(channels[0], channels[1], 3, padding=1)
        self.act = nn.ReLU()
        self.conv2 = nn.Conv2d(channels[1], channels[2], 3)

    def forward(self, x):
        return self.conv2(self.act(self.conv1(x)))


class StandardisedConv2d(nn.Conv2d):
    """A weight-standardised convolution: a subclass with a forward of its own."""

    def forward(self, x):
        weight = self.weight - self.weight.mean(dim=(1, 2, 3), keepdim=True)
        return nn.functional.conv2d(x, weight, self.bias, self.stride, self.padding)


class Holder(nn.Module):
    """A module holding the given members, and one whose read raises."""

    def __init__(self, **members):
        super().__init__()
        for name, value in members.items():
            setattr(self, name, value)

    @property
    def broken(self):
        raise RuntimeError("not readable")


def grow(neuron, count):
    """Installs `count` dendrites on `neuron`, each a freshly initialised copy of
    its layer, with random cascade weights from the earlier dendrites and into
    the neuron."""
    dm = neuron.dendrite_module
    for _ in range(count):
        for candidate in dm.best_candidate_module:
            MLM._reset_parameters(candidate)
        dtype = dm.dendrites_to_dendrites[0].dtype
        for m in range(len(dm.best_dendrites_to_candidates_saved)):
            dm.best_dendrites_to_candidates_saved[m] = torch.randn(dm.num_dendrites, neuron.out_channels,
                                                                   dtype=dtype)
        neuron.install_best_dendrite()
        with torch.no_grad():
            neuron.dendrites_to_top[-1].normal_()


def grown(kind, processors=False, dendrites=2):
    """A stand-in network of `kind` ("linear" or "conv") with `dendrites`
    installed dendrites per neuron module, and an input for it. With
    processors, every dendrite and every neuron gets one."""
    GLM.pc.set_global_candidates(2)
    if kind == "linear":
        net = ULM.lumorize_model(nn.Sequential(nn.Linear(3, 5), nn.ReLU(), nn.Linear(5, 2)), ["0", "2"])
        x = torch.randn(4, 3)
    else:
        net = ULM.lumorize_model(ConvNet(), ["conv1", "conv2"])
        x = torch.randn(2, 2, 6, 6)
    for neuron in GLM.lmr_tracker.neuron_module_vector:
        if processors:
            neuron.dendrite_module.candidate_processors = [HalvingProcessor() for _ in range(2)]
            neuron.processor = NeuronProcessor()
        grow(neuron, dendrites)
    return net, x.to(torch.get_default_dtype())
