// Parameter roles: the `parameter_type` attribute on each torch parameter
// that decides which optimizer holds it in n mode and in p mode.
#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {

void set_parameters(py::object module, py::object parameter_type) {
  for (py::handle named : module.attr("named_parameters")()) {
    named[py::int_(1)].attr("parameter_type") = parameter_type;
  }
}

// Only parameters that are attributes of the module itself; a submodule is
// not a parameter, so its parameters keep their role.
void set_main_parameters(py::object module) {
  py::object parameter_class = py::module_::import("torch.nn").attr("Parameter");
  py::object names = py::reinterpret_steal<py::object>(PyObject_Dir(module.ptr()));
  if (!names) {
    throw py::error_already_set();
  }
  for (py::handle name : names) {
    if (py::str(name).cast<std::string>().rfind("__", 0) == 0) {
      continue;
    }
    py::object value;
    try {
      value = py::getattr(module, name);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) {
        throw;
      }
      continue;
    }
    if (py::isinstance(value, parameter_class)) {
      value.attr("parameter_type") = "neuron";
    }
  }
}

// The role setters go through the module's `set_parameters`, looked up at
// each call.
void set_role(py::object module, const char* role) {
  module_global(this_module(), "set_parameters")(module, role);
}

}  // namespace

void bind_param_roles(py::module_& m) {
  m.def("set_parameters", &set_parameters,
        "Initialize parameters XT by setting parameter_type for all parameters",
        py::arg("module"), py::arg("parameter_type"));
  m.def("set_main_parameters", &set_main_parameters,
        "Initialize parameters XT by setting parameter_type for only top-level parameters",
        py::arg("module"));
  m.def("set_neuron_parameters", [](py::object module) { set_role(module, "neuron"); },
        "Neuron parameters train during n mode", py::arg("module"));
  m.def("set_dendrite_parameters", [](py::object module) { set_role(module, "dendrite"); },
        "dendrite parameters train during n mode if learn_dendrites_live is true",
        py::arg("module"));
  m.def("set_candidate_parameters", [](py::object module) { set_role(module, "candidate"); },
        "candidate parameters train during p mode", py::arg("module"));
  m.def("set_ignored_parameters", [](py::object module) { set_role(module, "ignored"); },
        "ignored parameters never train", py::arg("module"));
}

}  // namespace lumoraxt::dendrite_ops
