/*
 * Supports recursive walks over a network's modules. A WalkFrame keeps its object on a per-thread
 * path while it lives, so leads_back can spot a member that would restart the walk on an object
 * still being visited.
 */
#include "common/module_walk.h"

#include <algorithm>

namespace lumoraxt {

namespace {

// Objects being visited on this thread, root first. They are borrowed: each
// is held by the arguments of the visit that pushed it.
thread_local std::vector<PyObject*> walk_path;

py::object torch_nn() {
  return this_module().attr("nn");
}

bool type_derives(py::handle value, py::handle base) {
  int subclass = PyObject_IsSubclass(py::type::of(value).ptr(), base.ptr());
  if (subclass < 0) {
    throw py::error_already_set();
  }
  return subclass == 1;
}

}  // namespace

// If the guard throws, neither this body nor the destructor runs, so push and pop stay paired.
WalkFrame::WalkFrame(py::handle net) : guard_(" while walking the modules of a network"), net_(net) {
  walk_path.push_back(net.ptr());
}

WalkFrame::~WalkFrame() {
  walk_path.pop_back();
}

bool WalkFrame::leads_back(py::handle value) const {
  // Equality with the current object is tried first and can run Python code; identity then catches
  // ancestors further up the path.
  return equal(net_, value) ||
         std::find(walk_path.begin(), walk_path.end(), value.ptr()) != walk_path.end();
}

bool is_sequence_container(py::handle net) {
  py::object nn = torch_nn();
  return type_derives(net, nn.attr("Sequential")) || type_derives(net, nn.attr("ModuleList"));
}

bool is_module(py::handle value) {
  return type_derives(value, torch_nn().attr("Module"));
}

py::list member_names(py::handle net) {
  return py::list(net.attr("__dir__")());
}

void for_each_child(py::handle net, const std::function<void(const py::str&, py::handle)>& visit) {
  for (py::handle item : net.attr("named_children")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    visit(py::str(pair[0]), pair[1]);
  }
}

void for_each_member(py::handle net, const py::list& names,
                     const std::function<void(const py::str&)>& visit) {
  for (py::handle name : names) {
    try {
      // The value is discarded, as this read only tests the name. A missing attribute reads as
      // None and is still visited; another Exception skips the name, while KeyboardInterrupt and
      // the like propagate.
      getattr_or_none(net, name);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) {
        throw;
      }
      continue;
    }
    visit(py::reinterpret_borrow<py::str>(name));
  }
}

py::object attr_unless_none(py::handle obj, py::handle name) {
  if (obj.is_none()) {
    return py::none();
  }
  return py::getattr(obj, name);
}

}  // namespace lumoraxt
