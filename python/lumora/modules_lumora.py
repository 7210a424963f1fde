"""Host modules: neuron, dendrite and values objects, and the value-name registries.

A values object gets one attribute per registered name. The host keeps a base
list of each kind; the full lists are the base list, then the add-on's names
(``update_*`` of ``lumoraxt.dendrite_ops``), then the names registered by
dendrite variants. A full list is cached and rebuilt when its cache entry is
None, which is how the add-on asks for a rebuild.
"""
import copy
import sys
from collections import OrderedDict

import torch
from torch import nn
from torch.nn.utils import parametrize

from lumora import globals_lumora as GLM

DENDRITE_TENSOR_VALUES = []
DENDRITE_SINGLE_VALUES = ["initialized"]
VALUE_TRACKER_ARRAYS = ["dendrite_outs"]

_cached_dendrite_tensor_values = None
_cached_dendrite_tensor_xt_state = None
_cached_dendrite_single_values = None
_cached_dendrite_single_xt_state = None

_ADDON = "lumoraxt.dendrite_ops"


def _addon():
    """The add-on once it is fully imported, else None (the base lists serve)."""
    return sys.modules.get(_ADDON)


def _full_list(kind, base):
    """The cached full list of ``kind`` ("tensor" or "single"), rebuilt when
    its cache entry is None or the add-on was imported since it was built."""
    cache, state = f"_cached_dendrite_{kind}_values", f"_cached_dendrite_{kind}_xt_state"
    registry = globals()
    addon = _addon()
    if registry[cache] is None or registry[state] != (addon is not None):
        names = list(base)
        if addon is not None:
            update = getattr(addon, f"update_dendrite_{kind}_values")
            names = update(names) + getattr(addon, f"_variant_{kind}_values")
        registry[cache], registry[state] = names, addon is not None
    return registry[cache]


def get_DENDRITE_TENSOR_VALUES():
    return _full_list("tensor", DENDRITE_TENSOR_VALUES)


def get_DENDRITE_SINGLE_VALUES():
    return _full_list("single", DENDRITE_SINGLE_VALUES)


def get_VALUE_TRACKER_ARRAYS():
    addon = _addon()
    names = list(VALUE_TRACKER_ARRAYS)
    return addon.update_value_tracker_arrays(names) if addon is not None else names


def get_DENDRITE_REINIT_VALUES():
    """Every tensor and single value is zeroed when a new p phase starts."""
    return get_DENDRITE_TENSOR_VALUES() + get_DENDRITE_SINGLE_VALUES()


# ---------------------------------------------------------------------------
# Neuron modules, dendrite modules and values objects.


def _dendrite_ops():
    from lumoraxt import dendrite_ops

    return dendrite_ops


def _device_slots():
    """One stack slot per device index in use, and always slot 0."""
    return max(1, torch.cuda.device_count())


class ModuleProcessor:
    """Optional per-layer processor; the identity unless a user overrides it.

    Candidate and dendrite processors offer ``pre_d`` (inputs -> (args,
    kwargs)) and ``post_d`` (dendrite output -> tensor); a neuron's processor
    offers ``post_n1`` (the wrapped layer's output, before the dendrites are
    added) and ``post_n2`` (the neuron's output, after)."""

    def pre_d(self, *args, **kwargs):
        return args, kwargs

    def post_d(self, out):
        return out

    def post_n1(self, out):
        return out

    def post_n2(self, out):
        return out


class CandidateValues:
    """Statistics and stacks of one candidate, one attribute per registered name.

    Per-neuron tensors have ``storage_shape``: the neuron dimension plus any
    dimension kept by ``this_output_dimensions``. The shape caches are created
    unfilled (``full_mult_cache[0] == 0``); nothing here fills them.
    """

    def __init__(self, layer_name, this_node_index, this_output_dimensions, storage_shape,
                 dtype=torch.float32, device="cpu"):
        self.layer_name = layer_name
        self.this_node_index = this_node_index
        self.this_output_dimensions = list(this_output_dimensions)
        self.dendrite_storage_shape = torch.tensor(list(storage_shape))
        for name in get_DENDRITE_TENSOR_VALUES():
            setattr(self, name, torch.zeros(list(storage_shape), dtype=dtype, device=device))
        for name in get_DENDRITE_SINGLE_VALUES():
            setattr(self, name, torch.zeros(1, dtype=dtype, device=device))
        for name in get_VALUE_TRACKER_ARRAYS():
            setattr(self, name, [[] for _ in range(_device_slots())])
        ndim = len(self.this_output_dimensions)
        self.full_mult_cache = torch.zeros(1, dtype=torch.long)
        self.math_tuple_cache = torch.full((ndim,), -1, dtype=torch.long)
        self.view_tuple_cache = torch.ones(ndim, dtype=torch.long)

    def start_epoch(self):
        """Clears the per-epoch counters and notes the best score the epoch starts from."""
        for name in _EPOCH_COUNTERS:
            getattr(self, name).zero_()
        self.epoch_start_best_score.copy_(self.best_score)


