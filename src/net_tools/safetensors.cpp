// Reading and writing safetensors files, and the Python interface of the
// format's PyTorch functions: save_file, load_file and safe_open.
//
// Reading never maps the file: every tensor gets storage of its own and its
// bytes are read straight into it, so loaded tensors never alias the file, and
// a file changed or truncated later cannot change or break them. Writing goes
// through write_replacing, as every checkpoint form does, so a file is
// replaced whole or not at all. File I/O runs without the GIL.
#include "net_tools/safetensors.h"

#include "net_tools/files.h"
#include "net_tools/replacing_writer.h"

#include <ATen/Parallel.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <vector>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "safetensors files are little-endian and this codec copies tensor bytes as they lie in memory"
#endif

namespace lumoraxt::net_tools {

namespace {

at::Device device_argument(py::handle device) {
  return to_device(py::module_::import("torch").attr("device")(device), "device");
}

// A file open for reading, read by offset.
class File {
 public:
  File(Descriptor fd, Path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // A regular file opened for reading. Opening never blocks (a FIFO named by
  // a hostile path would wait for a writer) and anything but a regular file
  // is refused.
  static std::shared_ptr<File> open_for_reading(const Path& path) {
    Descriptor fd(::open(path.bytes.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
      throw FileError{errno, path.bytes};
    }
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) {
      throw FileError{errno, path.bytes};
    }
    if (S_ISDIR(status.st_mode)) {
      throw FileError{EISDIR, path.bytes};
    }
    if (!S_ISREG(status.st_mode)) {
      throw py::value_error(path.shown + " is not a regular file");
    }
    auto file = std::make_shared<File>(std::move(fd), path);
    file->size_ = static_cast<uint64_t>(status.st_size);
    return file;
  }

  uint64_t size() const { return size_; }
  const std::string& shown() const { return path_.shown; }

  // Reads exactly `bytes` bytes at `offset`; a file that ends early (it was
  // truncated since it was opened) is a ValueError.
  void read_at(void* buffer, uint64_t bytes, uint64_t offset) const {
    auto* out = static_cast<char*>(buffer);
    while (bytes > 0) {
      ssize_t got = ::pread(fd_.get(), out, std::min<uint64_t>(bytes, kChunk), static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        throw FileError{errno, path_.bytes};
      }
      if (got == 0) {
        throw py::value_error(path_.shown + " ended early: it changed while it was being read");
      }
      out += got, bytes -= got, offset += got;
    }
  }

 private:
  Descriptor fd_;
  Path path_;
  uint64_t size_ = 0;
};

// A file's header and where its data section starts.
struct Layout {
  Header header;
  uint64_t data_start;
};

Layout read_layout(const File& file) {
  if (file.size() < 8) {
    throw py::value_error("invalid safetensors file " + file.shown() + ": its " + std::to_string(file.size()) +
                          " bytes cannot hold the 8-byte header length");
  }
  unsigned char prefix[8];
  file.read_at(prefix, 8, 0);
  uint64_t length = 0;
  for (int k = 7; k >= 0; --k) {
    length = (length << 8) | prefix[k];
  }
  if (length > kMaxHeaderBytes) {
    throw py::value_error("invalid safetensors file " + file.shown() + ": header length " +
                          std::to_string(length) + " exceeds the limit of " + std::to_string(kMaxHeaderBytes) +
                          " bytes");
  }
  if (length > file.size() - 8) {
    throw py::value_error("invalid safetensors file " + file.shown() + ": header length " +
                          std::to_string(length) + " runs past the end of the file (" +
                          std::to_string(file.size()) + " bytes)");
  }
  std::string text(length, '\0');
  file.read_at(text.data(), length, 8);
  return {parse_header(text, file.size() - 8 - length, file.shown()), 8 + length};
}

// Every tensor of `entries` (entries of `layout`), read straight into storage
// of its own. Copying from the page cache goes faster on several threads, so
// the reads are cut into slices spread over the intra-op threads.
std::vector<at::Tensor> read_tensors(const File& file, const Layout& layout,
                                     const std::vector<const TensorEntry*>& entries) {
  struct Slice {
    char* to;
    uint64_t bytes;
    uint64_t offset;
  };
  constexpr uint64_t kSliceBytes = 4 << 20;
  std::vector<at::Tensor> tensors;
  std::vector<Slice> slices;
  for (const TensorEntry* entry : entries) {
    tensors.push_back(at::empty(entry->shape, at::TensorOptions().dtype(entry->dtype)));
    auto* to = static_cast<char*>(tensors.back().data_ptr());
    uint64_t bytes = entry->end - entry->begin;
    for (uint64_t done = 0; done < bytes; done += kSliceBytes) {
      slices.push_back({to + done, std::min(kSliceBytes, bytes - done), layout.data_start + entry->begin + done});
    }
  }
  at::parallel_for(0, static_cast<int64_t>(slices.size()), 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      file.read_at(slices[i].to, slices[i].bytes, slices[i].offset);
    }
  });
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->dtype != at::kBool) {
      continue;
    }
    // Any other byte would be a bool that is neither true nor false.
    const auto* bytes = static_cast<const uint8_t*>(tensors[i].data_ptr());
    if (std::any_of(bytes, bytes + tensors[i].numel(), [](uint8_t b) { return b > 1; })) {
      throw py::value_error("invalid safetensors file " + file.shown() + ": BOOL tensor " +
                            json_string(entries[i]->name) + " holds a byte other than 0 or 1");
    }
  }
  return tensors;
}

