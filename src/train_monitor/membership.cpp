// Debugging reports on a model's parameters: a parameter's name from its
// identity, and which parameters an optimizer holds.
#include <unordered_set>

#include "train_monitor/train_monitor.h"

namespace lumoraxt::train_monitor {

namespace {

py::object named_parameters(py::handle model) {
  return model.attr("named_parameters")(py::arg("recurse") = true);
}

// "." and the qualified name of the model's parameter whose id() is
// `param_id`, or None.
py::object find_param_name_by_id(py::object model, py::object param_id) {
  for (py::handle named : named_parameters(model)) {
    py::object parameter = named[py::int_(1)];
    if (equal(py::int_(reinterpret_cast<uintptr_t>(parameter.ptr())), param_id)) {
      return py::str("." + named[py::int_(0)].cast<std::string>());
    }
  }
  return py::none();
}

// One line per parameter of the model: its name and whether the optimizer
// holds that very object ("IN") or not ("NOT IN").
void report_optimizer_model_membership(py::object optimizer, py::object model) {
  std::unordered_set<PyObject*> held;
  for (py::handle group : optimizer.attr("param_groups")) {
    if (!group.contains("params")) {
      continue;
    }
    for (py::handle parameter : group[py::str("params")]) {
      held.insert(parameter.ptr());
    }
  }
  for (py::handle named : named_parameters(model)) {
    const bool in = held.count(named[py::int_(1)].ptr()) != 0;
    print(named[py::int_(0)].cast<std::string>() + ": " + (in ? "IN" : "NOT IN"));
  }
}

}  // namespace

void bind_membership(py::module_& m) {
  m.def("find_param_name_by_id", &find_param_name_by_id,
        "'.' and the qualified name of the model's parameter whose id() is param_id, or None.",
        py::arg("model"), py::arg("param_id"));
  m.def("report_optimizer_model_membership", &report_optimizer_model_membership,
        "Prints, for every parameter of the model, whether the optimizer holds it.",
        py::arg("optimizer"), py::arg("model"));
}

}  // namespace lumoraxt::train_monitor
