// Files as the operating system gives them, shared by the safetensors codec
// and the writer that replaces files: errors that name a file, paths as
// Python passes them, descriptors that close themselves, and whole writes.
#pragma once

#include "common/host.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

namespace lumoraxt::net_tools {

// An operating-system error on a file, raised in Python as the OSError
// subclass of its errno with the file name attached; `reason`, when given,
// stands in place of the system's text for the errno.
struct FileError {
  int error;
  std::string path;
  std::string reason = "";
};

// Makes every function of the module being imported raise a FileError as
// its OSError. Called once, while the module is imported.
void register_file_errors();

// A path argument: the bytes handed to the system, and its repr for messages.
struct Path {
  std::string bytes;
  std::string shown;
};

Path path_argument(py::handle path);

// A path as the bytes handed to the system, as Python text.
py::object path_text(const std::string& bytes);

constexpr uint64_t kChunk = 1 << 30;  // bytes per read or write, below every system's single-call limit

// An open file descriptor, owned from the moment it is opened (wrap the
// open call itself: a descriptor of -1, the failed open's, owns nothing) and
// closed when dropped.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset();
    fd_ = other.release();
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to an owner of another kind (fdopendir's DIR).
  int release() { return std::exchange(fd_, -1); }
  // Closes it now, where a failure does not matter.
  void reset() {
    if (fd_ >= 0) {
      ::close(release());
    }
  }
  // Closes it now; false, with errno set, when the system reports a failure
  // (a file system may report a write it could not complete only here).
  bool close() { return !valid() || ::close(release()) == 0; }

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`; an error names the file `path`. Called
// without the GIL.
void write_all(int fd, const void* buffer, uint64_t bytes, const std::string& path);

}  // namespace lumoraxt::net_tools