class ModuleConfig:
    """A neuron module's own configuration; live learning follows ``GLM.pc``."""

    def __init__(self, module):
        self._module = module

    def get_learn_dendrites_live(self):
        return GLM.pc.get_learn_dendrites_live()

    def get_device(self):
        return next(self._module.parameters()).device

    def get_d_type(self):
        return next(self._module.parameters()).dtype


# The hooks a module call runs.
_CALL_HOOKS = ("_forward_pre_hooks", "_forward_hooks", "_backward_hooks")


def _copy_without_hooks(module):
    """A deep copy of ``module`` in which no module carries the hooks its call
    runs; the hooks themselves are not copied."""
    memo = {id(getattr(sub, name)): OrderedDict() for sub in module.modules() for name in _CALL_HOOKS}
    return copy.deepcopy(module, memo)


def _reset_parametrized(layer):
    """``reset_parameters()`` of a parametrized layer writes into the tensors
    that its parametrizations compute anew at every read. With them cached
    it writes into tensors that stay, and each parametrization list takes
    the fresh values in as it does when it is registered on a layer."""
    with parametrize.cached():
        layer.reset_parameters()
        fresh = {name: getattr(layer, name).detach().clone() for name in layer.parametrizations}
    with torch.no_grad():
        for name, parametrizations in layer.parametrizations.items():
            registered = parametrize.ParametrizationList(list(parametrizations), fresh[name],
                                                         unsafe=parametrizations.unsafe)
            originals = (["original"] if parametrizations.is_tensor
                         else [f"original{i}" for i in range(parametrizations.ntensors)])
            for original in originals:
                getattr(parametrizations, original).copy_(getattr(registered, original))


def _reset_parameters(module):
    for sub in module.modules():
        if not hasattr(sub, "reset_parameters"):
            continue
        if parametrize.is_parametrized(sub):
            _reset_parametrized(sub)
        else:
            sub.reset_parameters()


def _fresh_copy(module):
    """A copy of ``module`` with newly initialised parameters, all trainable,
    and without the hooks of the user's: a candidate is a new unit, even when
    the layer it copies is frozen or watched."""
    fresh = _copy_without_hooks(module)
    _reset_parameters(fresh)
    fresh.requires_grad_(True)
    return fresh


def _set_role(parameter, role):
    parameter.parameter_type = role
    return parameter


# Per-epoch counters of a values object, cleared by the host at every epoch start.
_EPOCH_COUNTERS = ("best_score_improved_this_epoch", "nodes_best_improved_this_epoch",
                   "nodes_improved_any", "indexes_of_best")


