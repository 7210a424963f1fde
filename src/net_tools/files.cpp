/*
 * Carries file failures and paths between system calls and Python. A failed write is thrown as a
 * FileError, which the registered translator turns into an OSError. Paths reach the system as
 * bytes and are decoded with os.fsdecode for messages.
 */
#include "net_tools/files.h"

#include <algorithm>
#include <cerrno>

namespace lumoraxt::net_tools {

void register_file_errors() {
  py::register_local_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) {
        // Anything but a FileError escapes the lambda, and pybind11 offers it to the next
        // translator.
        std::rethrow_exception(raised);
      }
    } catch (const FileError& e) {
      if (e.reason.empty()) {
        // PyErr_SetFromErrnoWithFilename reads errno, which may have changed since the throw.
        errno = e.error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path.c_str());
        return;
      }
      // OSError(errno, text, filename) is the OSError subclass of the errno.
      py::object error = py::handle(PyExc_OSError)(e.error, e.reason, path_text(e.path));
      // The type comes from the instance, since OSError(ENOENT, ...) builds a FileNotFoundError.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
  });
}

Path path_argument(py::handle path) {
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &converted)) {
    throw py::error_already_set();
  }
  // The converter returned a new reference, so it is stolen, not borrowed.
  auto bytes = py::reinterpret_steal<py::bytes>(converted);
  py::object text = py::module_::import("os").attr("fsdecode")(bytes);
  return {std::string(bytes), py::repr(text)};
}

py::object path_text(const std::string& bytes) {
  return py::module_::import("os").attr("fsdecode")(py::bytes(bytes));
}

void write_all(int fd, const void* buffer, uint64_t bytes, const std::string& path) {
  const auto* in = static_cast<const char*>(buffer);
  while (bytes > 0) {
    // A write may be partial, so 2.5 GiB takes at least three passes.
    ssize_t put = ::write(fd, in, std::min<uint64_t>(bytes, kChunk));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0) {
      throw FileError{errno, path};
    }
    in += put, bytes -= put;
  }
}

}  // namespace lumoraxt::net_tools
