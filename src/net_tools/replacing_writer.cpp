// Replacing a file through a temporary file beside it, renamed over it:
// temporary names, following links, keeping owners, flushing folders and
// cleaning up after killed saves.
#include "net_tools/replacing_writer.h"

#include "net_tools/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

namespace lumoraxt::net_tools {

namespace {

// The folder part of `path` (up to and including its last slash; empty
// for a bare name) and the name after it.
std::pair<std::string, std::string> split_path(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return {"", path};
  }
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A folder part as the system takes it: "." for a bare name's.
const char* folder_path(const std::string& folder) {
  return folder.empty() ? "." : folder.c_str();
}

// The longest name a file of `folder` may have, in bytes.
size_t name_limit(const std::string& folder) {
  long limit = ::pathconf(folder_path(folder), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

// --- temporary names ---

// A temporary file's name is the target's name up to its last dot, then
// ".tmp-<process id>-<64 random bits in 16 hex digits>". Where the whole
// would not fit the folder's name limit, the kept part is shortened.
constexpr const char* kTemporaryMark = ".tmp-";
constexpr size_t kRandomDigits = 16;

// What a temporary name keeps of the target's name `name` when `room` bytes
// are left for it: up to the last dot, cut at a character boundary of UTF-8
// text (a writer given the temporary file's path takes it as text).
std::string kept_part(const std::string& name, size_t room) {
  std::string kept = name.substr(0, std::min(name.find_last_of('.'), name.size()));
  if (kept.size() > room) {
    while (room > 0 && (static_cast<unsigned char>(kept[room]) & 0xC0) == 0x80) {
      --room;
    }
    kept.resize(room);
  }
  return kept;
}

// What the name of a temporary file keeps of the target's name `name` in a
// folder whose names may have `limit` bytes, given the length of the
// temporary name's suffix.
std::string kept_part_beside(const std::string& name, size_t limit, size_t suffix_size) {
  return kept_part(name, limit - std::min(limit, suffix_size));
}

// A fresh name beside `target`.
std::string temporary_name(const std::string& target) {
  std::random_device random;
  uint64_t bits = (static_cast<uint64_t>(random()) << 32) | random();
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "%s%ld-%016llx", kTemporaryMark, static_cast<long>(::getpid()),
                static_cast<unsigned long long>(bits));
  auto [folder, name] = split_path(target);
  return folder + kept_part_beside(name, name_limit(folder), std::strlen(suffix)) + suffix;
}

// A temporary name taken apart.
struct TemporaryName {
  std::string kept;    // what it keeps of its target's name
  pid_t pid;           // the process that made it
  size_t suffix_size;  // bytes from the mark to the end
};

// `name` taken apart when it is a temporary name; nothing otherwise.
std::optional<TemporaryName> parse_temporary_name(const std::string& name) {
  if (name.size() < kRandomDigits + 1) {
    return std::nullopt;
  }
  size_t dash = name.size() - kRandomDigits - 1;
  if (name[dash] != '-' || name.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos) {
    return std::nullopt;
  }
  size_t mark = name.rfind(kTemporaryMark, dash);
  if (mark == std::string::npos) {
    return std::nullopt;
  }
  size_t digits = mark + std::strlen(kTemporaryMark);
  std::string pid = name.substr(digits, dash - digits);
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return TemporaryName{name.substr(0, mark), static_cast<pid_t>(std::stol(pid)), name.size() - mark};
}

// --- leftovers of killed saves ---

// Whether a process of id `pid` exists (in this host's, and this process's,
// view of processes).
bool process_exists(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Removes the file `name` of the open folder `folder` unless a writer holds
// its lock. A file that cannot be opened stays.
void remove_unless_locked(int folder, const char* name) {
  int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  Descriptor file(fd);
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlinkat(folder, name, 0);
  }
}

// Removes the temporary files that saves of `file` left beside it when they
// were killed: those whose process no longer exists here and which no writer
// holds locked (a writer whose process id belongs to another pid namespace,
// as in a container sharing the folder, holds its lock). The cleaning is a
// courtesy: what cannot be examined or removed stays, and the save goes on.
void remove_leftovers(const std::string& file) {
  auto [folder, name] = split_path(file);
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder_path(folder)), ::closedir);
  if (!entries) {
    return;
  }
  size_t limit = name_limit(folder);
  while (const dirent* entry = ::readdir(entries.get())) {
    std::optional<TemporaryName> temporary = parse_temporary_name(entry->d_name);
    if (temporary && temporary->kept == kept_part_beside(name, limit, temporary->suffix_size) &&
        !process_exists(temporary->pid)) {
      remove_unless_locked(::dirfd(entries.get()), entry->d_name);
    }
  }
}

// --- links ---

// Where a chain of symlinks starting at a path ends.
struct Followed {
  std::string path;         // the path itself when it is no symlink; the file there may not exist
  bool through_descriptor;  // a link of /proc/<pid>/fd was followed: the path is the kernel's text
};

// Whether the link at `link` is one of the kernel's process links
// (/proc/<pid>/fd/<n>), whose text names the file as it was opened.
bool is_process_link(const std::string& link) {
  struct statfs system;
  return ::statfs(folder_path(split_path(link).first), &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

Followed followed_links(const std::string& path) {
  Followed followed{path, false};
  std::vector<char> buffer(PATH_MAX + 1);
  for (int hops = 0; hops <= 40; ++hops) {
    ssize_t length = ::readlink(followed.path.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
      return followed;  // no symlink there; an unreadable path fails when opened
    }
    if (static_cast<size_t>(length) == buffer.size()) {
      throw FileError{ENAMETOOLONG, path};
    }
    followed.through_descriptor = followed.through_descriptor || is_process_link(followed.path);
    std::string link(buffer.data(), static_cast<size_t>(length));
    followed.path = link.front() == '/' ? link : split_path(followed.path).first + link;
  }
  throw FileError{ELOOP, path};
}

// Whether the name `path` leads to the file `status` describes.
bool names_file(const std::string& path, const struct stat& status) {
  struct stat named;
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == status.st_dev && named.st_ino == status.st_ino;
}

// --- checks before anything is written ---

// Opens the file at `path` for writing as it stands: not created, not
// truncated. Opening a FIFO waits for its reader, as any writer's does, and
// Ctrl-C ends the wait. -1, with errno set, when it cannot be opened.
int open_as_it_stands(const std::string& path) {
  while (true) {
    int fd, failure;
    {
      py::gil_scoped_release no_gil;
      fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      failure = errno;
    }
    if (fd >= 0 || failure != EINTR) {
      errno = failure;
      return fd;
    }
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  }
}

// Whether the caller may pass over a sticky folder's rule (CAP_FOWNER, which
// root has).
bool may_replace_files_of_others() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return ::geteuid() == 0;
  }
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// In a folder with the sticky bit (as /tmp) a file may be replaced only by
// its owner, the folder's owner or root. The rename would refuse only once
// the whole new file is written, so such a file is refused before anything
// is. Errors name `target`.
void refuse_sticky_replacement(const std::string& file, const std::string& target) {
  struct stat folder, existing;
  if (::stat(folder_path(split_path(file).first), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0 ||
      ::lstat(file.c_str(), &existing) != 0) {
    return;  // a folder that cannot be examined fails when the new file is made in it
  }
  uid_t caller = ::geteuid();
  if (caller == existing.st_uid || caller == folder.st_uid || may_replace_files_of_others()) {
    return;
  }
  throw FileError{EPERM, target,
                  "Operation not permitted: a save replaces the file by a new file renamed over it, and in a folder "
                  "with the sticky bit (as /tmp) only the file's owner (uid " + std::to_string(existing.st_uid) +
                      "), the folder's owner (uid " + std::to_string(folder.st_uid) + ") or root may replace it"};
}

// --- the new file ---

// Gives the open file `fd` the owner and group of the file it replaces, as far
// as the caller may set them: a caller who may not give a file away may still
// set a group of its own. Errors name `path`.
void keep_owner(int fd, const struct stat& replaced, const std::string& path) {
  struct stat now;
  if (::fstat(fd, &now) != 0) {
    throw FileError{errno, path};
  }
  auto refused = [] { return errno == EPERM || errno == EINVAL; };  // EINVAL: an id this namespace cannot map
  if ((now.st_uid != replaced.st_uid || now.st_gid != replaced.st_gid) &&
      ::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
    if (!refused()) {
      throw FileError{errno, path};
    }
    if (now.st_gid != replaced.st_gid && ::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) != 0 && !refused()) {
      throw FileError{errno, path};
    }
  }
}

// Gives the written file at `temporary` the owner and group of the file it
// replaces (when it replaces one) and `mode`, and flushes it to disk; errors
// name `target`. The file is opened anew because a writer given its path may
// have replaced it; never through a symlink, and never waiting on a FIFO put
// there.
void settle_file(const std::string& temporary, const struct stat* replaced, mode_t mode, const std::string& target) {
  int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    throw FileError{errno, target};
  }
  Descriptor file(fd);
  if (replaced != nullptr) {
    keep_owner(fd, *replaced, target);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    throw FileError{errno, target};
  }
}

// Flushes a folder's entries, so that a rename in it survives a crash; errors
// name `target`. File systems that cannot flush a folder answer EINVAL; the
// rename stands then.
void sync_folder(const std::string& folder, const std::string& target) {
  int fd = ::open(folder_path(folder), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) {
    throw FileError{errno, target};
  }
  Descriptor opened(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) {
    throw FileError{errno, target};
  }
}

// The temporary files this process is writing in place of their targets
// (by path), touched only with the GIL held. A writer that writes one of
// them through write_replacing again (a checkpoint's writer calling the
// codec's) writes into it: one save makes one temporary file.
std::unordered_set<std::string>& files_being_written() {
  static std::unordered_set<std::string> files;
  return files;
}

// Marks `path` as being written for as long as it lives.
class BeingWritten {
 public:
  explicit BeingWritten(std::string path) : path_(std::move(path)) { files_being_written().insert(path_); }
  BeingWritten(const BeingWritten&) = delete;
  BeingWritten& operator=(const BeingWritten&) = delete;
  ~BeingWritten() { files_being_written().erase(path_); }

