"""Host utilities: wrapping a user's network, and copying, saving and
loading networks."""
import copy
import itertools
import json

import torch
from torch.nn.parallel import DistributedDataParallel
from torch.nn.parameter import is_lazy
from torch.nn.utils import prune
from torch.nn.utils.spectral_norm import SpectralNorm
from torch.nn.utils.weight_norm import WeightNorm

from lumora import globals_lumora as GLM
from lumora import modules_lumora as MLM


def lumorize_model(model, module_names, output_dimensions=None):
    """Wraps the named submodules of ``model`` in neuron modules, in place.

    Every parameter of the network outside neuron modules gets the role
    "neuron", those of layers wrapped before keep theirs; the neuron
    modules are registered with the tracker in the order given. A new training
    run starts: the gradient-descent loss accumulators are reset, and when the
    tracker drives neuron modules of another model, ``GLM.lmr_tracker`` is
    replaced by a new tracker, which drives this model's only. Wrapping more
    layers of a model the tracker already drives adds them to its run.
    ``output_dimensions`` maps the name of a layer of a type wrapping does not
    know to the number of dimensions of its output (batch, neurons, then any
    others). Returns the model. A call that raises leaves the model and the
    tracker as they were.
    """
    from lumoraxt import dendrite_ops

    if isinstance(module_names, str):
        raise TypeError(f"lumorize_model takes a list of layer names, got the text {module_names!r}: "
                        f"write [{module_names!r}] to wrap the layer of that name")
    module_names = list(module_names)
    output_dimensions = dict(output_dimensions or {})
    _check_roles_kept(model)
    _check_layers_to_wrap(model, module_names)
    _check_output_dimensions(model, module_names, output_dimensions)
    neuron_modules = _neuron_modules(model, module_names, output_dimensions)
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
    for name, neuron_module in zip(module_names, neuron_modules):
        parent_name, _, child = name.rpartition(".")
        setattr(model.get_submodule(parent_name), child, neuron_module)
        GLM.lmr_tracker.add_neuron_module(neuron_module)
    # The tracker's state as text travels with the network.
    model.tracker_string = str(GLM.lmr_tracker.member_vars)
    GLM.lmr_tracker.add_wrapped_model(model)
    return model


def _neuron_modules(model, module_names, output_dimensions):
    """A neuron module for each named layer, made before the model changes,
    so that a layer whose neuron module cannot be made leaves the model as it
    was (the flags of the layers made before it taken off again)."""
    from lumoraxt import dendrite_ops

    neuron_modules = []
    try:
        for name in module_names:
            layout = {}
            if name in output_dimensions:
                layout["output_dimensions"] = [-1] * output_dimensions[name]
            neuron_modules.append(MLM.LMRNeuronModule(model.get_submodule(name), name, **layout))
            dendrite_ops.set_module_n_xt(neuron_modules[-1])  # a wrapped layer starts in n mode
    except BaseException:
        for neuron_module in neuron_modules:
            for parameter in neuron_module.main_module.parameters():
                vars(parameter).pop("wrapped", None)  # a tied parameter is met twice
        raise
    return neuron_modules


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


# The tools of torch.nn.utils that compute a layer's tensor in a forward
# pre-hook from tensors of other names: (the tool, the fix).
_HOOKED_TENSORS = {
    SpectralNorm: ("torch.nn.utils.spectral_norm", "use torch.nn.utils.parametrizations.spectral_norm "
                   "instead, or remove it with torch.nn.utils.remove_spectral_norm before wrapping"),
    WeightNorm: ("torch.nn.utils.weight_norm", "use a parametrization registered with "
                 "torch.nn.utils.parametrize.register_parametrization instead, or remove it with "
                 "torch.nn.utils.remove_weight_norm before wrapping"),
    prune.BasePruningMethod: ("torch.nn.utils.prune", "make the pruning permanent with "
                              "torch.nn.utils.prune.remove(layer, {tensor!r}) before wrapping"),
}


def _check_no_hooked_tensor(name, layer):
    """Refuses a layer whose tensor a forward pre-hook computes (normalised or
    pruned): its candidates, copies of it, could not start from fresh,
    trainable parameters."""
    for sub in layer.modules():
        for hook in sub._forward_pre_hooks.values():
            for kind, (tool, fix) in _HOOKED_TENSORS.items():
                if isinstance(hook, kind):
                    tensor = getattr(hook, "_tensor_name", None) or hook.name
                    raise TypeError(f"lumorize_model: layer {name!r} ({type(layer).__name__}) has its "
                                    f"{tensor!r} computed by {tool}, in a forward pre-hook, so its "
                                    f"candidates could not start from fresh parameters: "
                                    + fix.format(tensor=tensor))


def _check_initialised(name, layer):
    """Refuses a lazy layer that has not yet seen a batch: its candidates,
    copies of it, would have no parameters to train."""
    if any(is_lazy(parameter) for parameter in layer.parameters()):
        raise ValueError(f"lumorize_model: layer {name!r} ({type(layer).__name__}) has parameters not "
                         f"yet initialised (a lazy layer learns its input size from the first batch): "
                         f"run one batch through the model before wrapping it")


def _check_roles_kept(model):
    """Refuses a model whose wrapped layers lost their parameters' roles, as
    a training network saved whole and loaded with torch.load does: no
    optimizer could tell what trains in which mode."""
    lost = [name for name, module in model.named_modules() if isinstance(module, MLM.LMRNeuronModule)
            and any(not hasattr(parameter, "parameter_type") for parameter in module.parameters())]
    if lost:
        raise RuntimeError(f"lumorize_model: the model's wrapped layers {lost} have lost their parameters' "
                           f"roles, as a training network saved whole with torch.save(model) and loaded with "
                           f"torch.load does, so it cannot train on. Resume from a state dictionary instead "
                           f"(the README's step 6): wrap a fresh network, give each wrapped layer its "
                           f"dendrites, then load_state_dict")


def _check_output_dimensions(model, module_names, output_dimensions):
    """Refuses a layer of a type whose number of output dimensions wrapping
    does not know and ``output_dimensions`` does not give, and entries that
    name no listed layer or give no valid number."""
    for name, count in output_dimensions.items():
        if name not in module_names:
            raise ValueError(f"lumorize_model: output_dimensions names {name!r}, which is not among the layers "
                             f"to wrap {module_names}")
        if type(count) is not int or count < 2:
            raise ValueError(f"lumorize_model: output_dimensions gives layer {name!r} {count!r} dimensions: give "
                             f"the number of dimensions of its output, batch and neurons included (2 or more)")
    for name in module_names:
        layer = model.get_submodule(name)
        if name not in output_dimensions and MLM.known_output_dimensions(layer) is None:
            raise TypeError(f"lumorize_model: layer {name!r} is a {type(layer).__name__}, whose number of output "
                            f"dimensions wrapping does not know: give it, counting the batch and the neurons "
                            f"(dimension 1): lumorize_model(model, names, output_dimensions={{{name!r}: 2}}) for "
                            f"an output of (batch, neurons), 4 for (batch, neurons, height, width)")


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
        _check_no_hooked_tensor(name, layer)
        _check_initialised(name, layer)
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
