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
            f"setting {name!r} takes a {wanted.__name__}, got {type(value).__name__} {value!r}"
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
    """The host's tracker: training state shared by every neuron module."""

    def __init__(self):
        self.member_vars = {
            "mode": "n",
            "step_status": STEP_CLEARED,
            "switch_mode": LumoraConfig.DOING_HISTORY,
            "switch_epochs": [],
            "num_epochs_run": 0,
            "epoch_last_improved": 0,
        }
        self.member_var_types = {}
        self.neuron_module_vector = []
        self.save_name = "lumora"

    def set_mode(self, mode):
        """Switches every neuron module to n mode (neurons learn) or p mode
        (fresh candidates learn)."""
        from lumoraxt import dendrite_ops

        self.member_vars["mode"] = mode
        self.member_vars["switch_epochs"].append(self.member_vars["num_epochs_run"])
        for neuron_module in self.neuron_module_vector:
            dendrite_module = neuron_module.dendrite_module
            dendrite_module.mode = mode
            if mode == "p":
                dendrite_module.start_p_phase()
                dendrite_ops.set_module_p_xt(neuron_module)
            else:
                dendrite_ops.set_xt_mode(dendrite_module, "n")
                dendrite_ops.set_module_n_xt(neuron_module)

    def end_p_epoch(self):
        """Epoch end in p mode: scores the candidates; True when any improved."""
        self.member_vars["num_epochs_run"] += 1
        improved = [nm.dendrite_module.end_p_epoch() for nm in self.neuron_module_vector]
        if any(improved):
            self.member_vars["epoch_last_improved"] = self.member_vars["num_epochs_run"]
        return any(improved)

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
