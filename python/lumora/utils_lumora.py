"""Host utilities: wrapping a user's network, and copying, saving and
loading networks."""
import copy
import itertools
import json

import torch
from torch.nn.parallel import DistributedDataParallel
from torch.nn.utils.spectral_norm import SpectralNorm
from torch.nn.utils.weight_norm import WeightNorm

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM


def lumorize_model(model, module_names):
    """Wraps the named submodules of ``model`` in neuron modules, in place.

    Every parameter of the network outside neuron modules gets the role
    "neuron", those of layers wrapped before keep theirs; the neuron
    modules are registered with the tracker in the order given. A new training
    run starts: the gradient-descent loss accumulators are reset, and when the
    tracker drives neuron modules of another model, ``GLM.lmr_tracker`` is
    replaced by a new tracker, which drives this model's only. Wrapping more
    layers of a model the tracker already drives adds them to its run.
    Returns the model. Names that cannot be wrapped are refused before
    anything is changed.
    """
    from lumoraxt import dendrite_ops

    if isinstance(module_names, str):
        raise TypeError(f"lumorize_model takes a list of layer names, got the text {module_names!r}: "
                        f"write [{module_names!r}] to wrap the layer of that name")
    module_names = list(module_names)
    _check_layers_to_wrap(model, module_names)
    tracked = {id(neuron_module) for neuron_module in GLM.lmr_tracker.neuron_module_vector}
    if tracked and not any(id(module) in tracked for module in model.modules()):
        GLM.lmr_tracker = GLM.LmrTracker()
    dendrite_ops._gd_epoch_loss_sum, dendrite_ops._gd_epoch_loss_count = 0.0, 0
    dendrite_ops._gd_best_epoch_loss = 0.0
    # Parameters of layers wrapped before keep their roles (candidates,
    # installed dendrites, ignored copies).
    kept = [(parameter, parameter.parameter_type) for module in model.modules()
            if isinstance(module, MLM.LMRNeuronModule) for parameter in module.parameters()]
    dendrite_ops.set_neuron_parameters(model)
    for parameter, role in kept:
        parameter.parameter_type = role
    for name in module_names:
        parent_name, _, child = name.rpartition(".")
        parent = model.get_submodule(parent_name)
        neuron_module = MLM.LMRNeuronModule(getattr(parent, child), name)
        dendrite_ops.set_module_n_xt(neuron_module)  # a wrapped layer starts in n mode
        setattr(parent, child, neuron_module)
        GLM.lmr_tracker.add_neuron_module(neuron_module)
    # The tracker's state as text travels with the network.
    model.tracker_string = str(GLM.lmr_tracker.member_vars)
    GLM.lmr_tracker.add_wrapped_model(model)
    return model


# Where DistributedDataParallel looks for the names of the parameters and
# buffers it leaves alone.
_DDP_IGNORED = "_ddp_params_and_buffers_to_ignore"


def keep_empty_parameters_from_ddp(model):
    """Lists the parameters of the dendrite modules of ``model`` that hold no
    element among those DistributedDataParallel leaves alone. This torch
    cannot broadcast a tensor without elements ("The size of tensor a (4)
    must match the size of tensor b (0)"), and a wrapped layer has such
    parameters: its candidates' cascade weights until a dendrite is
    installed, and the first installed dendrite's weights from the dendrites
    before it. They have nothing to broadcast or average. Entries naming
    other tensors of the model, outside its dendrite modules, are kept;
    entries naming nothing go, and so does the list once it is empty. The
    tracker calls this whenever it changes a wrapped model's parameters."""
    named = list(itertools.chain(model.named_parameters(), model.named_buffers()))
    dendrite_prefixes = tuple(name + "." for name, module in model.named_modules()
                              if isinstance(module, MLM.DendriteModule))
    empty = [name for name, tensor in named if tensor.numel() == 0 and name.startswith(dendrite_prefixes)]
    others = {name for name, _ in named if not name.startswith(dendrite_prefixes)}
    # The reducer names a parameter of the model itself with a leading dot.
    kept = [name for name in getattr(model, _DDP_IGNORED, []) if name.lstrip(".") in others]
    if kept or empty:
        DistributedDataParallel._set_params_and_buffers_to_ignore_for_model(model, kept + empty)
    elif hasattr(model, _DDP_IGNORED):
        delattr(model, _DDP_IGNORED)


