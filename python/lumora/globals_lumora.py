"""Host globals: the configuration object ``pc`` and the tracker ``lmr_tracker``."""
import torch

from lumoraxt import settings as _addon_settings


def _container_of(items, accepts):
    """A setter check for a list, tuple or set whose every item ``accepts``."""
    def check(name, value):
        if not isinstance(value, (list, tuple, set, frozenset)) or not all(map(accepts, value)):
            raise TypeError(f"setting {name!r} takes a list of {items}, got {value!r}")
        return value
    return check


def _callable(name, value):
    if not callable(value):
        raise TypeError(f"setting {name!r} takes a callable, got {value!r}")
    return value


# Host settings the add-on reads, with their defaults and the type a setter
# accepts (or a check of their own).
_HOST_SETTINGS = {
    "verbose": (False, bool),
    "extra_verbose": (False, bool),
    "silent": (False, bool),
    "global_candidates": (1, int),
    # Activation of candidate and dendrite outputs.
    "lmr_forward_function": (torch.sigmoid, _callable),
    # Paths of the module walk, such as ".head" or ".body[2].proj".
    "module_names_to_not_save": ([".base_model"], _container_of(
        "paths (str)", lambda item: isinstance(item, str))),
    "modules_to_track": ([], _container_of(
        "module classes", lambda item: isinstance(item, type) and issubclass(item, torch.nn.Module))),
    "using_safe_tensors": (True, bool),
    "weight_tying_experimental": (False, bool),
}

STEP_CLEARED = 0
STEP_CALLED = 1


def _check_type(name, value, wanted):
    """Refuses a value of the wrong type; ints are accepted for floats."""
    if not isinstance(wanted, type):
        return wanted(name, value)
    if wanted is float and type(value) is int:
        return float(value)
    if type(value) is not wanted:
        raise TypeError(
            f"setting {name!r} takes a value of type {wanted.__name__}, got {type(value).__name__} {value!r}"
        )
    return value


class LumoraConfig:
    """One getter ``get_<name>()`` and one setter ``set_<name>(value)`` per setting.

    The add-on's settings start at the defaults of ``lumoraxt.settings``.
    """

    # The "switch_mode" value of switching by improvement history.
    DOING_HISTORY = 1

    def __init__(self):
        self._values = {name: getattr(_addon_settings, name) for name in _addon_settings._TYPES}
        # Lists are copied so that no two configurations share one.
        self._values.update({name: list(default) if isinstance(default, list) else default
                             for name, (default, _) in _HOST_SETTINGS.items()})


def _add_accessors(cls, name, wanted):
    def getter(self):
        return self._values[name]

    def setter(self, value):
        self._values[name] = _check_type(name, value, wanted)

    getter.__name__, setter.__name__ = f"get_{name}", f"set_{name}"
    setattr(cls, getter.__name__, getter)
    setattr(cls, setter.__name__, setter)


for _name, _wanted in _addon_settings._TYPES.items():
    _add_accessors(LumoraConfig, _name, _wanted)
for _name, (_, _wanted) in _HOST_SETTINGS.items():
    _add_accessors(LumoraConfig, _name, _wanted)


