// Checkpoints of whole networks. `xt_save_net(net, folder, name)` writes the
// runnable form of a copy of `net` to folder + "/" + name + "_lmr.pt" in one
// of three forms: a pickle of the whole network (safetensors off), its state
// dictionary as a safetensors file, or the host's weight-tying safetensors
// file (the weight-tying setting on, or tensors that share memory). Every
// form is written to a temporary file beside the checkpoint and renamed over
// it (write_replacing). `load_net(net, folder, name)` reads folder + "/" +
// name + ".pt" back into `net` through the host's loaders; its errors say
// when the file xt_save_net wrote was looked for without its "_lmr", the
// name given ends in ".pt" or the folder given is a file, what the folder
// holds (or that it does not exist) when the name is not there, or how the
// network's dendrites differ from the checkpoint's.
#include "net_tools/files.h"
#include "net_tools/net_tools.h"
#include "net_tools/replacing_writer.h"
#include "net_tools/safetensors.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumoraxt::net_tools {

namespace {

// The text safetensors raises for state dictionaries whose tensors share memory.
constexpr const char* kSharedMemoryError = "Some tensors share memory";

// Python's `a + b`: paths are built by plain concatenation, as given.
py::object concat(py::handle a, const char* b) {
  return py::reinterpret_borrow<py::object>(a) + py::str(b);
}

// Whether `folder` is "", which means the working folder (as in
// os.path.join), never the root.
bool working_folder(py::handle folder) {
  return PyUnicode_Check(folder.ptr()) && PyUnicode_GET_LENGTH(folder.ptr()) == 0;
}

// What a checkpoint's name is put after: folder + "/", or nothing for "".
py::object save_point(py::handle folder) {
  return working_folder(folder) ? py::str("") : concat(folder, "/");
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

// `getter()` ("metadata" or "keys") of the safetensors file at `path`, read
// inside a `with safe_open(path, framework="pt")` block.
py::object safetensors_header_item(py::object path, const char* getter) {
  py::object file = this_module().attr("safe_open")(path, py::arg("framework") = "pt");
  py::object opened = file.attr("__enter__")();
  py::object item;
  try {
    item = opened.attr(getter)();
  } catch (...) {
    file.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  file.attr("__exit__")(py::none(), py::none(), py::none());
  return item;
}

// Whether the safetensors file at `path` carries the host's "weight_tying"
// metadata. Only the probe is guarded: a file that cannot be opened or is no
// safetensors file answers false, and the plain read reports what is wrong.
bool has_weight_tying_metadata(py::object path) {
  try {
    py::object metadata = safetensors_header_item(path, "metadata");
    return truthy(metadata) && contains(metadata, py::str("weight_tying"));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) {
      throw;
    }
    return false;
  }
}

// Reads the checkpoint at `model_path` into `net` through the host's loaders
// and returns what they return. `state_dict` receives the tensors read here
// (the host's weight-tying loader reads its file itself).
py::object read_checkpoint(py::object net, py::object model_path, py::object& state_dict) {
  py::module_ m = this_module();
  if (!setting_flag("using_safe_tensors")) {
    state_dict = pickled_state_dict_quietly(model_path);
  } else if (setting_flag("weight_tying_experimental") || has_weight_tying_metadata(model_path)) {
    return m.attr("ULM").attr("load_model_with_weight_tying")(net, model_path);
  } else {
    state_dict = m.attr("load_file")(model_path);
  }
  return m.attr("ULM").attr("load_net_from_dict")(net, state_dict);
}

// Raises `raised` with `cause` as its cause, as Python's `raise ... from`.
[[noreturn]] void raise_from(py::error_already_set& cause, py::object raised) {
  const py::object& value = cause.value();
  if (cause.trace()) {
    PyException_SetTraceback(value.ptr(), cause.trace().ptr());
  }
  PyException_SetCause(raised.ptr(), value.inc_ref().ptr());
  PyException_SetContext(raised.ptr(), value.inc_ref().ptr());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
  throw py::error_already_set();
}

// Checkpoints named in a miss: at most this many, then how many more.
constexpr size_t kListedCheckpoints = 10;

// What the folder a checkpoint was looked for in holds, to follow a miss:
// that it does not exist (and, for a relative path, where it was looked for
// from), or the names load_net takes for the checkpoints (".pt" files) in it.
std::string folder_contents(py::object model_path) {
  py::module_ os = this_module().attr("os");
  py::object path = os.attr("path");
  py::object folder = path.attr("dirname")(model_path);
  std::string shown_folder = py::repr(folder);
  if (!truthy(folder)) {
    folder = py::str(".");
    shown_folder = "'.'";
  }
  if (!truthy(path.attr("lexists")(folder))) {
    std::string text = "the folder " + shown_folder + " does not exist";
    if (!truthy(path.attr("isabs")(folder))) {
      text += " (looked for from the working folder " + std::string(py::repr(os.attr("getcwd")())) + ")";
    }
    return text;
  }
  py::list names;
  for (py::handle entry : py::module_::import("builtins").attr("sorted")(os.attr("listdir")(folder))) {
    if (truthy(entry.attr("endswith")(".pt")) && truthy(path.attr("isfile")(path.attr("join")(folder, entry)))) {
      names.append(entry.attr("removesuffix")(".pt"));
    }
  }
  if (names.empty()) {
    return "the folder " + shown_folder + " holds no checkpoint (no file whose name ends in '.pt')";
  }
  std::string text = "the folder " + shown_folder + " holds " + std::to_string(names.size()) +
                     (names.size() == 1 ? " checkpoint" : " checkpoints") + ", by the names load_net takes: ";
  for (size_t i = 0; i < std::min(names.size(), kListedCheckpoints); ++i) {
    text += (i == 0 ? "" : ", ") + std::string(py::repr(names[i]));
  }
  if (names.size() > kListedCheckpoints) {
    text += " and " + std::to_string(names.size() - kListedCheckpoints) + " more";
  }
  return text;
}

// A checkpoint not found under a name that is not misplaced: an error that
// also says, when the file xt_save_net wrote is there under the "_lmr" it
// adds, how to read it, and otherwise what the folder holds. None when
// something is at the path (a link to nothing): the error says enough.
py::object missing_checkpoint_error(py::object folder, py::object name, py::object model_path) {
  py::object path = this_module().attr("os").attr("path");
  if (truthy(path.attr("lexists")(model_path))) {
    return py::none();
  }
  py::object saved = concat(save_point(folder) + name, "_lmr.pt");
  std::string text = "No such file or directory: " + std::string(py::repr(model_path)) + "; ";
  if (truthy(path.attr("isfile")(saved))) {
    text += std::string(py::repr(saved)) + " exists, the file xt_save_net(net, " + std::string(py::repr(folder)) +
            ", " + std::string(py::repr(name)) + ") writes: load it with load_net(net, " +
            std::string(py::repr(folder)) + ", " + std::string(py::repr(concat(name, "_lmr"))) + ")";
  } else {
    text += folder_contents(model_path);
  }
  return py::handle(PyExc_FileNotFoundError)(ENOENT, text);
}

std::string shown(py::handle value) {
  return py::repr(value);
}

std::string load_call(py::handle folder, py::handle name) {
  return "load_net(net, " + shown(folder) + ", " + shown(name) + ")";
}

// folder + "/" + name + suffix, as the checkpoint paths are built (name +
// suffix for the folder "").
py::object checkpoint_path(py::handle folder, py::handle name, const char* suffix) {
  return concat(save_point(folder) + py::reinterpret_borrow<py::object>(name), suffix);
}

bool ends_in_pt(py::handle text) {
  return truthy(text.attr("endswith")(".pt"));
}

// A checkpoint not found (`error`, an OSError) because load_net was given
// the checkpoint's own path as its folder, or a name that ends in ".pt",
// which it adds itself: the same error, saying also what was given, what
// was looked for, and the call that reads the checkpoint meant (with the
// "_lmr" of xt_save_net's name, when only that file exists). Any other
// name not found is explained by missing_checkpoint_error; otherwise None.
py::object misplaced_name_error(py::error_already_set& error, py::object folder, py::object name,
                                py::object model_path) {
  py::object path = this_module().attr("os").attr("path");
  auto is_file = [&](py::handle file) { return truthy(path.attr("isfile")(file)); };
  std::string fault;
  py::object meant_folder = folder;
  py::object meant_name = name;
  if (is_file(folder)) {
    fault = "its folder is a file";
    meant_folder = path.attr("dirname")(folder);
    meant_name = path.attr("basename")(folder);
    if (!truthy(meant_folder)) {
      meant_folder = py::str(".");
    }
  } else if (ends_in_pt(name)) {
    fault = "its name ends in '.pt'";
  } else {
    return error.matches(PyExc_FileNotFoundError) ? missing_checkpoint_error(folder, name, model_path)
                                                  : py::none();
  }
  py::object code = error.value().attr("errno");
  std::string text = std::string(py::str(this_module().attr("os").attr("strerror")(code))) + ": " +
                     shown(model_path) + ", which " + load_call(folder, name) + " looked for: " + fault +
                     ", and load_net takes a folder and a name without '.pt' and reads folder + '/' + "
                     "name + '.pt'. ";
  if (!ends_in_pt(meant_name)) {
    text += "load_net cannot read " + shown(folder) + ": its name does not end in '.pt'";
  } else {
    meant_name = meant_name.attr("removesuffix")(".pt");
    if (!is_file(checkpoint_path(meant_folder, meant_name, ".pt")) &&
        is_file(checkpoint_path(meant_folder, meant_name, "_lmr.pt"))) {
      meant_name = concat(meant_name, "_lmr");
    }
    py::object meant_path = checkpoint_path(meant_folder, meant_name, ".pt");
    text += is_file(meant_path)
                ? "Load " + shown(meant_path) + " with " + load_call(meant_folder, meant_name)
                : load_call(meant_folder, meant_name) + " would read " + shown(meant_path) +
                      ", which does not exist either";
  }
  return py::type::of(error.value())(code, text);
}

// Dendrites per wrapped layer, by the layer's dotted name, read from the
// names of a state dictionary: a wrapped layer is kept as a cascade module
// whose entries `<layer>.layer_array.<k>` hold its dendrite layers and then
// the layer itself, so the highest k is its number of dendrites. In the
// order the layers first appear.
std::vector<std::pair<std::string, long>> dendrite_counts(py::handle names) {
  static const std::string kLayers = "layer_array.";
  std::vector<std::pair<std::string, long>> counts;
  for (py::handle name : names) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8AndSize(name.ptr(), &size) : nullptr;
    if (bytes == nullptr) {
      PyErr_Clear();
      continue;
    }
    std::string text(bytes, static_cast<size_t>(size));
    size_t at = text.find(kLayers);
    while (at != std::string::npos && at != 0 && text[at - 1] != '.') {
      at = text.find(kLayers, at + 1);
    }
    if (at == std::string::npos) {
      continue;
    }
    size_t digits = at + kLayers.size(), end = text.find('.', digits);
    std::string index = text.substr(digits, end == std::string::npos ? std::string::npos : end - digits);
    if (index.empty() || index.size() > 9 || index.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string layer = at == 0 ? "" : text.substr(0, at - 1);
    auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& count) { return count.first == layer; });
    if (found == counts.end()) {
      counts.emplace_back(layer, std::stol(index));
    } else {
      found->second = std::max(found->second, std::stol(index));
    }
  }
  return counts;
}