py::dict load_file(py::handle filename, py::handle device) {
  Path path = path_argument(filename);
  at::Device target = device_argument(device);
  Layout layout;
  std::vector<at::Tensor> tensors;
  {
    py::gil_scoped_release no_gil;
    auto file = File::open_for_reading(path);
    layout = read_layout(*file);
    std::vector<const TensorEntry*> entries;
    for (const auto& entry : layout.header.tensors) {
      entries.push_back(&entry);
    }
    tensors = read_tensors(*file, layout, entries);
  }
  py::dict loaded;
  for (size_t i = 0; i < tensors.size(); ++i) {
    loaded[py::str(layout.header.tensors[i].name)] = tensors[i].to(target);
  }
  return loaded;
}

// A str as UTF-8. A str holding a lone surrogate has no UTF-8 form: ValueError
// naming it as `what`.
std::string utf8_text(py::handle text, const std::string& what) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (bytes == nullptr) {
    py::error_already_set error;
    if (!error.matches(PyExc_UnicodeEncodeError)) {
      throw error;
    }
    throw py::value_error(what + " must be valid Unicode text, got " + std::string(py::repr(text)) +
                          ", which holds a lone surrogate");
  }
  return {bytes, static_cast<size_t>(size)};
}

// A text key of a dict argument, as UTF-8.
std::string text_key(py::handle key, const char* what) {
  if (!PyUnicode_Check(key.ptr())) {
    throw py::type_error(std::string(what) + " must be text, got " + type_name(key) + " " +
                         std::string(py::repr(key)));
  }
  return utf8_text(key, what);
}

std::optional<Metadata> metadata_argument(py::handle metadata) {
  if (metadata.is_none()) {
    return std::nullopt;
  }
  if (!PyDict_Check(metadata.ptr())) {
    throw py::type_error("metadata must be a dict of text to text, got " + type_name(metadata));
  }
  Metadata pairs;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(metadata)) {
    std::string name = text_key(key, "metadata keys");
    if (!PyUnicode_Check(value.ptr())) {
      throw py::type_error("metadata must map text to text, but " + json_string(name) + " maps to " + type_name(value) +
                           " " + std::string(py::repr(value)));
    }
    std::string text = utf8_text(value, "the metadata value of " + json_string(name));
    pairs.emplace_back(std::move(name), std::move(text));
  }
  return pairs;
}