class DendriteModule(nn.Module):
    """Candidates, installed dendrites and per-candidate values of one neuron module."""

    def __init__(self, main_module, name, out_channels, this_node_index, output_dimensions,
                 storage_shape, candidate_processors=None):
        super().__init__()
        dxt = _dendrite_ops()  # imported first, so the values objects get the add-on's names
        first = next(main_module.parameters())
        dtype, device = first.dtype, first.device
        candidates = GLM.pc.get_global_candidates()
        self.name = name
        self.mode = "n"
        self.out_channels = out_channels
        self.candidate_module = nn.ModuleList(_fresh_copy(main_module) for _ in range(candidates))
        self.best_candidate_module = nn.ModuleList(_fresh_copy(main_module) for _ in range(candidates))
        self.candidate_processors = candidate_processors or []
        self.check_candidate_processors()
        self.dendrite_values = [
            CandidateValues(name, this_node_index, output_dimensions, storage_shape, dtype, device)
            for _ in range(candidates)
        ]
        for values in self.dendrite_values:
            values.out_channels = out_channels
        self.num_dendrites = 0
        self.num_cycles = torch.zeros(1)
        self.layers = nn.ModuleList()
        self.processors = []
        # Entry k + 1 holds installed dendrite k's weights from dendrites 0..k-1.
        self.dendrites_to_dendrites = nn.ParameterList([nn.Parameter(
            torch.zeros(1, out_channels, dtype=dtype, device=device))])
        self.dendrites_to_candidates = nn.ParameterList(
            nn.Parameter(torch.zeros(0, out_channels, dtype=dtype, device=device)) for _ in range(candidates))
        self.best_dendrites_to_candidates_saved = [t.detach().clone() for t in self.dendrites_to_candidates]
        dxt.set_candidate_parameters(self.candidate_module)
        for weights in self.dendrites_to_candidates:
            _set_role(weights, "candidate")
        dxt.set_ignored_parameters(self.best_candidate_module)
        _set_role(self.dendrites_to_dendrites[0], "ignored")
        dxt.create_extra_tensors(self)

    def load_tagger_values(self):
        return None

    def _apply(self, fn, *args, **kwargs):
        """``to()``, ``double()``, ``cuda()`` and the like reach, besides the
        parameters and buffers, every tensor the dendrite module keeps
        elsewhere: the values objects' statistics, the kept copies' cascade
        weights and the cycle count. The stacks of a batch are left alone."""
        super()._apply(fn, *args, **kwargs)
        for values in self.dendrite_values:
            for name, value in vars(values).items():
                if isinstance(value, torch.Tensor):
                    setattr(values, name, fn(value))
        self.best_dendrites_to_candidates_saved = [fn(t) for t in self.best_dendrites_to_candidates_saved]
        self.num_cycles = fn(self.num_cycles)
        return self

    def check_candidate_processors(self):
        """Refuses candidate processors that cannot serve every candidate; the
        empty list means none."""
        processors, candidates = self.candidate_processors, len(self.candidate_module)
        if not isinstance(processors, list):
            raise TypeError(f"{self.name}: candidate_processors must be a list of processors "
                            f"(empty for none), got {processors!r}")
        if processors and len(processors) < candidates:
            raise ValueError(f"{self.name}: {len(processors)} candidate processors "
                             f"for {candidates} candidates")

    def start_p_phase(self):
        """Fresh candidates, cascade weights, stacks and statistics for a new p phase."""
        self.check_candidate_processors()
        dxt = _dendrite_ops()
        like = self.dendrites_to_dendrites[0]
        for m, candidate in enumerate(self.candidate_module):
            _reset_parameters(candidate)
            dxt.set_candidate_parameters(candidate)
            weights = torch.zeros(self.num_dendrites, self.out_channels, dtype=like.dtype, device=like.device)
            self.dendrites_to_candidates[m] = _set_role(nn.Parameter(weights), "candidate")
            dxt.init_candidates(self, m)
            # The best-candidate slots start as the fresh candidates; the
            # epoch-end improvement test replaces them.
            self.best_candidate_module[m].load_state_dict(candidate.state_dict())
            self.best_dendrites_to_candidates_saved[m] = weights.detach().clone()
            values = self.dendrite_values[m]
            for stack in values.dendrite_outs + values.current_parent_d:
                stack.clear()
            dxt.reinitialize_for_xt(values)

    def best_candidate_index(self):
        """The candidate whose best score, averaged over the neurons, is highest."""
        scores = [values.best_score.mean().item() for values in self.dendrite_values]
        return max(range(len(scores)), key=scores.__getitem__)


# Number of output dimensions (batch, neurons, then any others) of the layer
# types wrapping knows; a subclass has its base class's.
_OUTPUT_DIMS = {nn.Linear: 2, nn.Bilinear: 2, nn.Conv1d: 3, nn.Conv2d: 4, nn.Conv3d: 5,
                nn.ConvTranspose1d: 3, nn.ConvTranspose2d: 4, nn.ConvTranspose3d: 5}


def known_output_dimensions(layer):
    """The number of output dimensions of ``layer``'s type or of the nearest
    base class that wrapping knows; None for a layer type it does not know."""
    for layer_type in type(layer).__mro__:
        if layer_type in _OUTPUT_DIMS:
            return _OUTPUT_DIMS[layer_type]
    return None