// A network whose dendrites differ from the checkpoint's cannot take its
// tensors: when the host's loader refused them (`error`) and the dendrites
// differ, an error that also gives the dendrites of every wrapped layer on
// both sides and where the README shows how to build a network that fits;
// otherwise None.
py::object other_dendrites_error(py::error_already_set& error, py::handle net, py::object model_path,
                                 py::object state_dict) {
  py::object saved_names =
      state_dict.is_none() ? safetensors_header_item(model_path, "keys") : py::list(state_dict);
  auto saved = dendrite_counts(saved_names);
  auto present = dendrite_counts(py::list(net.attr("state_dict")()));
  auto count_in = [](const std::vector<std::pair<std::string, long>>& counts, const std::string& layer) {
    auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& count) { return count.first == layer; });
    return found == counts.end() ? -1L : found->second;
  };
  std::vector<std::string> layers;
  for (const auto& counts : {saved, present}) {
    for (const auto& count : counts) {
      if (std::find(layers.begin(), layers.end(), count.first) == layers.end()) {
        layers.push_back(count.first);
      }
    }
  }
  std::string lines;
  bool differ = false;
  for (const std::string& layer : layers) {
    long in_file = count_in(saved, layer), in_net = count_in(present, layer);
    differ = differ || in_file != in_net;
    auto shown = [](long count, const char* where) {
      return count < 0 ? std::string("no cascade module in the ") + where
                       : std::to_string(count) + " in the " + where;
    };
    lines += "\n  " + (layer.empty() ? std::string("the network itself") : "layer " + json_string(layer)) + ": " +
             shown(in_file, "checkpoint") + ", " + shown(in_net, "network");
  }
  if (!differ) {
    return py::none();
  }
  std::string text = std::string(py::str(error.value())) + "\nThe network's dendrites differ from those of " +
                     std::string(py::repr(model_path)) + ". Dendrites per wrapped layer:" + lines +
                     "\nload_net fills a network of the saved structure: wrap the same layers, install as many "
                     "dendrites in each and clean it (clean_net). The README's user's guide shows how, from the "
                     "checkpoint alone, in step 5, \"Load in a fresh process\".";
  return py::handle(PyExc_RuntimeError)(text);
}