// Refuses tensors whose bytes overlap in memory: a file stores each tensor on
// its own, so their sharing would be lost. Every group of overlapping tensors
// is named.
void refuse_shared_memory(const std::vector<TensorEntry>& entries, const std::vector<at::Tensor>& tensors) {
  struct Span {
    int device_type;
    int device_index;
    uintptr_t start;
    uintptr_t end;
    size_t index;
  };
  std::vector<Span> spans;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const at::Tensor& t = tensors[i];
    if (t.numel() == 0 || t.layout() != at::kStrided || t.data_ptr() == nullptr) {
      continue;
    }
    int64_t last = 0;  // offset of the last element reached, in elements
    for (int64_t d = 0; d < t.dim(); ++d) {
      last += (t.size(d) - 1) * t.stride(d);
    }
    auto start = reinterpret_cast<uintptr_t>(t.data_ptr());
    spans.push_back({static_cast<int>(t.device().type()), t.device().index(), start,
                     start + static_cast<uintptr_t>((last + 1) * t.element_size()), i});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return std::tie(a.device_type, a.device_index, a.start) < std::tie(b.device_type, b.device_index, b.start);
  });
  std::string groups;
  for (size_t first = 0; first < spans.size();) {
    size_t next = first + 1;
    uintptr_t end = spans[first].end;
    while (next < spans.size() && spans[next].device_type == spans[first].device_type &&
           spans[next].device_index == spans[first].device_index && spans[next].start < end) {
      end = std::max(end, spans[next].end);
      ++next;
    }
    if (next - first > 1) {
      std::string names;
      for (size_t k = first; k < next; ++k) {
        names += (names.empty() ? "" : ", ") + json_string(entries[spans[k].index].name);
      }
      groups += (groups.empty() ? "[" : ", [") + names + "]";
    }
    first = next;
  }
  if (!groups.empty()) {
    throw std::runtime_error("Some tensors share memory: " + groups +
                             ". A safetensors file stores every tensor on its own, so their sharing would be "
                             "lost; save one tensor of each group and tie them again after loading.");
  }
}

void save_file(py::handle tensors, py::handle filename, py::handle metadata) {
  if (!PyDict_Check(tensors.ptr())) {
    throw py::type_error("save_file takes a dict of names to tensors, got " + type_name(tensors));
  }
  std::vector<TensorEntry> entries;
  std::vector<at::Tensor> data;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(tensors)) {
    std::string name = text_key(key, "tensor names");
    if (!THPVariable_Check(value.ptr())) {
      throw py::type_error("entry " + json_string(name) + " is a " + type_name(value) + ", not a tensor");
    }
    if (name == "__metadata__") {
      throw py::value_error("\"__metadata__\" names the metadata of a safetensors file, not a tensor");
    }
    data.push_back(THPVariable_Unpack(value.ptr()).detach());
    entries.push_back({std::move(name), data.back().scalar_type(), data.back().sizes().vec(), 0, 0});
  }
  std::optional<Metadata> pairs = metadata_argument(metadata);
  refuse_shared_memory(entries, data);
  for (size_t i = 0; i < data.size(); ++i) {
    const std::string& name = entries[i].name;
    if (data[i].layout() != at::kStrided) {
      throw py::value_error("tensor " + json_string(name) + " is not dense; only dense tensors can be saved");
    }
    if (!data[i].is_contiguous()) {
      throw py::value_error("tensor " + json_string(name) +
                            " is not contiguous; save tensor.contiguous() (or the whole tensor it views)");
    }
    dtype_name(entries[i].dtype, name);
    // A negated view (the imaginary part of a conjugate) holds its values
    // un-negated in memory; the file takes the values themselves.
    data[i] = data[i].cpu().resolve_neg();
  }
  // Widest elements first, then by name: every tensor then starts at a
  // multiple of its element size, in the file as in the data section.
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    size_t width_a = c10::elementSize(entries[a].dtype), width_b = c10::elementSize(entries[b].dtype);
    return width_a != width_b ? width_a > width_b : entries[a].name < entries[b].name;
  });
  std::vector<TensorEntry> laid_out;
  uint64_t offset = 0;
  for (size_t i : order) {
    laid_out.push_back(std::move(entries[i]));
    laid_out.back().begin = offset;
    offset += data[i].nbytes();
    laid_out.back().end = offset;
  }
  std::string header = serialize_header(laid_out, pairs);
  Path path = path_argument(filename);
  // A header beyond what readers accept would make a file none can read.
  if (header.size() > kMaxHeaderBytes) {
    throw py::value_error("cannot save " + path.shown + ": its header would take " + std::to_string(header.size()) +
                          " bytes, above the limit of " + std::to_string(kMaxHeaderBytes) +
                          " bytes that readers accept");
  }
  std::string prefix(8, '\0');
  for (int k = 0; k < 8; ++k) {
    prefix[k] = static_cast<char>((header.size() >> (8 * k)) & 0xFF);
  }
  write_replacing(filename, [&](int fd, const PathToFile&) {
    py::gil_scoped_release no_gil;
    write_all(fd, prefix.data(), prefix.size(), path.bytes);
    write_all(fd, header.data(), header.size(), path.bytes);
    for (size_t i : order) {
      write_all(fd, data[i].data_ptr(), data[i].nbytes(), path.bytes);
    }
  });
}

