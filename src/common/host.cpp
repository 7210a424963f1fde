#include "common/host.h"

#include <unordered_map>

namespace lumoraxt {

namespace {
PyObject* module_object = nullptr;  // kept alive for the life of the process
}

void set_this_module(const py::module_& m) {
  Py_XDECREF(module_object);
  module_object = m.ptr();
  Py_INCREF(module_object);
  // pybind11's options hold while their object lives, and this one lives as
  // long as the module: every function it defines keeps only its own text.
  static py::options options;
  options.disable_function_signatures();
}

py::module_ this_module() {
  return py::reinterpret_borrow<py::module_>(module_object);
}

py::module_ import_host(const char* name) {
  try {
    return py::module_::import(name);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) {
      throw;
    }
    std::string module_name = py::str(this_module().attr("__name__"));
    throw py::import_error(module_name + " needs the host library module '" + name +
                           "', which could not be imported: " + std::string(py::str(error.value())));
  }
}

namespace {

// Settings and the tracker's mode are read many times per batch. Building and
// hashing a fresh Python string for each name at every read would cost about
// as much as the read itself, so these names are interned once and kept for
// the life of the process: each handle holds a reference that is never given
// back.
py::handle intern(const std::string& text) {
  PyObject* name = PyUnicode_InternFromString(text.c_str());
  if (name == nullptr) {
    throw py::error_already_set();
  }
  return name;
}

// "get_<name>" for a setting name; setting names are string literals, so
// their addresses identify them.
py::handle getter_name(const char* name) {
  static std::unordered_map<const char*, py::handle> names;
  auto found = names.find(name);
  if (found == names.end()) {
    found = names.emplace(name, intern(std::string("get_") + name)).first;
  }
  return found->second;
}

}  // namespace

py::object host_globals() {
  static const py::handle name = intern("GLM");
  return this_module().attr(name);
}

py::object setting(const char* name) {
  static const py::handle pc = intern("pc");
  py::object config = host_globals().attr(pc);
  PyObject* value = PyObject_CallMethodNoArgs(config.ptr(), getter_name(name).ptr());
  if (value == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

bool setting_flag(const char* name) {
  return truthy(setting(name));
}

py::object tracker_mode() {
  static const py::handle tracker = intern("lmr_tracker");
  static const py::handle member_vars = intern("member_vars");
  static const py::handle mode = intern("mode");
  return host_globals().attr(tracker).attr(member_vars)[mode];
}

std::string format1(const char* pattern, py::handle value) {
  std::string out = pattern;
  auto at = out.find("%s");
  if (at != std::string::npos) {
    out.replace(at, 2, py::str(value).cast<std::string>());
  }
  return out;
}

RecursionGuard::RecursionGuard(const char* where) {
  if (Py_EnterRecursiveCall(where) != 0) {
    throw py::error_already_set();
  }
}

RecursionGuard::~RecursionGuard() {
  Py_LeaveRecursiveCall();
}

bool equal(py::handle a, py::handle b) {
  py::object result = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
  if (!result) {
    throw py::error_already_set();
  }
  return truthy(result);
}

bool contains(py::handle container, py::handle item) {
  int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) {
    throw py::error_already_set();
  }
  return found == 1;
}

bool truthy(py::handle value) {
  int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) {
    throw py::error_already_set();
  }
  return truth != 0;
}

bool equals_int(py::handle value, int64_t number) {
  if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    long long held = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    return overflow == 0 && held == number;
  }
  if (PyFloat_CheckExact(value.ptr())) {
    return PyFloat_AS_DOUBLE(value.ptr()) == static_cast<double>(number);
  }
  return equal(py::int_(number), value);
}

at::Device to_device(py::handle device, const char* what) {
  if (!THPDevice_Check(device.ptr())) {
    throw py::type_error(std::string(what) + " must be a torch.device, got " +
                         py::repr(device).cast<std::string>());
  }
  return reinterpret_cast<THPDevice*>(device.ptr())->device;
}

at::Tensor tensor_of(py::handle object, const char* what) {
  if (!THPVariable_Check(object.ptr())) {
    throw py::type_error(std::string(what) + " must be a tensor, got " +
                         py::repr(object).cast<std::string>());
  }
  return THPVariable_Unpack(object.ptr());
}

py::object call_unpacked(py::handle fn, py::handle args, py::handle kwargs) {
  py::tuple positional = py::reinterpret_steal<py::tuple>(PySequence_Tuple(args.ptr()));
  if (!positional) {
    throw py::error_already_set();
  }
  py::dict keywords = PyDict_Check(kwargs.ptr()) ? py::reinterpret_borrow<py::dict>(kwargs)
                                                 : py::dict(py::reinterpret_borrow<py::object>(kwargs));
  PyObject* result = PyObject_Call(fn.ptr(), positional.ptr(), keywords.ptr());
  if (result == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(result);
}

py::object getattr_or_none(py::handle obj, py::handle name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value != nullptr) {
    return py::reinterpret_steal<py::object>(value);
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
    throw py::error_already_set();
  }
  PyErr_Clear();
  return py::none();
}

bool has_role(py::handle parameter, const char* role) {
  return equal(getattr_or_none(parameter, py::str("parameter_type")), py::str(role));
}

bool take_mark(py::handle obj, const char* name) {
  if (!py::hasattr(obj, name)) {
    return false;
  }
  py::delattr(obj, name);
  return true;
}

