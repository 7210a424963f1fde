// Parameter-group filtering: an optimizer built over all of a network's
// parameters keeps, for the current mode, only those whose role trains in
// that mode. Dropped parameters and their optimizer state are discarded, so
// each mode needs an optimizer built and filtered afresh.
#include <optional>
#include <unordered_set>

#include "train_monitor/train_monitor.h"

namespace lumoraxt::train_monitor {

namespace {

// The parameter's role, or nothing when it has none (an AttributeError);
// any other error of the look-up propagates.
std::optional<py::object> role_of(py::handle parameter) {
  PyObject* role = PyObject_GetAttrString(parameter.ptr(), "parameter_type");
  if (role == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return std::nullopt;
  }
  return py::reinterpret_steal<py::object>(role);
}

void report_untyped(py::handle parameter, const char* mode) {
  print(std::string("Rozazozer WARNING: Parameter does not have parameter_type attribute in ") +
        mode + " mode");
  print(
      "You can find the name of this param by going \"up\" in the stack trace to where your model "
      "exists locally and calling:");
  print("ULM.find_param_name_by_id(model," + std::to_string(reinterpret_cast<uintptr_t>(parameter.ptr())) +
        ")");
  print("Ensure that containing module is either lumorized or tracked,");
  print("or if that module must not be because a submodule will be, ");
  print(
      "then add the parameter by the name that got printed with "
      "GLM.pc.append_parameter_ids_to_track([param_name_by_id_from_above])");
  print("Detailed instructions in debugging.md");
  debugger_stop("untyped parameter");
}

// The parameters of `params` that train in `mode`, in the order given:
// neurons (and installed dendrites when dendrite_update_mode is on) in n
// mode, candidates in p mode, none in any other mode. An untyped parameter
// is kept in n mode only.
py::list filter_single_param_group(py::object params, py::object mode,
                                   py::object debug_missing_types) {
  py::list kept;
  const bool n_mode = equal(mode, py::str("n"));
  if (!n_mode && !equal(mode, py::str("p"))) {
    return kept;
  }
  for (py::handle parameter : params) {
    std::optional<py::object> role = role_of(parameter);
    bool keep;
    if (!role) {
      if (truthy(debug_missing_types)) {
        report_untyped(parameter, n_mode ? "n" : "p");
      }
      keep = n_mode;
    } else if (n_mode) {
      keep = equal(*role, py::str("neuron")) ||
             (equal(*role, py::str("dendrite")) && setting_flag("dendrite_update_mode"));
    } else {
      keep = equal(*role, py::str("candidate"));
    }
    if (keep) {
      kept.append(parameter);
    }
  }
  return kept;
}

size_t parameter_count(py::handle param_groups) {
  size_t count = 0;
  for (py::handle group : param_groups) {
    count += py::len(group[py::str("params")]);
  }
  return count;
}

// LBFGS steps over its own reference to the list of its single group's
// parameters, `_params`, not over `param_groups`: it is pointed at the
// filtered list, so that it too trains only the parameters of the mode.
void follow_own_parameter_list(py::handle optimizer, const py::list& groups) {
  py::object old_groups = optimizer.attr("param_groups");
  if (py::len(old_groups) == 0 ||
      !getattr_or_none(optimizer, py::str("_params")).is(old_groups[py::int_(0)][py::str("params")])) {
    return;
  }
  py::object kept = py::list();
  if (py::len(groups) != 0) {
    kept = groups[0][py::str("params")];
  }
  optimizer.attr("_params") = kept;
}

void filter_params(py::object optimizer, py::object debug_missing_types) {
  py::object mode = global_tracker().attr("member_vars")[py::str("mode")];
  const size_t before = parameter_count(optimizer.attr("param_groups"));
  py::list groups;
  std::unordered_set<PyObject*> kept_parameters;
  py::object filter_group = module_function("filter_single_param_group");
  for (py::handle group : optimizer.attr("param_groups")) {
    py::list params(group[py::str("params")]);
    py::object kept = filter_group(params, mode, debug_missing_types);
    if (py::len(kept) == 0) {
      continue;
    }
    py::object copy = group.attr("copy")();
    copy[py::str("params")] = kept;
    groups.append(copy);
    for (py::handle parameter : kept) {
      kept_parameters.insert(parameter.ptr());
    }
  }
  follow_own_parameter_list(optimizer, groups);
  optimizer.attr("param_groups") = groups;
  py::object state = optimizer.attr("state");
  for (py::handle key : py::list(state.attr("keys")())) {
    if (kept_parameters.count(key.ptr()) == 0) {
      state.attr("__delitem__")(key);
    }
  }
  if (setting_flag("verbose")) {
    print("Filtered optimizer parameters: mode=" + py::str(mode).cast<std::string>() + ", " +
          std::to_string(parameter_count(groups)) + " params selected from " +
          std::to_string(before) + " total. " + std::to_string(py::len(groups)) +
          " param-groups remain.");
  }
}

}  // namespace

void bind_param_filter(py::module_& m) {
  m.def("filter_params", &filter_params,
        "Keeps in the optimizer's parameter groups only the parameters that train in the current "
        "mode; drops emptied groups and the state of every dropped parameter.",
        py::arg("optimizer"), py::arg("debug_missing_types") = true);
  m.def("filter_single_param_group", &filter_single_param_group,
        "The parameters of one group that train in `mode`, in order.", py::arg("params"),
        py::arg("mode"), py::arg("debug_missing_types") = true);
}

}  // namespace lumoraxt::train_monitor