class LmrTracker:
    """The host's tracker: training state shared by every neuron module.

    It runs the epoch cycle: ``start_epoch()`` and ``end_epoch()`` around each
    epoch; in p mode the epoch end asks the training monitor whether the
    candidates improved and, once the p phase is over, installs the best
    candidates and switches back to n mode. An optimizer recipe given to
    ``setup_optimizer`` is built afresh, over all of the network's parameters,
    at every mode switch; ``optimizer`` is the current one. Parameter groups
    that the user adds to it (``optimizer.add_param_group``) go into every
    optimizer built after, and are filtered by role as every group is.
    """

    def __init__(self):
        self.member_vars = {
            "mode": "n",
            "step_status": STEP_CLEARED,
            "switch_mode": LumoraConfig.DOING_HISTORY,
            "switch_epochs": [],
            "num_epochs_run": 0,
            "epoch_last_improved": 0,
            "best_mean_scores": [],
            "best_mean_score_improved_this_epoch": 0,
            # One list per neuron module, in layer order.
            "best_scores": [],
            "current_scores": [],
            "watch_weights": [],
            "p_accuracies": [],
        }
        # The n-mode validation scores given to end_epoch.
        self.member_var_types = {"n_accuracies": []}
        self.neuron_module_vector = []
        # The models wrapped in this run, whose empty parameters the tracker
        # keeps from DistributedDataParallel.
        self.wrapped_models = []
        self.save_name = "lumora"
        self.optimizer = None
        self._optimizer_recipe = None
        # The groups the user added to the optimizers built, and the
        # parameters (by id) that the tracker itself put in the current one.
        self._added_groups = []
        self._built_parameters = {}
        self._epoch_started = False

    def add_neuron_module(self, neuron_module):
        self.neuron_module_vector.append(neuron_module)
        self.member_vars["best_scores"].append([])
        self.member_vars["current_scores"].append([])

    def add_wrapped_model(self, model):
        if not any(wrapped is model for wrapped in self.wrapped_models):
            self.wrapped_models.append(model)
        self.keep_empty_parameters_from_ddp()

    def keep_empty_parameters_from_ddp(self):
        """Renews, on every wrapped model, the list of parameters without
        elements that DistributedDataParallel must leave alone
        (``ULM.keep_empty_parameters_from_ddp``)."""
        from lumora import utils_lumora as ULM

        for model in self.wrapped_models:
            ULM.keep_empty_parameters_from_ddp(model)

    def setup_optimizer(self, model, optimizer_class, **options):
        """Builds ``optimizer_class(model.parameters(), **options)`` for the
        current mode, and again at every mode switch; returns it. The model
        must hold neuron modules that this tracker drives."""
        self._check_drives(model)
        self._require_global("setup_optimizer")
        self._optimizer_recipe = model, optimizer_class, options
        # Dendrites may have been installed by hand, as when a run resumes.
        self.keep_empty_parameters_from_ddp()
        return self._fresh_optimizer()

    def _check_drives(self, model):
        """Without its neuron modules in this tracker, no parameter of the
        model has the role that makes it train in either mode."""
        from lumora import modules_lumora as MLM

        neuron_modules = [module for module in model.modules() if isinstance(module, MLM.LMRNeuronModule)]
        if not neuron_modules:
            raise RuntimeError("setup_optimizer: the model has no wrapped layer: wrap it first with "
                               "ULM.lumorize_model(model, [layer names]), then set up the optimizer")
        driven = {id(module) for module in self.neuron_module_vector}
        if not any(id(module) in driven for module in neuron_modules):
            raise RuntimeError("setup_optimizer: this tracker does not drive the model's neuron modules: "
                               "take tracker = GLM.lmr_tracker after wrapping the model (wrapping another "
                               "model starts a new run with a new tracker); a training network loaded "
                               "whole with torch.load lost its parameters' roles: resume from a state "
                               "dictionary instead")

    def _require_global(self, call):
        """The add-on follows GLM.lmr_tracker only: a tracker that is no longer
        the global one would train nothing of its run."""
        if lmr_tracker is not self:
            raise RuntimeError(
                f"{call}: this tracker is no longer GLM.lmr_tracker: wrapping another model started a "
                f"new run with a new tracker, and training follows GLM.lmr_tracker only, so this run's "
                f"candidates would not train. Train one run at a time, or make this run's tracker the "
                f"global one again (GLM.lmr_tracker = tracker) before going on with it")

    def _fresh_optimizer(self):
        from lumoraxt import train_monitor

        model, optimizer_class, options = self._optimizer_recipe
        self._keep_added_groups()
        added = {id(parameter) for group in self._added_groups for parameter in group["params"]}
        network = [parameter for parameter in model.parameters() if id(parameter) not in added]
        groups = [{"params": network}] + [dict(group, params=list(group["params"])) for group in self._added_groups]
        self.optimizer = optimizer_class(groups, **options)
        train_monitor.setup_optimizer_xt(self.optimizer)
        self._built_parameters = {id(parameter): parameter for group in self.optimizer.param_groups
                                  for parameter in group["params"]}
        return self.optimizer

    def _keep_added_groups(self):
        """Notes the groups added to the current optimizer since it was built:
        those holding no parameter the tracker put in (``add_param_group``
        refuses a parameter the optimizer holds already). Their options are
        kept as they are now."""
        if self.optimizer is None:
            return
        for group in self.optimizer.param_groups:
            if not any(id(parameter) in self._built_parameters for parameter in group["params"]):
                self._added_groups.append(dict(group, params=list(group["params"])))

    def set_mode(self, mode):
        """Switches every neuron module to n mode (neurons learn) or p mode
        (fresh candidates learn, and the rest of every wrapped model is frozen
        until the switch back), then builds the optimizer for that mode."""
        from lumoraxt import dendrite_ops

        if mode not in ("n", "p"):
            raise ValueError(f"set_mode: the mode must be 'n' or 'p', got {mode!r}")
        self._require_global("set_mode")
        self.member_vars["mode"] = mode
        self.member_vars["switch_epochs"].append(self.member_vars["num_epochs_run"])
        if mode == "p":
            self.member_vars["epoch_last_improved"] = self.member_vars["num_epochs_run"]
        else:
            for model in self.wrapped_models:
                dendrite_ops.unfreeze_after_p_mode(model)
        for neuron_module in self.neuron_module_vector:
            dendrite_module = neuron_module.dendrite_module
            dendrite_module.mode = mode
            if mode == "p":
                dendrite_module.start_p_phase()
                dendrite_ops.set_module_p_xt(neuron_module)
            else:
                dendrite_ops.set_xt_mode(dendrite_module, "n")
                dendrite_ops.set_module_n_xt(neuron_module)
            # Kept copies of candidates never train.
            dendrite_ops.set_ignored_parameters(dendrite_module.best_candidate_module)
        if mode == "p":
            for model in self.wrapped_models:
                dendrite_ops.freeze_for_p_mode(model)
        self.keep_empty_parameters_from_ddp()
        if self._optimizer_recipe is not None:
            self._fresh_optimizer()

    def start_epoch(self):
        self._require_global("start_epoch")
        self._epoch_started = True
        for neuron_module in self.neuron_module_vector:
            for values in neuron_module.dendrite_module.dendrite_values:
                values.start_epoch()

    def end_epoch(self, validation_score=None):
        """Counts the epoch and records its scores. In n mode
        ``validation_score`` (the network's accuracy, or whatever score the
        script validates with), when given, joins the n-mode accuracies. In p mode the candidates are
        judged; when the p phase is over (no improvement for
        ``p_epochs_to_switch`` epochs, or the cap of ``cap_at_n``) the best
        candidates are installed and the mode switches to n. Returns whether
        the mode switched."""
        from lumoraxt import train_monitor

        self._require_global("end_epoch")
        # Without start_epoch() the per-epoch counters still hold the last
        # epoch's improvements, and a p phase would never end.
        if not self._epoch_started:
            raise RuntimeError("end_epoch() was called without start_epoch() in this epoch: call "
                               "tracker.start_epoch() at the start of every epoch, before its first batch")
        self._epoch_started = False
        self.member_vars["num_epochs_run"] += 1
        mode = self.member_vars["mode"]
        if mode == "n" and validation_score is not None:
            self.member_var_types["n_accuracies"].append(validation_score)
        train_monitor.update_xt_scores(self)
        if mode != "p":
            return False
        train_monitor.add_current_weights(self)
        train_monitor.check_best_lmr_score_improvement()
        p_epochs = self.member_vars["num_epochs_run"] - self.member_vars["switch_epochs"][-1]
        if train_monitor.history_switch(self) or train_monitor.check_cap_switch(self, p_epochs):
            self.install_dendrites()
            self.set_mode("n")
            return True
        return False

    def install_dendrites(self):
        """Ends a p phase: every neuron module installs its best candidate."""
        for neuron_module in self.neuron_module_vector:
            neuron_module.install_best_dendrite()

    def apply_xt_grads(self):
        from lumoraxt import dendrite_ops

        for neuron_module in self.neuron_module_vector:
            dendrite_ops.apply_xt_grads(neuron_module.dendrite_module)

    def apply_xt_zero(self):
        from lumoraxt import dendrite_ops

        for neuron_module in self.neuron_module_vector:
            dendrite_ops.apply_xt_zero(neuron_module.dendrite_module)


pc = LumoraConfig()
lmr_tracker = LmrTracker()
