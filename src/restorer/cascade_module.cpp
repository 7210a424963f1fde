// The cascade module: the runnable form of one segment layer. It takes over
// the segment layer's layers, processors and cascade weights; a forward pass
// runs every layer on the same inputs, one after the other or each on a
// thread of its own, and combines their outputs.
#include "restorer/restorer.h"

#include <memory>

#include "common/cascade.h"
#include "common/module_class.h"

namespace lumoraxt::restorer {

namespace {

constexpr const char* kClassName = "LMRModulePyThread";

// The functions of the class's own step methods; a forward pass runs them
// inline unless the module in hand has other steps.
PyObject* own_process_and_forward = nullptr;
PyObject* own_process_and_pre = nullptr;

void register_buffer(py::handle self, const char* name, py::handle tensor) {
  self.attr("register_buffer")(name, tensor);
}

py::object detached_clone(py::handle original, const char* name) {
  return py::cast(tensor_of(original.attr(name), name).clone().detach());
}

// Cascade weights are kept from the segment layer's second entry on, as a
// persistent buffer: a view of its storage without autograd history, so the
// weights travel with the state dictionary, device moves and copies.
void init_cascade_module(py::object self, py::object original_module) {
  init_module_base(self);
  self.attr("layer_array") = original_module.attr("layer_array");
  self.attr("processor_array") = original_module.attr("processor_array");
  py::object weights = getattr_or_none(original_module, py::str("skip_weights"));
  bool keeps_weights = !weights.is_none() && py::len(weights) > 1;
  register_buffer(self, "node_index", detached_clone(original_module, "node_index"));
  register_buffer(self, "module_id", detached_clone(original_module, "module_id"));
  register_buffer(self, "num_cycles", original_module.attr("num_cycles"));
  register_buffer(self, "view_tuple", original_module.attr("view_tuple"));
  if (keeps_weights) {
    register_buffer(self, "skip_weights", py::cast(tensor_of(weights, "skip_weights").slice(0, 1).detach()));
  }
}

py::list none_list(Py_ssize_t length) {
  py::list list;
  for (Py_ssize_t i = 0; i < length; ++i) {
    list.append(py::none());
  }
  return list;
}

// `layer_array[c]` runs on the inputs and its output lands in `dendrite_outs[c]`.
void process_and_forward(py::object self, py::object c, py::object dendrite_outs, py::args inputs,
                         py::kwargs kwargs) {
  py::object processor = self.attr("processor_array")[c];
  py::object layer = self.attr("layer_array")[c];
  dendrite_outs[c] = cascade::dendrite_output(layer, processor, inputs, kwargs, c.cast<Py_ssize_t>());
}

// The main module's `forward` (its hooks do not run) on the inputs; the
// output lands in the last slot of `dendrite_outs`.
void process_and_pre(py::object self, py::object dendrite_outs, py::args inputs, py::kwargs kwargs) {
  py::object layer_array = self.attr("layer_array");
  py::object main = layer_array[py::int_(-1)];
  py::object processor = self.attr("processor_array")[py::int_(-1)];
  py::object out = cascade::main_output(main.attr("forward"), processor, inputs, kwargs);
  dendrite_outs[py::int_(py::len(layer_array) - 1)] = out;
}

// Whether `self.<name>` is the class's own step `own` bound to `self`, and
// not a step of a subclass or one set on the instance.
bool is_own_step(py::handle self, const char* name, PyObject* own) {
  py::object step = self.attr(name);
  return PyMethod_Check(step.ptr()) && PyMethod_GET_SELF(step.ptr()) == self.ptr() &&
         PyMethod_GET_FUNCTION(step.ptr()) == own;
}

bool runs_own_steps(py::handle self) {
  return is_own_step(self, "process_and_forward", own_process_and_forward) &&
         is_own_step(self, "process_and_pre", own_process_and_pre);
}

// Every layer's output, each layer in turn on the caller's thread, dendrite
// layers first; the class's own steps run inline, without a method call each.
py::list run_in_turn(py::object self, Py_ssize_t count, const py::args& args, const py::kwargs& kwargs) {
  if (runs_own_steps(self)) {
    py::object processors = self.attr("processor_array");
    return cascade::layer_outputs(py::list(self.attr("layer_array")), processors, processors[py::int_(-1)],
                                  false, args, kwargs);
  }
  py::list outs = none_list(count);
  for (Py_ssize_t c = 0; c + 1 < count; ++c) {
    call_unpacked(self.attr("process_and_forward"), py::make_tuple(c, outs) + args, kwargs);
  }
  call_unpacked(self.attr("process_and_pre"), py::make_tuple(outs) + args, kwargs);
  return outs;
}

// Exceptions raised by the threads' work, one slot per layer.
using HeldErrors = std::vector<std::unique_ptr<py::error_already_set>>;

// A thread target that runs `work` and holds what it raises in its slot.
py::cpp_function holding(py::object work, std::shared_ptr<HeldErrors> errors, size_t slot) {
  return py::cpp_function([work, errors, slot](py::args args, py::kwargs kwargs) {
    try {
      call_unpacked(work, args, kwargs);
    } catch (py::error_already_set& error) {
      (*errors)[slot] = std::make_unique<py::error_already_set>(std::move(error));
    }
  });
}

// Every layer's output, one thread per layer, all created, then started and
// joined in layer order; the exception of the lowest failing layer is raised
// after the joins.
py::list run_threaded(py::object self, Py_ssize_t layers, const py::args& args, const py::kwargs& kwargs) {
  const size_t count = static_cast<size_t>(layers);
  py::list outs = none_list(layers);
  py::object thread_class = this_module().attr("Thread");
  auto errors = std::make_shared<HeldErrors>(count);
  std::vector<py::object> threads;
  for (size_t c = 0; c + 1 < count; ++c) {
    threads.push_back(thread_class(py::arg("target") = holding(self.attr("process_and_forward"), errors, c),
                                   py::arg("args") = py::make_tuple(c, outs) + args,
                                   py::arg("kwargs") = kwargs));
  }
  threads.push_back(thread_class(py::arg("target") = holding(self.attr("process_and_pre"), errors, count - 1),
                                 py::arg("args") = py::make_tuple(outs) + args, py::arg("kwargs") = kwargs));
  for (auto& thread : threads) {
    thread.attr("start")();
  }
  for (auto& thread : threads) {
    thread.attr("join")();
  }
  for (auto& error : *errors) {
    if (error) {
      throw py::error_already_set(*error);
    }
  }
  return outs;
}

py::object cascade_forward(py::object self, py::args args, py::kwargs kwargs) {
  bool threaded = truthy(this_module().attr("doing_threading"));
  const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(self.attr("layer_array")));
  if (count == 0) {
    throw py::index_error(std::string(kClassName) + " has no layers to run");
  }
  py::list outs = threaded ? run_threaded(self, count, args, kwargs) : run_in_turn(self, count, args, kwargs);
  py::object weights = getattr_or_none(self, py::str("skip_weights"));
  if (count > 1 && !weights.is_none()) {
    cascade::combine(outs, tensor_of(weights, "skip_weights"), 1, cascade::view_shape(self.attr("view_tuple")),
                     [] { return setting("lmr_forward_function"); }, kClassName);
  }
  return cascade::result(outs, self.attr("processor_array")[py::int_(-1)]);
}

}  // namespace

