#include "common/module_class.h"

namespace lumoraxt {

py::object new_module_class(py::module_& m, const char* name, const char* doc) {
  py::dict body;
  body["__module__"] = m.attr("__name__");
  body["__qualname__"] = name;
  body["__doc__"] = doc;
  py::object module_base = m.attr("nn").attr("Module");
  py::object cls = py::module_::import("builtins").attr("type")(name, py::make_tuple(module_base), body);
  m.attr(name) = cls;
  return cls;
}

void init_module_base(py::handle self) {
  this_module().attr("nn").attr("Module").attr("__init__")(self);
}

}  // namespace lumoraxt