def _can_be_wrapped(layer):
    """A neuron module needs the layer's number of neurons."""
    return hasattr(layer, "out_features") or hasattr(layer, "out_channels")


def _wrappable_layers(model, most=20):
    """The names of the layers of ``model`` that can be wrapped, as text for a
    message: those outside neuron modules, ``most`` at most."""
    names, inside = [], []
    for name, module in model.named_modules():
        if any(name.startswith(prefix) for prefix in inside):
            continue
        if isinstance(module, MLM.LMRNeuronModule):
            inside.append(name + "." if name else "")
        elif name and _can_be_wrapped(module):
            names.append(repr(name))
    if not names:
        return "none"
    more = f" and {len(names) - most} more" if len(names) > most else ""
    return ", ".join(names[:most]) + more


# Normalisations of torch.nn.utils that compute a layer's tensor in a forward
# pre-hook from tensors of other names: (how it was made, what to use
# instead, how to remove it).
_HOOKED_NORMALISATIONS = {
    SpectralNorm: ("torch.nn.utils.spectral_norm", "torch.nn.utils.parametrizations.spectral_norm",
                   "torch.nn.utils.remove_spectral_norm"),
    WeightNorm: ("torch.nn.utils.weight_norm",
                 "a parametrization registered with torch.nn.utils.parametrize.register_parametrization",
                 "torch.nn.utils.remove_weight_norm"),
}


def _check_no_hooked_normalisation(name, layer):
    """Refuses a layer normalised in a forward pre-hook: its candidates,
    copies of it, could not start from fresh parameters."""
    for sub in layer.modules():
        for hook in sub._forward_pre_hooks.values():
            for kind, (made_by, instead, remove) in _HOOKED_NORMALISATIONS.items():
                if isinstance(hook, kind):
                    raise TypeError(f"lumorize_model: layer {name!r} ({type(layer).__name__}) has its "
                                    f"{hook.name!r} computed by {made_by}, in a forward pre-hook, so its "
                                    f"candidates could not start from fresh parameters: use {instead} "
                                    f"instead, or remove it with {remove} before wrapping")


def _modules_on_path(model, name):
    """The model and each module on the way down to the layer called
    ``name``, that layer last; None when the model has no such layer."""
    if not name:
        return None
    parts = name.split(".")
    try:
        return [model] + [model.get_submodule(".".join(parts[:depth])) for depth in range(1, len(parts) + 1)]
    except AttributeError:
        return None


def _check_layers_to_wrap(model, module_names):
    """Refuses a name that does not name a layer that can be wrapped, or names
    a layer already wrapped, listed before or inside another listed layer."""
    layers = {}
    for name in module_names:
        if not isinstance(name, str):
            raise TypeError(f"lumorize_model: layer names are texts, got {name!r}")
        path = _modules_on_path(model, name)
        if path is None:
            raise ValueError(f"lumorize_model: the model has no layer {name!r}; "
                             f"layers it can wrap: {_wrappable_layers(model)}")
        layer = path[-1]
        if any(isinstance(module, MLM.LMRNeuronModule) for module in path):
            raise ValueError(f"lumorize_model: layer {name!r} is already wrapped in a neuron module; "
                             f"wrap each layer once (layers left to wrap: {_wrappable_layers(model)})")
        if not _can_be_wrapped(layer):
            raise TypeError(f"lumorize_model: layer {name!r} ({type(layer).__name__}) cannot be "
                            f"wrapped: only layers with out_features or out_channels can (Linear, Conv2d, "
                            f"...); layers this model can wrap: {_wrappable_layers(model)}")
        _check_no_hooked_normalisation(name, layer)
        for other, other_layer in layers.items():
            if other_layer is layer:
                twice = "is listed twice" if other == name else f"is the same layer as {other!r}"
                raise ValueError(f"lumorize_model: layer {name!r} {twice}; wrap each layer once")
            if name.startswith(other + ".") or other.startswith(name + "."):
                outer, inner = sorted((name, other), key=len)
                raise ValueError(f"lumorize_model: layer {inner!r} lies inside {outer!r}, which is also "
                                 f"listed; wrap one of them")
        layers[name] = layer