void bind_cascade_module(py::module_& m) {
  py::object cls = new_module_class(
      m, kClassName,
      "The runnable form of one segment layer: its dendrite layers and main module run\n"
      "on the same inputs (each on its own thread when `doing_threading` is set), and\n"
      "their outputs are combined through the cascade weights `skip_weights`.");
  add_method(cls, "__init__", &init_cascade_module, py::arg("self"), py::arg("original_module"));
  add_method(cls, "process_and_forward", &process_and_forward, py::arg("self"), py::arg("c"),
             py::arg("dendrite_outs"));
  add_method(cls, "process_and_pre", &process_and_pre, py::arg("self"), py::arg("dendrite_outs"));
  add_method(cls, "forward", &cascade_forward, py::arg("self"));
  // Held for the life of the process, like the class.
  own_process_and_forward = PyInstanceMethod_GET_FUNCTION(cls.attr("__dict__")["process_and_forward"].ptr());
  own_process_and_pre = PyInstanceMethod_GET_FUNCTION(cls.attr("__dict__")["process_and_pre"].ptr());
  Py_INCREF(own_process_and_forward);
  Py_INCREF(own_process_and_pre);
  m.attr("doing_threading") = false;
  m.attr("ModuleType") = cls;
  m.attr("loaded_full_print") = false;
}

}  // namespace lumoraxt::restorer
