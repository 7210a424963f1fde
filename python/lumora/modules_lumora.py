"""Host modules: the value-name registries of the values objects.

A values object gets one attribute per registered name. The host keeps a base
list of each kind; the full lists are the base list, then the add-on's names
(``update_*`` of ``lumoraxt.dendrite_ops``), then the names registered by
dendrite variants. A full list is cached and rebuilt when its cache entry is
None, which is how the add-on asks for a rebuild.
"""
import sys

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