 private:
  std::string path_;
};

// An OSError of a writer that names the temporary file names the target instead.
void name_target_for_temporary(py::error_already_set& error, const std::string& temporary, const std::string& target) {
  if (!error.matches(PyExc_OSError)) {
    return;
  }
  py::object temporary_text = path_text(temporary);
  for (const char* field : {"filename", "filename2"}) {
    py::object named = error.value().attr(field);
    if (!named.is_none() && equal(named, temporary_text)) {
      error.value().attr(field) = path_text(target);
    }
  }
}

// Writes `file` (the target, or the file a symlink at the target names)
// through a new file beside it, renamed over it; see write_replacing.
// `replaced` describes the file it replaces, or is null. Errors name the target.
void replace_through_temporary(const Path& path, const std::string& file, const struct stat* replaced,
                               const ContentWriter& write) {
  refuse_sticky_replacement(file, path.bytes);
  {
    py::gil_scoped_release no_gil;
    remove_leftovers(file);
  }
  const std::string temporary = temporary_name(file);
  // O_EXCL: a file or symlink already at the name is never opened or followed.
  // While it is written, a file that replaces another is the caller's alone.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replaced ? 0600 : 0666);
  if (fd < 0) {
    if (replaced != nullptr && errno == EACCES) {
      throw FileError{errno, path.bytes,
                      "Permission denied: the file is written to a new file in its folder and renamed over the "
                      "old one, and the folder is not writable"};
    }
    throw FileError{errno, path.bytes};
  }
  // Locked until it is renamed, so that no other save's cleaning removes it
  // (a file system without locks leaves the process id to tell).
  Descriptor written(fd);
  ::flock(fd, LOCK_EX | LOCK_NB);
  try {
    struct stat created;
    if (::fstat(fd, &created) != 0) {
      throw FileError{errno, path.bytes};
    }
    mode_t mode = (replaced ? replaced->st_mode : created.st_mode) & 0777;
    // The caller may write it by its name whatever the umask.
    mode_t writable = replaced ? 0600 : mode | 0600;
    if ((created.st_mode & 0777) != writable && ::fchmod(fd, writable) != 0) {
      throw FileError{errno, path.bytes};
    }
    {
      BeingWritten being_written(temporary);
      write(fd, path_text(temporary));
    }
    py::gil_scoped_release no_gil;
    settle_file(temporary, replaced, mode, path.bytes);
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
      throw FileError{errno, path.bytes};
    }
  } catch (py::error_already_set& error) {
    ::unlink(temporary.c_str());
    name_target_for_temporary(error, temporary, path.bytes);
    throw;
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  py::gil_scoped_release no_gil;
  sync_folder(split_path(file).first, path.bytes);
}

}  // namespace