def deep_copy_lmr(net):
    """An independent copy of ``net``: neuron and dendrite modules, values
    objects and root attributes such as ``tracker_string`` included.

    Parameter roles travel with the copy (copying a parameter drops its
    attributes). The per-batch stacks of captured outputs and errors hold
    autograd graphs, which cannot be copied; the copy's stacks start empty.
    """
    memo = {}
    for module in net.modules():
        if isinstance(module, MLM.DendriteModule):
            for values in module.dendrite_values:
                for name in MLM.get_VALUE_TRACKER_ARRAYS():
                    stacks = getattr(values, name)
                    memo[id(stacks)] = [[] for _ in stacks]
    parameters = list(net.parameters())
    copied = copy.deepcopy(net, memo)
    for parameter in parameters:
        memo[id(parameter)].__dict__.update(parameter.__dict__)
    if hasattr(copied, _DDP_IGNORED):
        keep_empty_parameters_from_ddp(copied)  # a converted copy has no dendrite module
    return copied


def _storage_view(tensor):
    """What makes two state-dictionary entries one tensor under two names."""
    return tensor.device, tensor.data_ptr(), tensor.dtype, tuple(tensor.shape), tuple(tensor.stride())


def save_model_with_weight_tying(net, path):
    """Writes ``net.state_dict()`` as a safetensors file that stores every
    tensor shared by several names once, under its first name; the metadata
    entry "weight_tying" maps, as JSON text, each further name to that one."""
    from lumoraxt import net_tools

    stored, tied, first_names = {}, {}, {}
    for name, tensor in net.state_dict().items():
        first = first_names.setdefault(_storage_view(tensor), name)
        if first == name:
            stored[name] = tensor.contiguous()
        else:
            tied[name] = first
    net_tools.save_file(stored, path, metadata={"weight_tying": json.dumps(tied)})


def load_model_with_weight_tying(net, path):
    """Loads a file of ``save_model_with_weight_tying`` into ``net`` (strictly,
    as ``load_net_from_dict``) and returns ``net``; a file without the
    "weight_tying" entry ties nothing."""
    from lumoraxt import net_tools

    with net_tools.safe_open(path, framework="pt") as f:
        metadata = f.metadata() or {}
    text = metadata.get("weight_tying", "{}")
    try:
        tied = json.loads(text)
    except ValueError:
        tied = None
    if not isinstance(tied, dict) or not all(isinstance(v, str) for v in tied.values()):
        raise ValueError(f"{path!r}: the weight_tying metadata must map names to names as JSON, got {text!r}")
    state_dict = net_tools.load_file(path)
    for name, first in tied.items():
        if first not in state_dict:
            raise ValueError(f"{path!r}: weight_tying ties {name!r} to {first!r}, which the file does not hold")
        if name in state_dict:
            raise ValueError(f"{path!r}: weight_tying ties {name!r} to {first!r}, but the file also holds {name!r}")
        state_dict[name] = state_dict[first]
    return load_net_from_dict(net, state_dict)


def load_net_from_dict(net, state_dict):
    """Loads ``state_dict`` into ``net`` and returns ``net``. Loading is
    strict: a missing or unexpected key, or a tensor of another shape, is an
    error naming it, and then nothing is loaded."""
    expected = net.state_dict()
    missing = [name for name in expected if name not in state_dict]
    unexpected = [name for name in state_dict if name not in expected]
    if missing or unexpected:
        raise RuntimeError(f"the state dictionary does not fit the network: missing keys {missing}, "
                           f"unexpected keys {unexpected}")
    wrong = [f"{name} {tuple(state_dict[name].shape)} for {tuple(tensor.shape)}"
             for name, tensor in expected.items() if state_dict[name].shape != tensor.shape]
    if wrong:
        raise RuntimeError(f"the state dictionary does not fit the network: shapes differ: {', '.join(wrong)}")
    net.load_state_dict(state_dict)
    return net


def string_to_tensor(text):
    """The character codes of ``text`` as a tensor of 64-bit integers."""
    return torch.tensor([ord(character) for character in text], dtype=torch.long)