// The error to raise in place of `error`, caused by it, or None.
py::object explained_error(py::error_already_set& error, py::object net, py::object folder, py::object name,
                           py::object model_path, py::object state_dict) {
  try {
    if (error.matches(PyExc_FileNotFoundError) || error.matches(PyExc_NotADirectoryError)) {
      return misplaced_name_error(error, folder, name, model_path);
    }
    if (error.matches(PyExc_RuntimeError)) {
      return other_dendrites_error(error, net, model_path, state_dict);
    }
  } catch (py::error_already_set& explaining) {
    // Explaining is best effort: the error stays as it is.
    if (!explaining.matches(PyExc_Exception)) {
      throw;
    }
  }
  return py::none();
}

py::object load_net(py::object net, py::object folder, py::object name) {
  py::object model_path = checkpoint_path(folder, name, ".pt");
  py::object state_dict = py::none();
  try {
    return read_checkpoint(net, model_path, state_dict);
  } catch (py::error_already_set& error) {
    py::object explained = explained_error(error, net, folder, name, model_path, state_dict);
    if (!explained.is_none()) {
      raise_from(error, explained);
    }
    throw;
  }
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

// The folder and its missing parents. Two first saves into one folder (two
// processes, or ranks) may both find it missing: a folder made by the other
// meanwhile is fine; anything else at its path is refused (FileExistsError).
void make_folders(py::module_& m, py::object folder) {
  m.attr("os").attr("makedirs")(folder, py::arg("exist_ok") = true);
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

// torch.save of `net` into the open file `fd`, through a file object of our
// own. torch 1.13 ends the process when an error leaves its archive writer's
// destructor, which ends an archive left unfinished (torch.save interrupted
// in its last steps) through the object, whenever the writer is let go:
// so the object never raises. It keeps the first failed write's error and
// passes over the writes after it, and that error, naming `target`, is
// raised once torch.save has returned. Once the save returns or raises, the
// object writes nowhere: the descriptor is closed then, and its number may
// be another file's. (torch.save names the archive inside any file object
// "archive", so saves of one network give the same bytes.)
void pickle_network(py::module_& m, py::object net, int fd, const std::string& target) {
  struct Sink {
    int fd;
    int failure = 0;
  };
  auto sink = std::make_shared<Sink>(Sink{fd});
  py::cpp_function write([sink, target](py::buffer data) {
    py::buffer_info bytes = data.request();
    size_t size = static_cast<size_t>(bytes.size * bytes.itemsize);
    if (sink->fd >= 0 && sink->failure == 0) {
      try {
        py::gil_scoped_release no_gil;
        write_all(sink->fd, bytes.ptr, size, target);
      } catch (const FileError& error) {
        sink->failure = error.error;
      }
    }
    return size;
  });
  struct Ended {
    std::shared_ptr<Sink> sink;
    ~Ended() { sink->fd = -1; }
  } ended{sink};
  py::object file = py::module_::import("types").attr("SimpleNamespace")(py::arg("write") = write,
                                                                         py::arg("flush") = py::cpp_function([] {}));
  m.attr("torch").attr("save")(net, file);
  if (sink->failure != 0) {
    throw FileError{sink->failure, target};
  }
}

// The checkpoint in the form the settings choose, written to the open file
// `fd` or by its path `path()`; errors name `target`.
void write_checkpoint(py::module_& m, py::object net, int fd, const PathToFile& path, const std::string& target) {
  if (!setting_flag("using_safe_tensors")) {
    pickle_network(m, net, fd, target);
  } else if (setting_flag("weight_tying_experimental")) {
    m.attr("ULM").attr("save_model_with_weight_tying")(net, path());
  } else {
    write_state_dict(m, net, path());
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
  py::object target = checkpoint_path(folder, name, "_lmr.pt");
  const std::string target_path = path_argument(target).bytes;
  if (!working_folder(folder)) {
    refuse_foreign_links_on_the_way(folder, target_path);
    make_folders(m, folder);
  }
  net = runnable_copy(net);
  py::delattr(net, "tracker_string");
  for (py::handle parameter : net.attr("parameters")()) {
    py::setattr(parameter, "data", parameter.attr("data").attr("contiguous")());
  }
  // Written beside the checkpoint and renamed over it: the previous
  // checkpoint survives a save that fails or is killed. The copy goes once
  // written, before the rename: letting a network go takes time, and what
  // comes after the rename is kept short (see write_replacing).
  write_replacing(target, [&](int fd, const PathToFile& path) {
    write_checkpoint(m, net, fd, path, target_path);
    net = py::none();
  });
}

}  // namespace

void bind_checkpoints(py::module_& m) {
  m.def("add_future_warning", &add_future_warning,
        "Puts an entry that ignores every warning at the front of warnings.filters.");
  m.def("remove_future_warning", &remove_future_warning,
        "Removes the entry add_future_warning put into warnings.filters (the first one equal to it); "
        "IndexError when there is none.");
  m.def("load_net", &load_net, py::arg("net"), py::arg("folder"), py::arg("name"),
        "Reads the checkpoint folder + \"/\" + name + \".pt\" (the folder \"\" is the working folder) into "
        "`net` through the host's loaders and returns what they return; the file xt_save_net(net, folder, "
        "name) writes is read with name + \"_lmr\". A whole-network pickle (safetensors off) runs code from "
        "the file: load only checkpoints you trust.");
  m.def("xt_save_net", &xt_save_net, py::arg("net"), py::arg("folder"), py::arg("name"),
        "Writes the runnable form of a copy of `net` to folder + \"/\" + name + \"_lmr.pt\" (the folder "
        "\"\" is the working folder), creating the folder if needed; a process whose RANK is not 0 writes "
        "nothing. The file is written beside the checkpoint and renamed over it, so a failed or killed save "
        "leaves the previous one whole.");
}

}  // namespace lumoraxt::net_tools