std::string type_name(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__"));
}

namespace {

constexpr const char* kStopSkipped =
    "Debugger stop skipped: standard input is not a terminal (PYTHONBREAKPOINT=pdb.set_trace stops anyway)";

// Whether the user chose what a stop does: a `sys.breakpointhook` of their
// own, or a `PYTHONBREAKPOINT` that the standard hook reads at every call
// (unless the interpreter ignores the environment).
bool hook_chosen_by_user(const py::module_& sys) {
  if (!sys.attr("breakpointhook").is(sys.attr("__breakpointhook__"))) {
    return true;
  }
  return !truthy(sys.attr("flags").attr("ignore_environment")) &&
         truthy(py::module_::import("os").attr("environ").attr("get")("PYTHONBREAKPOINT", ""));
}

// A missing, closed or unreadable standard input is not a terminal either.
bool stdin_is_terminal(const py::module_& sys) {
  py::object in = sys.attr("stdin");
  if (in.is_none()) {
    return false;
  }
  try {
    return truthy(in.attr("isatty")());
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) {
      throw;
    }
    return false;
  }
}

// Tracker attribute: for each cause that stopped, the phase it stopped in.
constexpr const char* kStopsMade = "_xt_debugger_stops";

// Whether `cause` makes its first stop of the global tracker's current
// phase, which is then recorded. A phase is told by the number of mode
// switches the host recorded (member_vars["switch_epochs"]). Without a
// tracker that answers, or takes the record, every stop is made: a
// diagnostic must not fail for want of its bookkeeping.
bool first_stop_in_phase(const char* cause) {
  try {
    py::object tracker = host_globals().attr("lmr_tracker");
    py::int_ phase(py::len(tracker.attr("member_vars")["switch_epochs"]));
    py::object made = getattr_or_none(tracker, py::str(kStopsMade));
    if (!py::isinstance<py::dict>(made)) {
      made = py::dict();
      tracker.attr(kStopsMade) = made;
    }
    py::str key(cause);
    if (contains(made, key) && equal(made[key], phase)) {
      return false;
    }
    made[key] = phase;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) {
      throw;
    }
  }
  return true;
}

// Said just before a debugger stop, which otherwise shows only a prompt.
constexpr const char* kStopped =
    "A consistency check stopped in the debugger at the next line of your code (its explanation is "
    "above): c continues, and PYTHONBREAKPOINT=0 turns these stops off";

// Python code of the add-on's and the host's packages: a stop there would
// show code the user did not write.
bool in_our_packages(py::handle frame) {
  py::object name = frame.attr("f_globals").attr("get")("__name__", "");
  if (!py::isinstance<py::str>(name)) {
    return false;
  }
  for (const char* package : {"lumoraxt", "lumora"}) {
    if (equal(name, py::str(package)) || truthy(name.attr("startswith")(std::string(package) + "."))) {
      return true;
    }
  }
  return false;
}

// The frame a stop lands in: the innermost Python frame outside the add-on
// and the host (the user's script, or a library of theirs that called the
// host); the innermost frame when there is none outside; null without any.
py::object user_frame() {
  py::object innermost = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  for (py::object frame = innermost; frame && !frame.is_none(); frame = frame.attr("f_back")) {
    if (!in_our_packages(frame)) {
      return frame;
    }
  }
  return innermost;
}

// pdb, and every debugger built on bdb, starts by stopping at the next
// Python event anywhere: with the add-on still running, that is the first
// Python code it calls after the stop, such as a host getter. A debugger the
// hook started (a tracer other than `before`) is told instead to stop at the
// next line of `frame`, in the user's code, and one line before it says
// what stopped and how to go on. Tracing is off meanwhile, so that neither
// is itself traced.
void stop_in_user_code(const py::module_& sys, py::handle before, py::handle frame) {
  py::object tracer = sys.attr("gettrace")();
  if (!frame || tracer.is_none() || tracer.is(before)) {
    return;
  }
  sys.attr("settrace")(py::none());
  try {
    py::object debugger = getattr_or_none(tracer, py::str("__self__"));
    if (py::isinstance(debugger, py::module_::import("bdb").attr("Bdb"))) {
      debugger.attr("set_next")(frame);
      print(kStopped);
    }
  } catch (py::error_already_set&) {
    sys.attr("settrace")(tracer);
    throw;
  }
  sys.attr("settrace")(tracer);
}

}  // namespace

void debugger_stop(const char* cause) {
  if (!first_stop_in_phase(cause)) {
    return;
  }
  py::module_ sys = py::module_::import("sys");
  if (!hook_chosen_by_user(sys) && !stdin_is_terminal(sys)) {
    print(kStopSkipped);
    return;
  }
  py::object frame = user_frame();
  py::object before = sys.attr("gettrace")();
  sys.attr("breakpointhook")();
  stop_in_user_code(sys, before, frame);
}

void end_process() {
  py::module_::import("sys").attr("exit")(1);
  throw std::logic_error("sys.exit returned");  // unreachable: sys.exit raises
}

void fail_with_traceback(py::error_already_set& error,
                         const std::vector<std::string>& explanation) {
  py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
  py::module_::import("traceback").attr("print_exception")(error.type(), error.value(), trace);
  for (const auto& line : explanation) {
    print(line);
  }
  end_process();
}

}  // namespace lumoraxt
