"""Rebuilding a grown network in a fresh process: the stand-in's recipe.

A fresh process has the plain network's code but not the dendrites that
training gave it. ``load_grown`` reads from a checkpoint of the runnable form
how many dendrites each wrapped layer had, builds a network of that
structure and loads the checkpoint into it. ``dendrites_per_layer`` and
``install_dendrites`` do the same for a training run resumed from its state
dictionary. A real host library loads with calls of its own.
"""
import os

from lumora import modules_lumora as MLM
from lumoraxt import dendrite_ops, net_tools


def dendrite_counts(path):
    """Dendrites per wrapped layer of a saved network, by the layer's name,
    read from the tensor names of its safetensors checkpoint: each wrapped
    layer became a cascade module whose `layer_array` holds its dendrite
    layers and then the layer itself, so the highest index there is the
    number of dendrites."""
    with net_tools.safe_open(path, "pt") as checkpoint:
        names = list(checkpoint.keys())
    counts = {}
    for name in names:
        layer, found, rest = name.partition(".layer_array.")
        if found:
            counts[layer] = max(counts.get(layer, 0), int(rest.split(".")[0]))
    return counts


def dendrites_per_layer(model):
    """Dendrites per wrapped layer of a training network, by the layer's name
    in `model.named_modules()`."""
    return {name: module.dendrite_module.num_dendrites for name, module in model.named_modules()
            if isinstance(module, MLM.LMRNeuronModule)}


def install_dendrites(model, counts):
    """Gives each wrapped layer named in `counts` that many more dendrites, as
    its p phases did: fresh candidates, then the best installed, then the
    switch back to n mode, which leaves trainable only what n mode trains.
    Their values are fresh ones, for a state dictionary or a checkpoint to
    overwrite. Returns the model."""
    for name, dendrites in counts.items():
        neuron = model.get_submodule(name)
        for _ in range(dendrites):
            neuron.dendrite_module.start_p_phase()
            neuron.install_best_dendrite()
        dendrite_ops.set_module_n_xt(neuron)
    return model


def structure_like(net, counts):
    """`net`, a fresh plain network, with each layer named in `counts` wrapped
    and given that many dendrites, cleaned into the runnable form that
    load_net fills. The dendrites are fresh copies of the layer, for the
    checkpoint to overwrite."""
    for name, dendrites in counts.items():
        parent_name, _, child = name.rpartition(".")
        parent = net.get_submodule(parent_name)
        neuron = MLM.LMRNeuronModule(getattr(parent, child), name)
        for _ in range(dendrites):
            neuron.install_best_dendrite()
        setattr(parent, child, neuron)
    return net_tools.clean_net(net)


def load_grown(net, folder, name):
    """The network saved as `folder`/`name`.pt by xt_save_net (a safetensors
    checkpoint, the default form), loaded into `net`, a fresh plain network
    of the one that was wrapped, given the structure the checkpoint holds.
    Returns the runnable network."""
    path = os.path.join(folder, name + ".pt")
    try:
        counts = dendrite_counts(path)
    except OSError:
        return net_tools.load_net(net, folder, name)  # whose error says what the folder holds
    except ValueError as error:
        raise ValueError(f"{path!r} is not a safetensors checkpoint ({error}). A checkpoint saved with "
                         "using_safe_tensors off is the whole network pickled and needs no rebuilding: "
                         "torch.load of the file returns it (load only files you trust)") from error
    return net_tools.load_net(structure_like(net, counts), folder, name)
