"""Host utilities: wrapping a user's network and choosing what an optimizer trains."""
import torch

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM


def lumorize_model(model, module_names):
    """Wraps the named submodules of ``model`` in neuron modules, in place.

    Every parameter of the network starts with the role "neuron"; the neuron
    modules are registered with the tracker in the order given. Returns the model.
    """
    from lumoraxt import dendrite_ops

    dendrite_ops.set_neuron_parameters(model)
    for name in module_names:
        parent_name, _, child = name.rpartition(".")
        parent = model.get_submodule(parent_name)
        neuron_module = MLM.LMRNeuronModule(getattr(parent, child), name)
        setattr(parent, child, neuron_module)
        GLM.lmr_tracker.neuron_module_vector.append(neuron_module)
    return model


def parameters_for_mode(model, mode):
    """The parameters an optimizer trains in ``mode``: neurons (and installed
    dendrites, when ``dendrite_update_mode`` is on) in n mode, candidates in p mode."""
    if mode == "p":
        roles = {"candidate"}
    else:
        roles = {"neuron", "dendrite"} if GLM.pc.get_dendrite_update_mode() else {"neuron"}
    return [p for p in model.parameters() if getattr(p, "parameter_type", None) in roles]


def string_to_tensor(text):
    """The character codes of ``text`` as a tensor of 64-bit integers."""
    return torch.tensor([ord(character) for character in text], dtype=torch.long)
