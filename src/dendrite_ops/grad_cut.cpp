// Gradient cutting: a walk over nested call arguments that replaces every
// tensor by a copy without autograd history and reports the device of the
// last tensor it met.
#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {

// A tensor, cut when killing: the copy has the same values, storage of its
// own and no history. (Cutting through the zero-gradient identity first, as
// `grad_killer` does, gives the same tensor once detached, so it is skipped.)
py::object walk_tensor(py::handle in_vals, bool killing, py::object& device,
                       std::vector<at::Tensor>* copies) {
  const at::Tensor& tensor = THPVariable_Unpack(in_vals.ptr());
  at::OptionalDeviceGuard guard(at::device_of(tensor));
  device = py::reinterpret_steal<py::object>(THPDevice_New(tensor.device()));
  if (!killing) {
    return py::reinterpret_borrow<py::object>(in_vals);
  }
  at::Tensor copy = tensor.detach().clone();
  if (copies != nullptr) {
    copies->push_back(copy);
  }
  return py::cast(std::move(copy));
}

// `device` becomes the device of each tensor met, so the last one wins.
// Exact containers only: subclasses (named tuples, torch.Size, OrderedDict,
// list subclasses) pass through unvisited, like any other object.
py::object walk(py::handle in_vals, bool killing, py::object& device, std::vector<at::Tensor>* copies) {
  PyObject* obj = in_vals.ptr();
  if (!PyList_CheckExact(obj) && !PyTuple_CheckExact(obj) && !PyDict_CheckExact(obj)) {
    return THPVariable_Check(obj) ? walk_tensor(in_vals, killing, device, copies)
                                  : py::reinterpret_borrow<py::object>(in_vals);
  }
  // A container that holds itself raises RecursionError, as in Python code.
  RecursionGuard guard(" while cutting the gradients of nested arguments");
  if (PyList_CheckExact(obj)) {
    Py_ssize_t length = PyList_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < length; ++i) {
      PyObject* held = PyList_GetItem(obj, i);  // bounds-checked, should the list shrink
      if (held == nullptr) {
        throw py::error_already_set();
      }
      py::object item = walk(py::reinterpret_borrow<py::object>(held), killing, device, copies);
      if (PyList_SetItem(obj, i, item.release().ptr()) != 0) {
        throw py::error_already_set();
      }
    }
    return py::reinterpret_borrow<py::object>(in_vals);
  }
  if (PyTuple_CheckExact(obj)) {
    Py_ssize_t length = PyTuple_GET_SIZE(obj);
    if (length == 0) {
      return py::reinterpret_borrow<py::object>(in_vals);
    }
    py::tuple walked(length);
    for (Py_ssize_t i = 0; i < length; ++i) {
      walked[i] = walk(PyTuple_GET_ITEM(obj, i), killing, device, copies);
    }
    return std::move(walked);
  }
  if (PyDict_CheckExact(obj)) {
    // Values may be replaced while iterating as long as the keys stay. Key
    // and value are held while the value is walked: cutting a tensor may run
    // Python code (a tensor subclass's own dispatch), which may change the dict.
    PyObject* borrowed_key;
    PyObject* borrowed_value;
    Py_ssize_t position = 0;
    while (PyDict_Next(obj, &position, &borrowed_key, &borrowed_value)) {
      py::object key = py::reinterpret_borrow<py::object>(borrowed_key);
      py::object walked = walk(py::reinterpret_borrow<py::object>(borrowed_value), killing, device, copies);
      if (PyDict_SetItem(obj, key.ptr(), walked.ptr()) != 0) {
        throw py::error_already_set();
      }
    }
  }
  return py::reinterpret_borrow<py::object>(in_vals);  // a dict, changed in place
}

py::object forward_identity(py::handle ctx, py::object inp) {
  return inp;
}

at::Tensor backward_zero(py::handle ctx, const at::Tensor& grad_out) {
  return grad_out * 0;  // zero, and NaN where the incoming gradient is not finite
}

py::object grad_killer(py::object inp) {
  py::module_ builtins = py::module_::import("builtins");
  py::object staticmethod = builtins.attr("staticmethod");
  py::dict body;
  body["__module__"] = this_module().attr("__name__");
  body["__qualname__"] = "grad_killer.<locals>.Killer";
  body["forward"] = staticmethod(py::cpp_function(&forward_identity));
  body["backward"] = staticmethod(py::cpp_function(&backward_zero));
  py::object function_base = py::module_::import("torch.autograd").attr("Function");
  py::object killer = builtins.attr("type")("Killer", py::make_tuple(function_base), body);
  return killer.attr("apply")(inp);
}

py::tuple preprocess_xt(py::args args, py::kwargs kwargs) {
  py::object args2 = killer_recursive(args, setting_flag("dendrite_graph_mode")).first;
  py::object kwargs2 = killer_recursive(kwargs, setting_flag("dendrite_graph_mode")).first;
  return py::make_tuple(args2, kwargs2);
}

}  // namespace

std::pair<py::object, py::object> killer_recursive(py::handle in_vals, bool killing,
                                                   std::vector<at::Tensor>* copies) {
  py::object device = py::none();
  py::object value = walk(in_vals, killing, device, copies);
  return {value, device};
}

void bind_grad_cut(py::module_& m) {
  m.def("killer_recursive",
        [](py::handle in_vals, py::handle killing) {
          auto walked = killer_recursive(in_vals, truthy(killing));
          return py::make_tuple(walked.first, walked.second);
        },
        py::arg("in_vals"), py::arg("killing"));
  m.def("grad_killer", &grad_killer, py::arg("inp"));
  m.def("preprocess_xt", &preprocess_xt);
}

}  // namespace lumoraxt::dendrite_ops
