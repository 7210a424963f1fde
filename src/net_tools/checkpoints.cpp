// Checkpoints of whole networks. `xt_save_net(net, folder, name)` writes the
// runnable form of a copy of `net` to folder + "/" + name + "_lmr.pt" in one
// of three forms: a pickle of the whole network (safetensors off), its state
// dictionary as a safetensors file, or the host's weight-tying safetensors
// file (the weight-tying setting on, or tensors that share memory). Every
// form is written to a temporary file beside the checkpoint and renamed over
// it. `load_net(net, folder, name)` reads folder + "/" + name + ".pt" back into
// `net` through the host's loaders.
#include "net_tools/net_tools.h"
#include "net_tools/safetensors.h"

namespace lumoraxt::net_tools {

namespace {

// The text safetensors raises for state dictionaries whose tensors share memory.
constexpr const char* kSharedMemoryError = "Some tensors share memory";

// Python's `a + b`: paths are built by plain concatenation, as given.
py::object concat(py::handle a, const char* b) {
  return py::reinterpret_borrow<py::object>(a) + py::str(b);
}

// The ignore-all entry that silences every warning while a pickle is read.
py::tuple ignore_all_filter() {
  return py::make_tuple("ignore", py::none(), py::handle(PyExc_Warning), py::none(), 0);
}

py::list warning_filters() {
  return this_module().attr("warnings").attr("filters");
}

void add_future_warning() {
  warning_filters().insert(0, ignore_all_filter());
}

// Removes the first entry equal to the one add_future_warning inserts, so
// that a filter put in front of it meanwhile (by another thread, or by code
// the load ran) stays.
void remove_future_warning() {
  py::list filters = warning_filters();
  py::tuple ours = ignore_all_filter();
  for (size_t i = 0; i < filters.size(); ++i) {
    if (equal(filters[i], ours)) {
      if (PySequence_DelItem(filters.ptr(), static_cast<Py_ssize_t>(i)) != 0) {
        throw py::error_already_set();
      }
      return;
    }
  }
  throw py::index_error("remove_future_warning: warnings.filters holds no ignore-all entry of "
                        "add_future_warning to remove");
}

// A TypeError of a torch.load that does not know the keyword `weights_only`.
bool unknown_weights_only(py::error_already_set& error) {
  return error.matches(PyExc_TypeError) &&
         py::str(error.value()).cast<std::string>().find("weights_only") != std::string::npos;
}

// Unpickles the whole network at `path` on the CPU. The file runs once: only
// a PyTorch without `weights_only` gets a second call, which that first call
// never got to run.
py::object unpickled_network(py::object path) {
  py::object torch = this_module().attr("torch");
  py::object cpu = torch.attr("device")("cpu");
  try {
    return torch.attr("load")(path, py::arg("map_location") = cpu, py::arg("weights_only") = false);
  } catch (py::error_already_set& error) {
    if (!unknown_weights_only(error)) {
      throw;
    }
  }
  return torch.attr("load")(path, py::arg("map_location") = cpu);
}

// The state dictionary of the whole network pickled at `path`. What torch.load
// raises for a truncated or damaged file does not say which file it read, so
// such an error is raised again as a RuntimeError naming the file, caused by
// the original; OS errors name the file already, and KeyboardInterrupt and
// the other errors not derived from Exception pass unchanged.
py::object pickled_state_dict(py::object path) {
  py::object loaded;
  try {
    loaded = unpickled_network(path);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception) || error.matches(PyExc_OSError)) {
      throw;
    }
    std::string message = "cannot load the saved network " + std::string(py::repr(path)) + ": " +
                           type_name(error.value()) + ": " + std::string(py::str(error.value()));
    py::raise_from(error, PyExc_RuntimeError, message.c_str());
    throw py::error_already_set();
  }
  py::object state_dict = getattr_or_none(loaded, py::str("state_dict"));
  if (state_dict.is_none()) {
    throw py::type_error(py::str("{!r} holds a {}, not a saved network")
                             .format(path, py::type::of(loaded).attr("__name__"))
                             .cast<std::string>());
  }
  return state_dict();
}

// The warnings filter brackets the read: ours is in place while the pickle
// runs and gone afterwards, whether the read succeeded or failed.
py::object pickled_state_dict_quietly(py::object path) {
  py::module_ m = this_module();
  m.attr("add_future_warning")();
  py::object state_dict;
  try {
    state_dict = pickled_state_dict(path);
  } catch (...) {
    m.attr("remove_future_warning")();
    throw;
  }
  m.attr("remove_future_warning")();
  return state_dict;
}

// Whether the safetensors file at `path` carries the host's "weight_tying"
// metadata. Only the probe is guarded: a file that cannot be opened or is no
// safetensors file answers false, and the plain read reports what is wrong.
bool has_weight_tying_metadata(py::object path) {
  try {
    py::object file = this_module().attr("safe_open")(path, py::arg("framework") = "pt");
    py::object opened = file.attr("__enter__")();
    py::object metadata;
    try {
      metadata = opened.attr("metadata")();
    } catch (...) {
      file.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    file.attr("__exit__")(py::none(), py::none(), py::none());
    return truthy(metadata) && contains(metadata, py::str("weight_tying"));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) {
      throw;
    }
    return false;
  }
}

