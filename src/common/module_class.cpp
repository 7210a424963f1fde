#include "common/module_class.h"

namespace lumoraxt {

py::object new_module_class(py::module_& m, const char* name, const char* doc) {
  py::dict body;
  body["__module__"] = m.attr("__name__");
  body["__qualname__"] = name;
  body["__doc__"] = doc;
  py::object module_base = m.attr("nn").attr("Module");
  py::object cls = py::module_::import("builtins").attr("type")(name, py::make_tuple(module_base), body);
  // torch.jit.script asks every module for this before it compiles: a
  // forward pass in C++ has no Python source to compile. Tracing records
  // the tensor operations the forward pass runs, and works.
  std::string refusal = std::string("torch.jit.script cannot compile ") + name +
                        ": its forward pass is C++ code, without the Python source that TorchScript "
                        "scripting compiles; trace it instead, torch.jit.trace(model, example_inputs), "
                        "which gives the same outputs for inputs of that structure";
  add_method(cls, "__prepare_scriptable__", [refusal](py::handle self) -> py::object {
    throw std::runtime_error(refusal);
  }, py::arg("self"));
  m.attr(name) = cls;
  return cls;
}

void init_module_base(py::handle self) {
  this_module().attr("nn").attr("Module").attr("__init__")(self);
}

}  // namespace lumoraxt
