// Python classes deriving from torch.nn.Module whose methods are C++
// functions: the segment layer and the cascade module are such classes.
#pragma once

#include "common/host.h"

namespace lumoraxt {

// A new class `name` deriving from the calling module's `nn.Module`, bound on
// that module and named after it (`__module__`, `__qualname__`), so that
// whole-module pickles refer to it as <module>.<name> and find it there.
py::object new_module_class(py::module_& m, const char* name, const char* doc);

// `nn.Module.__init__(self)`, with the calling module's `nn`.
void init_module_base(py::handle self);

// Adds `fn`, which takes `self` first, to `cls` as the method `name`.
// pybind11 treats a function named `__init__` as the constructor of a bound
// C++ type, so a constructor keeps the class name as its own name; every
// method is wrapped as an instance method by hand.
template <typename Func, typename... Extra>
void add_method(py::handle cls, const char* name, Func&& fn, const Extra&... extra) {
  bool constructor = std::string(name) == "__init__";
  std::string own_name = constructor ? py::str(cls.attr("__name__")).cast<std::string>() : name;
  py::cpp_function function(std::forward<Func>(fn), py::name(own_name.c_str()), extra...);
  PyObject* method = PyInstanceMethod_New(function.ptr());
  if (method == nullptr) {
    throw py::error_already_set();
  }
  py::setattr(cls, name, py::reinterpret_steal<py::object>(method));
}

}  // namespace lumoraxt