py::object load_net(py::object net, py::object folder, py::object name) {
  py::module_ m = this_module();
  py::object model_path = concat(concat(folder, "/") + name, ".pt");
  if (!setting_flag("using_safe_tensors")) {
    return m.attr("ULM").attr("load_net_from_dict")(net, pickled_state_dict_quietly(model_path));
  }
  if (setting_flag("weight_tying_experimental") || has_weight_tying_metadata(model_path)) {
    return m.attr("ULM").attr("load_model_with_weight_tying")(net, model_path);
  }
  py::object state_dict = m.attr("load_file")(model_path);
  return m.attr("ULM").attr("load_net_from_dict")(net, state_dict);
}

// Checkpoints are written only by the process of rank 0: `RANK` absent, or
// an integer text whose value is 0. Any other text raises ValueError.
bool writing_rank(py::module_& m) {
  py::object environ = m.attr("os").attr("environ");
  py::str key("RANK");
  if (!contains(environ, key)) {
    return true;
  }
  return !truthy(py::int_(py::object(environ[key])));
}

void make_folders(py::module_& m, py::object folder, py::object save_point) {
  py::object os = m.attr("os");
  if (!truthy(os.attr("path").attr("isdir")(folder))) {
    os.attr("makedirs")(folder);
  }
  if (!truthy(os.attr("path").attr("isdir")(save_point))) {
    os.attr("mkdir")(save_point);
  }
}

void write_state_dict(py::module_& m, py::object net, py::object path) {
  try {
    m.attr("save_file")(net.attr("state_dict")(), path);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_RuntimeError) ||
        py::str(error.value()).cast<std::string>().find(kSharedMemoryError) == std::string::npos) {
      throw;
    }
    print("Detected shared-memory tensors while saving _lmr checkpoint; falling back to "
          "weight-tying-aware save.");
    m.attr("ULM").attr("save_model_with_weight_tying")(net, path);
  }
}

// The checkpoint in the form the settings choose, written to `path`.
void write_checkpoint(py::module_& m, py::object net, py::object path) {
  if (!setting_flag("using_safe_tensors")) {
    m.attr("torch").attr("save")(net, path);
  } else if (setting_flag("weight_tying_experimental")) {
    m.attr("ULM").attr("save_model_with_weight_tying")(net, path);
  } else {
    write_state_dict(m, net, path);
  }
}

// A network the host never wrapped lacks the tracker's text; it is refused
// before any folder or file is made.
void require_wrapped(py::handle net) {
  if (!py::hasattr(net, "tracker_string")) {
    throw py::attribute_error("xt_save_net saves networks the host has wrapped, but this " + type_name(net) +
                              " has no attribute 'tracker_string', which wrapping gives a network; wrap it "
                              "(lumorize_model) before saving it");
  }
}

void xt_save_net(py::object net, py::object folder, py::object name) {
  py::module_ m = this_module();
  if (!writing_rank(m)) {
    return;
  }
  require_wrapped(net);
  refuse_scripted_modules(net, "xt_save_net");
  net = m.attr("ULM").attr("deep_copy_lmr")(net);
  py::object save_point = concat(folder, "/");
  make_folders(m, folder, save_point);
  net = runnable_copy(net);
  py::delattr(net, "tracker_string");
  for (py::handle parameter : net.attr("parameters")()) {
    py::setattr(parameter, "data", parameter.attr("data").attr("contiguous")());
  }
  // Written beside the checkpoint and renamed over it: the previous
  // checkpoint survives a save that fails or is killed.
  write_replacing(concat(save_point + name, "_lmr.pt"),
                  [&](int, py::object temporary) { write_checkpoint(m, net, temporary); });
}

}  // namespace

void bind_checkpoints(py::module_& m) {
  m.def("add_future_warning", &add_future_warning,
        "Puts an entry that ignores every warning at the front of warnings.filters.");
  m.def("remove_future_warning", &remove_future_warning,
        "Removes the entry add_future_warning put into warnings.filters (the first one equal to it); "
        "IndexError when there is none.");
  m.def("load_net", &load_net, py::arg("net"), py::arg("folder"), py::arg("name"),
        "Reads the checkpoint folder + \"/\" + name + \".pt\" into `net` through the host's loaders and "
        "returns what they return. A whole-network pickle (safetensors off) runs code from the file: "
        "load only checkpoints you trust.");
  m.def("xt_save_net", &xt_save_net, py::arg("net"), py::arg("folder"), py::arg("name"),
        "Writes the runnable form of a copy of `net` to folder + \"/\" + name + \"_lmr.pt\", creating "
        "the folder if needed; a process whose RANK is not 0 writes nothing. The file is written beside "
        "the checkpoint and renamed over it, so a failed or killed save leaves the previous one whole.");
}

}  // namespace lumoraxt::net_tools
