// Cleaning a trained network into its runnable form, and counting the
// parameter elements of that form (or of the training network itself).
#include "net_tools/net_tools.h"

#include <unordered_map>

#include "common/module_walk.h"
#include "common/p_mode_freeze.h"

namespace lumoraxt::net_tools {

py::object runnable_copy(py::object net) {
  py::module_ m = this_module();
  // The runnable form is what the user set up: trainable where p mode froze.
  unfreeze_after_p_mode(net);
  net = m.attr("BLM").attr("blockwise_network")(net);
  net = m.attr("ULM").attr("deep_copy_lmr")(net);
  return m.attr("CL").attr("refresh_net")(net);
}

namespace {

// The path under which the conversion walk reaches the submodule that
// `named_modules()` calls `dotted`: a child of a sequence container as
// "[key]", any other submodule as ".name".
std::string walk_path(py::handle net, const std::string& dotted) {
  std::string path;
  py::object module = py::reinterpret_borrow<py::object>(net);
  size_t start = 0;
  while (start < dotted.size()) {
    size_t end = std::min(dotted.find('.', start), dotted.size());
    std::string key = dotted.substr(start, end - start);
    path += is_sequence_container(module) ? "[" + key + "]" : "." + key;
    module = module.attr("get_submodule")(key);
    start = end + 1;
  }
  return path;
}

bool holds_parameters(py::handle module) {
  return py::iter(module.attr("parameters")()) != py::iterator::sentinel();
}

}  // namespace

void refuse_scripted_modules(py::handle net, const char* caller) {
  py::object scripted = this_module().attr("torch").attr("jit").attr("ScriptModule");
  for (py::handle item : net.attr("named_modules")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object module = pair[1];
    if (!py::isinstance(module, scripted) || !holds_parameters(module)) {
      continue;
    }
    std::string path = walk_path(net, pair[0].cast<std::string>());
    throw py::type_error(std::string(caller) + ": the network holds the scripted module " +
                         (path.empty() ? "at its root" : path) + " (" + type_name(module) +
                         "), whose parameters the host's network copy cannot carry; script modules after "
                         "cleaning the network");
  }
}

namespace {

// Parameters whose data start at one address are one tensor seen twice (tied
// weights, or one parameter under two names) and count once, with the most
// elements any of them spans; parameters that start elsewhere count apart.
// Names containing "parent_module" are references back to an enclosing
// module and are left out.
int64_t count_unique_elements(py::handle named_parameters) {
  std::unordered_map<const void*, int64_t> elements_at;
  py::str back_reference("parent_module");
  for (py::handle item : named_parameters) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (contains(pair[0], back_reference)) {
      continue;
    }
    const at::Tensor& parameter = tensor_of(pair[1], "a parameter");
    int64_t& elements = elements_at[parameter.data_ptr()];
    elements = std::max(elements, parameter.numel());
  }
  int64_t total = 0;
  for (const auto& [address, elements] : elements_at) {
    total += elements;
  }
  return total;
}

py::object clean_net(py::object net) {
  refuse_scripted_modules(net, "clean_net");
  return runnable_copy(net);
}

int64_t xt_count_params(py::object net) {
  py::module_ m = this_module();
  if (setting_flag("count_training_params")) {
    return count_unique_elements(net.attr("named_parameters")());
  }
  refuse_scripted_modules(net, "xt_count_params");
  py::object copy = m.attr("ULM").attr("deep_copy_lmr")(net);
  py::object cleaned = m.attr("clean_net")(copy);
  return count_unique_elements(py::list(cleaned.attr("named_parameters")()));
}

}  // namespace

void bind_cleaning(py::module_& m) {
  m.def("clean_net", &clean_net, py::arg("net"),
        "The runnable form of `net`: converts `net` itself into segment layers, in place, and returns "
        "a copy of it whose segment layers are rebuilt into cascade modules.");
  m.def("xt_count_params", &xt_count_params, py::arg("net"),
        "The number of parameter elements of `net`'s cleaned form (of `net` itself with the setting "
        "count_training_params on); `net` is not changed.");
}

}  // namespace lumoraxt::net_tools