void write_replacing(py::handle target, const ContentWriter& write) {
  Path path = path_argument(target);
  if (files_being_written().count(path.bytes) != 0) {
    int fd = ::open(path.bytes.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      throw FileError{errno, path.bytes};
    }
    Descriptor file(fd);
    write(fd, path_text(path.bytes));
    return;
  }
  // Opening the target for writing asks the system whether the caller may
  // write it, as torch.save's open does, before anything is written.
  int fd = open_as_it_stands(path.bytes);
  if (fd < 0 && errno != ENOENT) {
    throw FileError{errno, path.bytes};
  }
  // A symlink is followed, as torch.save's open follows it: the file it
  // names is replaced and the link stays as it is.
  const Followed linked = followed_links(path.bytes);
  if (fd < 0) {
    replace_through_temporary(path, linked.path, nullptr, write);
    return;
  }
  struct stat existing;
  {
    Descriptor file(fd);
    if (::fstat(fd, &existing) != 0) {
      throw FileError{errno, path.bytes};
    }
    // A device, FIFO or pipe has no whole content to keep: it is written in
    // place, as any writer would, never replaced by a file. So is a file that
    // only a descriptor's link leads to (a deleted file open in
    // /proc/<pid>/fd): no name is there to rename over. A name is always
    // replaced, whatever another writer put there since it was opened.
    if (!S_ISREG(existing.st_mode) || (linked.through_descriptor && !names_file(linked.path, existing))) {
      write(fd, path_text(path.bytes));
      return;
    }
  }
  replace_through_temporary(path, linked.path, &existing, write);
}

}  // namespace lumoraxt::net_tools