class LMRNeuronModule(nn.Module):
    """Wraps one layer of a user's network and runs its dendrites beside it.

    ``this_node_index`` is the output dimension that enumerates the neurons;
    ``output_dimensions`` marks with 1 each other output dimension that
    per-neuron statistics keep (their sizes then go in ``storage_shape``).
    """

    def __init__(self, main_module, name, out_channels=None, this_node_index=1,
                 output_dimensions=None, storage_shape=None, candidate_processors=None):
        super().__init__()
        if out_channels is None:
            out_channels = getattr(main_module, "out_features", None) or main_module.out_channels
        if output_dimensions is None:
            output_dimensions = [-1] * (known_output_dimensions(main_module) or 2)
        if storage_shape is None:
            storage_shape = [out_channels]
        self.main_module = main_module
        self.name = name
        self.out_channels = out_channels
        self.this_node_index = torch.tensor(this_node_index)
        self.processor = None
        self.module_config = ModuleConfig(main_module)
        self.dendrite_module = DendriteModule(main_module, name, out_channels, this_node_index,
                                              output_dimensions, storage_shape, candidate_processors)
        for parameter in main_module.parameters():
            parameter.wrapped = True
        # The last entry holds one row of per-neuron weights per installed dendrite.
        self.dendrites_to_top = nn.ParameterList()
        # When set, the tracker watches candidate 0's weights in p mode.
        self.debug_lmr_weights = False

    def install_best_dendrite(self):
        """Installs the best candidate as the next dendrite layer, cascaded from
        the earlier ones; its weight into the neurons starts at zero. Returns
        the index of the candidate installed."""
        dxt = _dendrite_ops()
        dm = self.dendrite_module
        m = dm.best_candidate_index()
        layer = copy.deepcopy(dm.best_candidate_module[m])
        # A new unit that trains, whatever the flags of the copy (the p phase
        # that ends with this install froze the kept copies with the network).
        layer.requires_grad_(True)
        dxt.set_dendrite_parameters(layer)
        dm.layers.append(layer)
        if dm.candidate_processors:
            dm.processors.append(dm.candidate_processors[m])
        cascade = dm.best_dendrites_to_candidates_saved[m].clone()
        dm.dendrites_to_dendrites.append(_set_role(nn.Parameter(cascade), "dendrite"))
        like = {"dtype": cascade.dtype, "device": cascade.device}
        previous = (self.dendrites_to_top[-1].detach() if len(self.dendrites_to_top)
                    else torch.zeros(0, self.out_channels, **like))
        for superseded in self.dendrites_to_top:
            _set_role(superseded, "ignored")
        rows = torch.cat([previous, torch.zeros(1, self.out_channels, **like)])
        self.dendrites_to_top.append(_set_role(nn.Parameter(rows), "dendrite"))
        dm.num_dendrites += 1
        return m

    def view_tuple(self, out):
        """Broadcast shape of a per-neuron vector against an output."""
        node = int(self.this_node_index)
        return [-1 if d == node else 1 for d in range(out.dim())]

    def installed_dendrite_outputs(self, view, args, kwargs):
        """Activated outputs of the installed dendrites, each cascaded from the earlier ones."""
        dm = self.dendrite_module
        activation = GLM.pc.get_lmr_forward_function()
        outs = []
        for k, layer in enumerate(dm.layers):
            processor = dm.processors[k] if dm.processors else None
            if processor is None:
                out = layer(*args, **kwargs)
            else:
                layer_args, layer_kwargs = processor.pre_d(*args, **kwargs)
                out = processor.post_d(layer(*layer_args, **layer_kwargs))
            weights = dm.dendrites_to_dendrites[k + 1]
            for i in range(k):
                out = out + weights[i].view(view) * outs[i]
            outs.append(activation(out))
        return outs

    def forward(self, *args, **kwargs):
        dxt = _dendrite_ops()
        dendrite_args, dendrite_kwargs = dxt.preprocess_xt(*args, **kwargs)
        out = self.main_module(*args, **kwargs)
        if self.processor is not None:
            out = self.processor.post_n1(out)
        view = self.view_tuple(out)
        dendrite_outs = self.installed_dendrite_outputs(view, dendrite_args, dendrite_kwargs)
        if dendrite_outs:
            top = self.dendrites_to_top[-1]
            for k, dendrite_out in enumerate(dendrite_outs):
                out = out + top[k].view(view) * dendrite_out
        if self.processor is not None:
            out = self.processor.post_n2(out)
        _, candidate_nonlinear_outs, _ = dxt.forward_candidates(
            self.dendrite_module, view, dendrite_outs, *args, **kwargs)
        out = dxt.apply_live_candidate_to_output(self, out, candidate_nonlinear_outs)
        if out.requires_grad:
            values = self.dendrite_module.dendrite_values
            out.register_hook(lambda grad: dxt.filter_backward_xt(grad, values))
        return out
