#include "common/host.h"

namespace lumoraxt {

py::module_ host_globals() {
  return py::module_::import("lumora.globals_lumora");
}

py::module_ host_modules() {
  return py::module_::import("lumora.modules_lumora");
}

py::object setting(const char* name) {
  std::string getter = std::string("get_") + name;
  return host_globals().attr("pc").attr(getter.c_str())();
}

bool setting_flag(const char* name) {
  return py::bool_(setting(name));
}

py::object tracker_mode() {
  return host_globals().attr("lmr_tracker").attr("member_vars")["mode"];
}

std::string format1(const char* pattern, py::handle value) {
  std::string out = pattern;
  auto at = out.find("%s");
  if (at != std::string::npos) {
    out.replace(at, 2, py::str(value).cast<std::string>());
  }
  return out;
}

void debugger_stop() {
  py::module_::import("sys").attr("breakpointhook")();
}

void end_process() {
  py::module_::import("sys").attr("exit")(1);
  throw std::logic_error("sys.exit returned");  // unreachable: sys.exit raises
}

void fail_with_traceback(py::error_already_set& error,
                         const std::vector<std::string>& explanation) {
  py::module_::import("traceback").attr("print_exception")(error.value());
  for (const auto& line : explanation) {
    print(line);
  }
  end_process();
}

}  // namespace lumoraxt