// An open safetensors file: its header is read and checked when it is
// opened, each tensor when it is asked for. Closing (leaving the `with`
// block) releases the file; a read still running keeps it open until done.
class SafeOpen {
 public:
  SafeOpen(py::handle filename, const std::string& framework, py::handle device) {
    if (framework != "pt" && framework != "torch" && framework != "pytorch") {
      throw py::value_error("safe_open reads PyTorch tensors only (framework=\"pt\"), got framework=\"" +
                            framework + "\"");
    }
    Path path = path_argument(filename);
    device_ = device_argument(device);
    py::gil_scoped_release no_gil;
    file_ = File::open_for_reading(path);
    layout_ = read_layout(*file_);
    shown_ = file_->shown();
    for (size_t i = 0; i < layout_.header.tensors.size(); ++i) {
      index_.emplace(layout_.header.tensors[i].name, i);
    }
  }

  py::list keys() const {
    py::list names;
    for (const auto& entry : layout_.header.tensors) {
      names.append(py::str(entry.name));
    }
    return names;
  }

  py::object metadata() const {
    if (!layout_.header.metadata) {
      return py::none();
    }
    py::dict pairs;
    for (const auto& [key, value] : *layout_.header.metadata) {
      pairs[py::str(key)] = py::str(value);
    }
    return std::move(pairs);
  }

  at::Tensor get_tensor(const std::string& name) const {
    auto found = index_.find(name);
    if (found == index_.end()) {
      throw py::key_error(shown_ + " holds no tensor " + json_string(name));
    }
    std::shared_ptr<File> file = file_;
    if (!file) {
      throw py::value_error(shown_ + " is closed");
    }
    at::Tensor tensor;
    {
      py::gil_scoped_release no_gil;
      tensor = read_tensors(*file, layout_, {&layout_.header.tensors[found->second]})[0];
    }
    return tensor.to(device_);
  }

  void close() { file_.reset(); }

 private:
  std::shared_ptr<File> file_;
  Layout layout_;
  std::string shown_;
  at::Device device_ = at::kCPU;
  std::unordered_map<std::string, size_t> index_;
};

// The codec's functions under the names and arguments of the format's PyTorch
// interface.
void bind_codec(py::module_& codec) {
  codec.def("load_file", &load_file, py::arg("filename"), py::arg("device") = "cpu",
            "A dict of every tensor of the safetensors file, in the file's order, on `device`.");
  codec.def("save_file", &save_file, py::arg("tensors"), py::arg("filename"), py::arg("metadata") = py::none(),
            "Writes a dict of names to tensors, and optional metadata of text to text, as a safetensors file.");
  py::class_<SafeOpen>(codec, "safe_open",
                       "An open safetensors file; use it as a context manager and read tensors by name.")
      .def(py::init<py::handle, const std::string&, py::handle>(), py::arg("filename"), py::arg("framework"),
           py::arg("device") = "cpu")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](SafeOpen& self, py::args) { self.close(); })
      .def("keys", &SafeOpen::keys)
      .def("metadata", &SafeOpen::metadata)
      .def("get_tensor", &SafeOpen::get_tensor, py::arg("name"));
}

}  // namespace

void bind_safetensors(py::module_& m) {
  py::module_ codec = m.def_submodule("safetensors_codec", "The safetensors file format, read and written in C++.");
  bind_codec(codec);
  // The published package, where it is installed, serves in its place.
  py::module_ source = codec;
  try {
    source = py::module_::import("safetensors.torch");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) {
      throw;
    }
  }
  for (const char* name : {"load_file", "save_file", "safe_open"}) {
    m.attr(name) = source.attr(name);
  }
}

}  // namespace lumoraxt::net_tools
