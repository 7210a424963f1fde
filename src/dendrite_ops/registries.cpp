// The value names the add-on adds to the host's registries, variant
// registration, and the module state bound at import.
#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {

// The strings in these three tables must match the attribute names used elsewhere:
// running_stats.cpp looks up entries such as "best_score", "prev_dendrite_candidate_average" and
// "running_scalar" by the same text, so a rename here has to be made there too.
const std::vector<const char*> kTensorValues = {
    "prev_dendrite_candidate_correlation", "covariance_for_parallel", "best_score",
    "previous_best_score", "prev_dendrite_candidate_average", "main_grad_average_for_scaling",
    "candidate_grad_average_for_scaling", "indexes_of_best", "nodes_best_improved_this_epoch",
    "nodes_improved_any", "parents_average_d_vector", "normal_pass_average_d",
    "epoch_start_best_score", "prev_dendrite_candidate_pearson", "best_pearson_correlation"};
const std::vector<const char*> kSingleValues = {"breaking", "locked",
                                                "best_score_improved_this_epoch", "running_scalar"};
const std::vector<const char*> kTrackerArrays = {"current_parent_d"};

// `left + right` as Python evaluates it: list concatenation gives a new list
// and leaves both operands alone; a non-list operand raises TypeError.
py::object concatenated(py::handle left, py::handle right) {
  // PyNumber_Add returns a new reference, or null with a Python error set. The steal below takes
  // over that reference; borrowing it instead would leak the list.
  PyObject* result = PyNumber_Add(left.ptr(), right.ptr());
  if (result == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(result);
}

// The cast builds a fresh Python list of str, so `base` must be a list as well. A base of ["a"]
// with kTrackerArrays gives ["a", "current_parent_d"], base entries first.
py::object appended(py::handle base, const std::vector<const char*>& names) {
  return concatenated(base, py::cast(names));
}

// For the kind "tensor" this sets `_cached_dendrite_tensor_values` and
// `_cached_dendrite_tensor_xt_state` to None. The kind is spliced into the attribute name, so it
// must be spelled as the host spells it.
void clear_host_caches(py::handle host_modules, const char* kind) {
  host_modules.attr(("_cached_dendrite_" + std::string(kind) + "_values").c_str()) = py::none();
  host_modules.attr(("_cached_dendrite_" + std::string(kind) + "_xt_state").c_str()) = py::none();
}

// The names given for one list, as a list, or None when none are given. A
// text is refused (iterating it would register its letters), and so is any
// entry that is not a text.
py::object checked_names(py::handle names, const char* what) {
  if (names.is_none()) {
    return py::none();
  }
  // Taken once up front because all three refusals below quote the argument as the caller gave it.
  const std::string given = py::repr(names).cast<std::string>();
  if (PyUnicode_Check(names.ptr()) || PyBytes_Check(names.ptr())) {
    throw py::type_error(std::string(what) + " must be a list of names, not a text: got " + given);
  }
  // Accepts any iterable and copies it, so a tuple of names passes and the caller's own object is
  // not the one returned. On failure the pending Python error is cleared before the TypeError with
  // the clearer text replaces it.
  PyObject* listed = PySequence_List(names.ptr());
  if (listed == nullptr) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be a list of names, got " + given);
  }
  py::list result = py::reinterpret_steal<py::list>(listed);
  for (py::handle name : result) {
    if (!PyUnicode_Check(name.ptr())) {
      throw py::type_error(std::string(what) + " must hold names (str), got " +
                           py::repr(name).cast<std::string>() + " in " + given);
    }
  }
  return std::move(result);
}

// Every argument is checked before anything changes.
void register_dendrite_variant_values(py::object tensor_values, py::object single_values,
                                      py::object reinit_skip_values) {
  // The lookups, the three checks and the concatenation below can all raise, so they come before
  // the first `extend`; a bad third argument then leaves the first two lists untouched.
  py::object host_modules = dendrite_ops::host_modules();
  py::module_ self = this_module();
  py::object tensor_names = checked_names(tensor_values, "tensor_values");
  py::object single_names = checked_names(single_values, "single_values");
  py::object skip_values;
  if (truthy(checked_names(reinit_skip_values, "reinit_skip_values"))) {
    // A new list: references to the old one keep what they held.
    skip_values = concatenated(self.attr("NON_LIVE_SKIP_VALUES"), reinit_skip_values);
  }
  // None and an empty list both skip the block, caches included. `extend` changes the list in
  // place, so existing references see the new names, and nothing filters duplicates: registering a
  // name twice stores it twice. The caches are reset after the list has grown.
  if (truthy(tensor_names)) {
    self.attr("_variant_tensor_values").attr("extend")(tensor_names);
    clear_host_caches(host_modules, "tensor");
  }
  if (truthy(single_names)) {
    self.attr("_variant_single_values").attr("extend")(single_names);
    clear_host_caches(host_modules, "single");
  }
  // Tests whether the handle was ever assigned, not whether the list is empty; it stays null when
  // no skip names were given.
  if (skip_values) {
    self.attr("NON_LIVE_SKIP_VALUES") = skip_values;
  }
}

const char* const kRegisterDoc = R"doc(Register additional tensor/single value names needed by a dendrite variant.

Call this once inside initialize_variant_dendrite, before lumorize_model, so
the host's rebuilt name lists include the names. The values are appended after both the base list and any LXT additions.

Args:
    tensor_values: Extra tensor attribute names to add to DENDRITE_TENSOR_VALUES.
    single_values: Extra scalar attribute names to add to DENDRITE_SINGLE_VALUES.
    reinit_skip_values: Names that should NOT be zeroed by reinitialize_for_xt (added to NON_LIVE_SKIP_VALUES).
)doc";

}  // namespace

void bind_registries(py::module_& m) {
  // `base` is not modified, so the caller has to use the returned list.
  m.def("update_dendrite_tensor_values",
        [](py::handle base) { return appended(base, kTensorValues); },
        py::arg("DENDRITE_TENSOR_VALUES"));
  m.def("update_dendrite_single_values",
        [](py::handle base) { return appended(base, kSingleValues); },
        py::arg("DENDRITE_SINGLE_VALUES"));
  m.attr("_variant_tensor_values") = py::list();
  m.attr("_variant_single_values") = py::list();
  m.def("register_dendrite_variant_values", &register_dendrite_variant_values, kRegisterDoc,
        py::arg("tensor_values") = py::none(), py::arg("single_values") = py::none(),
        py::arg("reinit_skip_values") = py::none());

  py::list skip;
  skip.append("normal_pass_average_d");
  m.attr("NON_LIVE_SKIP_VALUES") = skip;
  // The flag is read once, while the module is being bound; changing the setting later does not
  // alter these attributes.
  if (setting_flag("doing_thing")) {
    py::list extra;
    extra.append("normal_pass_max_mean_act");
    extra.append("parent_max_mean_act");
    m.attr("DENDRITE_SINGLE_VALUES") =
        concatenated(host_modules().attr("get_DENDRITE_SINGLE_VALUES")(), extra);
    // Replaces the one-entry list set above with a new one: "normal_pass_average_d", then
    // "normal_pass_max_mean_act". Of the two extra single values, "parent_max_mean_act" is not
    // added to the skip list.
    m.attr("NON_LIVE_SKIP_VALUES") = appended(skip, {"normal_pass_max_mean_act"});
  }

  m.def("update_value_tracker_arrays",
        [](py::handle base) { return appended(base, kTrackerArrays); },
        py::arg("VALUE_TRACKER_ARRAYS"));
}

}  // namespace lumoraxt::dendrite_ops
