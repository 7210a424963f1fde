// Which modules of a network would receive gradients: one line per module
// reached, in pre-order, with 1 when a parameter in or below it is trainable.
#include "net_tools/net_tools.h"

#include "common/module_walk.h"

namespace lumoraxt::net_tools {

namespace {

bool check_requires_grad(py::handle module) {
  for (py::handle parameter : module.attr("parameters")()) {
    if (truthy(parameter.attr("requires_grad"))) {
      return true;
    }
  }
  return false;
}

// `int(value)` in decimal, as "%d" formats it: 1 or 0 for a truth value.
std::string as_decimal(py::handle value) {
  py::object number = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
  if (!number) {
    throw py::error_already_set();
  }
  return py::str(number);
}

// Every module reached is printed, once per path leading to it; only what
// leads back to the visited module or one enclosing it is not entered.
void debug_print_grad_modules(py::object net, int64_t depth, const std::string& name_so_far) {
  WalkFrame frame(net);
  py::module_ m = this_module();
  print(name_so_far + ": has req grads: " + as_decimal(m.attr("check_requires_grad")(net)));
  py::list names = member_names(net);
  int64_t next_depth = depth + 1;
  if (is_sequence_container(net)) {
    for_each_child(net, [&](const py::str& key, py::handle) {
      py::object child = net.attr("get_submodule")(key);
      if (!frame.leads_back(child)) {
        m.attr("debug_print_grad_modules")(child, next_depth, name_so_far + "." + key.cast<std::string>());
      }
    });
    return;
  }
  for_each_member(net, names, [&](const py::str& member) {
    py::object value = getattr_or_none(net, member);
    if (is_module(value) && !frame.leads_back(value)) {
      m.attr("debug_print_grad_modules")(value, next_depth, name_so_far + "." + member.cast<std::string>());
    }
  });
}

}  // namespace

void bind_grad_printout(py::module_& m) {
  m.def("check_requires_grad", &check_requires_grad, py::arg("module"),
        "True when some parameter of `module` or of a module below it requires a gradient.");
  m.def("debug_print_grad_modules", &debug_print_grad_modules, py::arg("net"), py::arg("depth"),
        py::arg("name_so_far"),
        "Prints, for `net` and every module reached below it, its name followed by "
        "\": has req grads: \" and 1 or 0 (see check_requires_grad).");
}

}  // namespace lumoraxt::net_tools
