// Python-interop helpers shared by every extension module: host look-ups,
// printing, replaceable module globals, debugger stops and fatal exits.
#pragma once

#include "common/pch.h"

namespace lumoraxt {

namespace py = pybind11;

// Each extension module records its own module object when it is imported.
// The common code is a static library linked into every module separately, so
// each module keeps its own record. From then on the module's functions get
// docstrings that open with their own text, without pybind11's generated
// signature line.
void set_this_module(const py::module_& m);
py::module_ this_module();

// Imports the host module `name` (e.g. "lumora.globals_lumora") at a module's
// import, to be bound there under its alias; an ImportError names it.
py::module_ import_host(const char* name);

// The host's globals module, looked up as the alias `GLM` of this module at
// every call, so rebinding `<module>.GLM` takes effect at the next use.
py::object host_globals();

// `GLM.pc.get_<name>()`, asked anew at every call: settings are never cached.
// `name` must be a string literal (its address keys the getter's name).
py::object setting(const char* name);
bool setting_flag(const char* name);

// `GLM.lmr_tracker.member_vars["mode"]`, read anew at every call.
py::object tracker_mode();

// A module-level global looked up on the module object at call time, so that
// rebinding it after import takes effect at the next call.
inline py::object module_global(py::handle module, const char* name) {
  return module.attr(name);
}

// Prints through Python's `print`, so output is captured like any Python output.
template <typename... Args>
void print(Args&&... args) {
  py::print(std::forward<Args>(args)...);
}

// printf-style "%s" substitution of one value, as the diagnostics are worded.
std::string format1(const char* pattern, py::handle value);

// "Stop in the interactive debugger" for a diagnostic, named by `cause` (a
// string literal): calls `sys.breakpointhook()`, so the standard
// PYTHONBREAKPOINT=0 turns every stop off. Without a terminal on standard
// input (nohup, cron, a batch job, a pipe) the debugger would end the run or
// wait for input forever, so the default hook is then not called and one
// line says the stop was skipped; a hook of the user's own (a replaced
// `sys.breakpointhook` or a set PYTHONBREAKPOINT) is always called.
// A cause stops at most once per phase (n or p phase of the global
// tracker): a diagnostic that comes with every batch or epoch would
// otherwise stop at each. A debugger that the hook starts stops at the next
// line of the user's own code, the innermost Python code outside the add-on
// and the host (not in whatever Python code the add-on or the host runs
// next), and one line just before the stop says what stopped, that `c`
// continues and that PYTHONBREAKPOINT=0 turns the stops off.
void debugger_stop(const char* cause);

// Ends the process with a failure status by raising SystemExit(1) through
// `sys.exit`; a crash must never report success.
[[noreturn]] void end_process();

// Prints the traceback of `error` (chained exceptions included) to standard
// error, then each line of `explanation`, then ends the process.
[[noreturn]] void fail_with_traceback(py::error_already_set& error,
                                      const std::vector<std::string>& explanation);

// Python's recursion guard for one level of a walk over a user's structure:
// a structure that holds itself, or nests deeper than the recursion limit,
// raises RecursionError (its message ending in `where`) instead of
// exhausting the C stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where);
  ~RecursionGuard();
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Python's `a == b` and `bool(value)`; errors raised by Python propagate.
bool equal(py::handle a, py::handle b);
bool truthy(py::handle value);

// Python's `item in container`.
bool contains(py::handle container, py::handle item);

// Python `value == number`, with a fast path for plain ints and floats;
// anything else (e.g. a one-element tensor) is compared by Python.
bool equals_int(py::handle value, int64_t number);

// A `torch.device` object as a C++ device; TypeError naming `what` otherwise.
at::Device to_device(py::handle device, const char* what);

// The tensor held by a Python object; `what` names it in the TypeError.
at::Tensor tensor_of(py::handle object, const char* what);

// `fn(*args, **kwargs)` for any iterable `args` and mapping `kwargs`.
py::object call_unpacked(py::handle fn, py::handle args, py::handle kwargs);

// Python's `getattr(obj, name, None)`: only an AttributeError reads as None.
py::object getattr_or_none(py::handle obj, py::handle name);

// Whether `parameter.parameter_type` is `role`.
bool has_role(py::handle parameter, const char* role);

// Whether `obj` has the attribute `name` (a mark set on it), which is then
// removed.
bool take_mark(py::handle obj, const char* name);

// The name of the class of `value` (`type(value).__name__`).
std::string type_name(py::handle value);

// Slot of the per-device stacks for a tensor on `device`: 0 on the CPU,
// otherwise the device index (so the CPU and GPU 0 share slot 0).
inline int64_t device_slot(const at::Device& device) {
  return device.is_cpu() ? 0 : device.index();
}

}  // namespace lumoraxt
