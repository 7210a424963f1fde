// Replacing a file through a temporary file beside it, renamed over it:
// resolving the target once into a folder held open, following links,
// temporary names, keeping owners, flushing folders and cleaning up after
// killed saves.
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
#include <set>
#include <utility>
#include <vector>

namespace lumoraxt::net_tools {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// --- places ---

// A name in a folder held open. A save resolves its target into a place
// once; every later step acts on the open folder with the *at calls, so
// whatever the folder's path or a link on the way leads to meanwhile, the
// file replaced is the file at that name of that folder.
struct Place {
  Descriptor folder;  // opened with O_PATH: a base for the *at calls only
  std::string name;
};

// The folder part of `path` (up to and including its last slash; empty
// for a bare name) and the name after it.
std::pair<std::string, std::string> split_path(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return {"", path};
  }
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

constexpr int kMaxLinks = 40;  // as many as the system follows in one path

// An entry of an open folder opened as itself (O_PATH | O_NOFOLLOW): a
// symlink is examined and read through this one descriptor, so the link
// whose owner was checked is the link followed.
struct Entry {
  Descriptor self;
  struct stat status;
};

// The entry `name` of the open folder `folder`; nothing when there is none.
// Errors name `target`.
std::optional<Entry> entry_at(int folder, const std::string& name, const std::string& target) {
  Entry entry{Descriptor(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)), {}};
  if (!entry.self.valid() && errno == ENOENT) {
    return std::nullopt;
  }
  if (!entry.self.valid() || ::fstat(entry.self.get(), &entry.status) != 0) {
    throw FileError{errno, target};
  }
  return entry;
}

// The text of the symlink `link`; errors name `target`.
std::string link_text(const Entry& link, const std::string& target) {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t length = ::readlinkat(link.self.get(), "", buffer.data(), buffer.size());
  if (length < 0) {
    throw FileError{errno, target};
  }
  if (static_cast<size_t>(length) == buffer.size()) {
    throw FileError{ENAMETOOLONG, target};
  }
  return std::string(buffer.data(), static_cast<size_t>(length));
}

// In a folder with the sticky bit that other users may write (as /tmp), a
// symlink is followed only when it belongs to the caller or to the folder's
// owner, as the system does with fs.protected_symlinks on, whatever that
// setting: another user could otherwise point the save at any file or
// folder the caller may write, and swap the link while it runs. The rule
// holds for every link a path passes through, in its folder part too.
// Errors name `target`.
void refuse_foreign_link(int folder, const struct stat& link, const std::string& target) {
  struct stat status;
  if (::fstat(folder, &status) != 0) {
    throw FileError{errno, target};
  }
  uid_t caller = ::geteuid();
  if ((status.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || link.st_uid == caller ||
      link.st_uid == status.st_uid) {
    return;
  }
  throw FileError{EPERM, target,
                  "Operation not permitted: the path leads through a symlink of uid " + std::to_string(link.st_uid) +
                      " in a folder with the sticky bit that other users may write (as /tmp), and a save follows "
                      "such a link only when it belongs to the saving user (uid " + std::to_string(caller) +
                      ") or the folder's owner (uid " + std::to_string(status.st_uid) + ")"};
}

// Whether `folder` is of the kernel's process file system, whose links in
// /proc/<pid>/fd lead to open files themselves.
bool in_process_folder(int folder) {
  struct statfs system;
  return ::fstatfs(folder, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

Descriptor open_folder(int base, const std::string& path, int& hops, const std::string& target);

// The folder `name` of the open folder `folder`. A folder is opened as one
// (which mounts a file system mounted there on demand); a symlink is
// followed under the rule above: by its text, relative to `folder`; a
// process link of /proc by the system, which leads to the open folder
// itself. `hops` counts the links followed. Errors name `target`.
Descriptor folder_at(int folder, const std::string& name, int& hops, const std::string& target) {
  Descriptor opened(::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.valid() || errno != ENOTDIR) {
    if (!opened.valid()) {
      throw FileError{errno, target};
    }
    return opened;
  }
  std::optional<Entry> entry = entry_at(folder, name, target);
  if (!entry) {
    throw FileError{ENOENT, target};
  }
  if (S_ISDIR(entry->status.st_mode)) {
    return std::move(entry->self);
  }
  if (!S_ISLNK(entry->status.st_mode)) {
    throw FileError{ENOTDIR, target};
  }
  if (++hops > kMaxLinks) {
    throw FileError{ELOOP, target};
  }
  refuse_foreign_link(folder, entry->status, target);
  if (!in_process_folder(folder)) {
    return open_folder(folder, link_text(*entry, target), hops, target);
  }
  Descriptor followed(::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!followed.valid()) {
    throw FileError{errno, target};
  }
  return followed;
}

// Opens the folder `path`, relative to the open folder `base` (AT_FDCWD:
// the working folder), one name at a time (see folder_at). Errors name
// `target`.
Descriptor open_folder(int base, const std::string& path, int& hops, const std::string& target) {
  Descriptor folder(::openat(base, !path.empty() && path.front() == '/' ? "/" : ".",
                             O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    throw FileError{errno, target};
  }
  for (size_t start = 0; start < path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string name = path.substr(start, end - start);
    start = end + 1;
    if (!name.empty() && name != ".") {
      folder = folder_at(folder.get(), name, hops, target);
    }
  }
  return folder;
}

// The place of `path`, taken relative to the open folder `base` (or
// AT_FDCWD), its folder opened as open_folder does. Errors name `target`.
Place place_of(int base, const std::string& path, int& hops, const std::string& target) {
  auto [folder, name] = split_path(path);
  Descriptor opened = open_folder(base, folder, hops, target);
  if (name.empty()) {
    throw FileError{EISDIR, target};  // a path ending in a slash names a folder
  }
  return {std::move(opened), std::move(name)};
}

// The path that leads a writer given a path to the open file `fd`: this
// process's link to it, /proc/self/fd/<fd>, which leads to that very file
// whatever names lead to meanwhile. Where /proc does not show this
// process's descriptors no such path exists, and a path by names could lead
// elsewhere by the time the writer opens it: the save is refused. Errors
// name `target`.
std::string path_to(int fd, const std::string& target) {
  std::string linked = "/proc/self/fd/" + std::to_string(fd);
  struct stat through, held;
  if (::stat(linked.c_str(), &through) == 0 && ::fstat(fd, &held) == 0 && same_file(through, held)) {
    return linked;
  }
  throw FileError{EOPNOTSUPP, target,
                  "Operation not supported: this form is written by a writer that takes a path, which a save "
                  "leads to the file it holds open through /proc/self/fd, and /proc does not show this process's "
                  "open files here (is /proc mounted?); the codec's save_file and the whole-module pickle form "
                  "(using_safe_tensors off) write through the open file and need no /proc"};
}

// The longest name a file of `folder` may have, in bytes.
size_t name_limit(int folder) {
  long limit = ::fpathconf(folder, _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

// --- temporary names ---

// A temporary file's name is the target's name up to its last dot, then
// ".tmp-<process id>-<8 hex digits at random><8 hex digits of a check>",
// the check computed from the target's whole name, the process id and the
// random digits. A save tells by it the leftovers of its own target from
// those of other targets of the same stem (net_lmr.pt, net_lmr.bak) and from
// files that merely look alike. Where the whole would not fit the folder's
// name limit, the kept part is shortened.
constexpr const char* kTemporaryMark = ".tmp-";
constexpr size_t kHexDigits = 16;

// FNV-1a over the target's name, the process id and the random digits,
// folded to 32 bits: the same in every process and build.
uint32_t name_check(const std::string& target_name, long pid, uint32_t random) {
  uint64_t hash = 14695981039346656037ull;
  for (const std::string& part : {target_name, std::to_string(pid), std::to_string(random)}) {
    for (unsigned char byte : part + '\0') {
      hash = (hash ^ byte) * 1099511628211ull;
    }
  }
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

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

// The name of the temporary file that process `pid` makes, with the random
// digits `random`, for a save of `target_name` in a folder whose names may
// have `limit` bytes.
std::string temporary_name(const std::string& target_name, size_t limit, long pid, uint32_t random) {
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "%s%ld-%08x%08x", kTemporaryMark, pid, random,
                name_check(target_name, pid, random));
  size_t suffix_size = std::strlen(suffix);
  return kept_part(target_name, limit - std::min(limit, suffix_size)) + suffix;
}

// What a temporary name says of the save that made it.
struct TemporaryName {
  pid_t pid;
  uint32_t random;
};

// `name` taken apart when it has the form of a temporary name; nothing otherwise.
std::optional<TemporaryName> parse_temporary_name(const std::string& name) {
  if (name.size() < kHexDigits + 1) {
    return std::nullopt;
  }
  size_t dash = name.size() - kHexDigits - 1;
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
  return TemporaryName{static_cast<pid_t>(std::stol(pid)),
                       static_cast<uint32_t>(std::stoul(name.substr(dash + 1, 8), nullptr, 16))};
}

// --- leftovers of killed saves ---

// Whether a process of id `pid` exists (in this process's view of processes).
bool process_exists(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// A temporary file is made locked before any name leads to it (see
// make_temporary). Where the file system cannot make a file without a name,
// it is made at its name with the sticky bit, which means nothing on a
// file, and loses the bit once its writer holds its lock: a file with it is
// one still being made, unless its maker's process is gone.
bool being_made(const struct stat& status, pid_t maker) {
  return (status.st_mode & S_ISVTX) != 0 && process_exists(maker);
}

// Removes the temporary file `name` of the open folder `folder`, made by
// process `maker`, unless a writer holds its lock or is still making it.
// Only a regular file of one link is removed (a leftover has one link:
// another name of a file stays), and only while it is still at its name. A
// file that cannot be opened stays.
void remove_unless_locked(int folder, const char* name, pid_t maker) {
  Descriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status, named;
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      being_made(status, maker) || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    return;
  }
  // Locked here, it is no writer's: a live writer holds its lock from
  // before its file had the name. (A writer whose file this takes while
  // it makes it finds its lock taken, or its name gone, and makes another.)
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(status, named)) {
    ::unlinkat(folder, name, 0);
  }
}

// Removes the temporary files that saves of `place`'s name left in its
// folder when they were killed: files named exactly as such a save names
// them (see temporary_name) which no writer holds locked. A writer's lock
// tells, not its process id, which another pid namespace (a container
// sharing the folder) may give a process of this one too. The cleaning is a
// courtesy: what cannot be examined or removed stays, and the save goes on.
void remove_leftovers(const Place& place, size_t limit) {
  Descriptor listed(::openat(place.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed.valid()) {
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listed.get()), ::closedir);
  if (!entries) {
    return;
  }
  listed.release();  // the listing owns it now
  while (const dirent* entry = ::readdir(entries.get())) {
    std::optional<TemporaryName> temporary = parse_temporary_name(entry->d_name);
    if (temporary && entry->d_name == temporary_name(place.name, limit, temporary->pid, temporary->random)) {
      remove_unless_locked(place.folder.get(), entry->d_name, temporary->pid);
    }
  }
}

// --- resolving the target ---

// Opens the file `name` of the open folder `folder` for writing as it stands
// (not created, not truncated), with `flags` added. Opening a FIFO waits for
// its reader, as any writer's does, and Ctrl-C ends the wait. An invalid
// descriptor, with errno set, when it cannot be opened.
Descriptor open_as_it_stands(int folder, const char* name, int flags) {
  while (true) {
    int fd, failure;
    {
      py::gil_scoped_release no_gil;
      fd = ::openat(folder, name, O_WRONLY | O_NOCTTY | O_CLOEXEC | flags);
      failure = errno;
    }
    Descriptor opened(fd);
    if (opened.valid() || failure != EINTR) {
      errno = failure;
      return opened;
    }
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  }
}

// The place whose name leads to the file `opened`, which the process link
// `link` (/proc/<pid>/fd/<n>) leads to: its text is what the file was
// called. Nothing when no name leads to that file any more (a deleted
// file), the text is no path (a pipe's), or a link on the way is one the
// rule above refuses.
std::optional<Place> place_naming(const Entry& link, const struct stat& opened, const std::string& target) {
  std::string text = link_text(link, target);
  if (text.empty() || text.front() != '/') {
    return std::nullopt;
  }
  try {
    int hops = 0;
    Place named = place_of(AT_FDCWD, text, hops, target);
    struct stat status;
    if (::fstatat(named.folder.get(), named.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(status, opened)) {
      return named;
    }
  } catch (const FileError&) {
    // a folder on the way that no longer exists: no name leads to the file
  }
  return std::nullopt;
}

// The temporary files this process is writing in place of their targets
// (by device and inode), touched only with the GIL held. A writer that
// writes one of them through write_replacing again (a checkpoint's writer
// calling the codec's) writes into it: one save makes one temporary file.
std::set<std::pair<dev_t, ino_t>>& files_being_written() {
  static std::set<std::pair<dev_t, ino_t>> files;
  return files;
}

// Whether the file `status` describes is one of them.
bool being_written(const struct stat& status) {
  return files_being_written().count({status.st_dev, status.st_ino}) != 0;
}

// Marks the file `status` describes as being written for as long as it lives.
class BeingWritten {
 public:
  explicit BeingWritten(const struct stat& status) : file_(status.st_dev, status.st_ino) {
    files_being_written().insert(file_);
  }
  BeingWritten(const BeingWritten&) = delete;
  BeingWritten& operator=(const BeingWritten&) = delete;
  ~BeingWritten() { files_being_written().erase(file_); }

 private:
  std::pair<dev_t, ino_t> file_;
};

// What a save's target turned out to be once its links were followed.
struct Resolved {
  Place place;                    // where the file is, or is to be made
  Descriptor file;                // the file there, opened for writing as it stands; none when there is none
  struct stat status = {};        // the open file's
  bool nameless = false;          // `file` is a regular file that only a process link leads to
};

// Resolves `path` once: walks it one name at a time, following its links
// one at a time relative to the folder each was found in, and opens the
// file it ends at for writing, as torch.save's open would (asking the
// system whether the caller may write it). Errors name the path.
Resolved resolve(const Path& path) {
  const std::string& target = path.bytes;
  if (target.empty()) {
    throw FileError{ENOENT, target};
  }
  int hops = 0;
  Resolved resolved{place_of(AT_FDCWD, target, hops, target), Descriptor()};
  Place& place = resolved.place;
  for (int turns = 0; turns <= kMaxLinks; ++turns) {
    std::optional<Entry> entry = entry_at(place.folder.get(), place.name, target);
    if (entry && S_ISLNK(entry->status.st_mode)) {
      if (++hops > kMaxLinks) {
        break;
      }
      refuse_foreign_link(place.folder.get(), entry->status, target);
      if (!in_process_folder(place.folder.get())) {
        place = place_of(place.folder.get(), link_text(*entry, target), hops, target);
        continue;
      }
      // The system follows a process link to the open file itself.
      resolved.file = open_as_it_stands(place.folder.get(), place.name.c_str(), 0);
      if (!resolved.file.valid() || ::fstat(resolved.file.get(), &resolved.status) != 0) {
        throw FileError{errno, target};
      }
      if (being_written(resolved.status)) {
        return resolved;  // the link a save gave its writer: that save's own file
      }
      std::optional<Place> named =
          S_ISREG(resolved.status.st_mode) ? place_naming(*entry, resolved.status, target) : std::nullopt;
      if (!named) {
        resolved.nameless = S_ISREG(resolved.status.st_mode);
        return resolved;
      }
      resolved.file.reset();
      place = std::move(*named);
      continue;
    }
    // O_NOFOLLOW: a symlink put at the name since it was examined is not
    // followed here (ELOOP) but examined as a link.
    resolved.file = open_as_it_stands(place.folder.get(), place.name.c_str(), O_NOFOLLOW);
    if (resolved.file.valid()) {
      if (::fstat(resolved.file.get(), &resolved.status) != 0) {
        throw FileError{errno, target};
      }
      return resolved;
    }
    if (errno == ENOENT) {
      return resolved;
    }
    if (errno != ELOOP) {
      throw FileError{errno, target};
    }
  }
  throw FileError{ELOOP, target};
}

// --- checks before anything is written ---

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
// the whole new file is written, so such a file (`existing`, at `place`) is
// refused before anything is. Errors name `target`.
void refuse_sticky_replacement(const Place& place, const struct stat& existing, const std::string& target) {
  struct stat folder;
  if (::fstat(place.folder.get(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0) {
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

// The error of a save whose target's name came to hold another kind of file
// while the new file was written.
FileError changed_meanwhile(const std::string& target) {
  return {EBUSY, target,
          "Device or resource busy: the file at this name was changed while the save was written, and the save "
          "replaced nothing"};
}

// A file checked to be replaced, held open until it is: while it is open its
// inode is no other file's, so a name found to hold that inode holds that file.
struct Checked {
  Descriptor file;
  struct stat status;
};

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

// Gives the written file `fd` the owner and group of the file it replaces
// (when it replaces one) and `mode`, and flushes it to disk; errors name
// `target`.
void settle(int fd, const struct stat* replaced, mode_t mode, const std::string& target) {
  if (replaced != nullptr) {
    keep_owner(fd, *replaced, target);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    throw FileError{errno, target};
  }
}

// A temporary file made beside a target, locked.
struct Temporary {
  Descriptor file;     // opened at its name
  Descriptor lock;     // the unnamed file's first descriptor, which holds its lock; none when `file` does
  std::string name;
  struct stat status;  // as made: its mode is the one open() gave it
};

// Locks the new file `fd`, just made at `name` of `folder`, against the
// cleaning of other saves, and tells whether it is still there, unlocked by
// any other: where the file system keeps no sticky bit, or another save
// took the file's maker for a dead process, that save's cleaning may have
// locked it, or locked and removed it, between its making and its locking.
// A file system without locks leaves it to chance.
bool kept_its_name(int fd, int folder, const std::string& name) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return false;
  }
  struct stat made, named;
  return ::fstat(fd, &made) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(made, named);
}

// Gives the unnamed file `fd` (O_TMPFILE) the name `name` of `folder`:
// through its process link, or, where /proc is not mounted, by its
// descriptor (which needs CAP_DAC_READ_SEARCH). 0, or the errno of the
// failure: EEXIST for a name taken.
int link_unnamed(int fd, int folder, const std::string& name) {
  std::string linked = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, linked.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  if (errno != ENOENT) {
    return errno;
  }
  return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// The error of a temporary file that cannot be made in `place`'s folder
// (`failure`, an errno); errors name `target`.
FileError not_made(int failure, bool replacing, const std::string& target) {
  if (replacing && failure == EACCES) {
    return {failure, target,
            "Permission denied: the file is written to a new file in its folder and renamed over the old one, "
            "and the folder is not writable"};
  }
  return {failure, target};
}

// The error of a save whose temporary file's name came to hold another file
// while it was made or written.
FileError temporary_taken(const std::string& target) {
  return {EBUSY, target,
          "Device or resource busy: another file was put at the name of the save's new file meanwhile, and "
          "the save replaced nothing"};
}

// Makes a temporary file beside `place`'s name, locked before any name
// leads to it, so that no other save's cleaning ever takes it: made without
// a name (O_TMPFILE), locked, linked at a name of its own, and opened there
// (so that its descriptor, and a path through it, shows that name). Where
// that fails (a file system that cannot make unnamed files, no way to link
// one), it is made at the name with the sticky bit, locked, and the bit
// cleared (see being_made); that way reports what fails. While it is
// written, a file that replaces another (`replacing`) is the caller's alone,
// mode 0600; a new one has the mode open() gives it (the umask's), made
// writable by the caller whatever the umask. Errors name `target`.
Temporary make_temporary(const Place& place, size_t limit, bool replacing, const std::string& target) {
  int folder = place.folder.get();
  mode_t mode = replacing ? 0600 : 0666;
  Descriptor unnamed(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (unnamed.valid()) {
    ::flock(unnamed.get(), LOCK_EX | LOCK_NB);  // no other has it yet
  }
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(place.name, limit, ::getpid(), static_cast<uint32_t>(random()));
    Descriptor file, lock;
    if (unnamed.valid()) {
      int failure = link_unnamed(unnamed.get(), folder, name);
      if (failure == EEXIST) {
        continue;
      }
      if (failure == 0) {
        file = Descriptor(::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat named, made;
        if (!file.valid() || ::fstat(file.get(), &named) != 0 || ::fstat(unnamed.get(), &made) != 0 ||
            !same_file(named, made)) {
          throw temporary_taken(target);  // another file put at its name at once
        }
        lock = std::move(unnamed);
      } else {
        unnamed.reset();  // made at its name, below
      }
    }
    if (!file.valid()) {
      // O_EXCL: a file or symlink already at the name is never opened or
      // followed.
      file = Descriptor(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 S_ISVTX | mode));
      if (!file.valid() && errno == EEXIST) {
        continue;
      }
      if (!file.valid()) {
        throw not_made(errno, replacing, target);
      }
      if (!kept_its_name(file.get(), folder, name)) {
        continue;  // taken for a leftover by another save, which removes it
      }
    }
    Temporary temporary{std::move(file), std::move(lock), std::move(name), {}};
    if (::fstat(temporary.file.get(), &temporary.status) != 0 ||
        ::fchmod(temporary.file.get(), replacing ? 0600 : (temporary.status.st_mode & 0777) | 0600) != 0) {
      int failure = errno;
      ::unlinkat(folder, temporary.name.c_str(), 0);
      throw FileError{failure, target};
    }
    return temporary;
  }
  throw changed_meanwhile(target);
}

// Removes the temporary file `temporary` of `place` if its name still holds
// it: a file another put at that name is not this save's to remove.
void remove_if_ours(const Place& place, const Temporary& temporary) {
  struct stat named;
  if (::fstatat(place.folder.get(), temporary.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(named, temporary.status)) {
    ::unlinkat(place.folder.get(), temporary.name.c_str(), 0);
  }
}

// Renames the written and settled temporary file over `place`'s name. A
// pending interrupt is taken first, at the last moment: the save then
// raises, replacing nothing. Just before the rename, the temporary name must
// still hold the file written (so no other file is ever moved), and the
// target's name the file checked (`checked`), none, or a regular file that
// another save put there meanwhile, which is simply replaced (unless it
// belongs to another user in a sticky folder); anything else there (a
// symlink, a FIFO, a folder) stays, and the save fails. Called with the GIL;
// errors name `target`.
void rename_into_place(const Place& place, const Temporary& temporary, const std::optional<Checked>& checked,
                       const std::string& target) {
  if (PyErr_CheckSignals() != 0) {
    throw py::error_already_set();
  }
  py::gil_scoped_release no_gil;
  struct stat now;
  if (::fstatat(place.folder.get(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(now.st_mode)) {
      throw changed_meanwhile(target);
    }
    if (!checked || !same_file(now, checked->status)) {
      refuse_sticky_replacement(place, now, target);
    }
  } else if (errno != ENOENT) {
    throw FileError{errno, target};
  }
  struct stat named;
  if (::fstatat(place.folder.get(), temporary.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(named, temporary.status)) {
    throw temporary_taken(target);
  }
  // What remains between these checks and the rename is a change by one
  // who may write this very folder, and may rename over the names
  // afterwards just as well.
  if (::renameat(place.folder.get(), temporary.name.c_str(), place.folder.get(), place.name.c_str()) != 0) {
    throw FileError{errno, target};
  }
}

// Flushes the folder's entries, so that the rename survives a crash of the
// system; the errno of a failure, or 0. File systems that cannot flush a
// folder answer EINVAL; the rename stands then. Called without the GIL.
int flush_folder(const Place& place) {
  Descriptor folder(::openat(place.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || (::fsync(folder.get()) != 0 && errno != EINVAL)) {
    return errno;
  }
  return 0;
}

// Runs `step`; whether it raised KeyboardInterrupt, which is not raised
// again. Any other error is.
bool interrupted_in(const std::function<void()>& step) {
  try {
    step();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_KeyboardInterrupt)) {
      throw;
    }
    return true;
  }
  return false;
}

// What follows the rename, once every descriptor of the save is closed:
// the new file is in place and the previous one gone, so the save has
// completed, and raising would say that it failed. A failed flush of the
// folder (`failure`, an errno) is a warning that the new file's durability
// is not confirmed. An interrupt that came meanwhile (Ctrl-C while the
// folder was flushed, the files closed or a line printed) is not raised:
// one line says that the save completed, and the next Ctrl-C stops the
// program. Other signal handlers' errors are raised.
void after_the_rename(const Path& path, int failure) {
  bool interrupted = failure != 0 && interrupted_in([&] {
    print("Warning: the new file " + path.shown + " is in place, but its folder could not be flushed to disk (" +
          std::strerror(failure) + "), so a crash of the system may still undo the save.");
  });
  interrupted = interrupted_in([] {
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  }) || interrupted;
  if (interrupted) {
    interrupted_in([&] {
      print("Ctrl-C came once the new file " + path.shown +
            " was in place: the save completed; another Ctrl-C stops the program.");
    });
  }
}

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

// Writes through the open `file` itself (see write_replacing). A regular
// file then ends where the new content ends, as a file opened "wb" does.
// Errors name the target.
void write_in_place(Resolved& resolved, const Path& path, const ContentWriter& write) {
  if (S_ISREG(resolved.status.st_mode) && ::ftruncate(resolved.file.get(), 0) != 0) {
    throw FileError{errno, path.bytes};
  }
  write(resolved.file.get(), [&] { return path_text(path.bytes); });
  if (!resolved.file.close()) {
    throw FileError{errno, path.bytes};  // a write the file system could complete only now, and did not
  }
}

// Writes the target at `resolved.place` through a new file beside it,
// renamed over it, and flushes the folder; see write_replacing. The errno of
// a failed flush of the folder, or 0. Errors name the target.
int replace_through_temporary(const Path& path, Resolved& resolved, const ContentWriter& write) {
  const std::string& target = path.bytes;
  const Place& place = resolved.place;
  std::optional<Checked> checked;
  if (resolved.file.valid()) {
    checked = Checked{std::move(resolved.file), resolved.status};
    refuse_sticky_replacement(place, checked->status, target);
  }
  size_t limit = name_limit(place.folder.get());
  {
    py::gil_scoped_release no_gil;
    remove_leftovers(place, limit);
  }
  // Locked until it is renamed, so that no other save's cleaning removes it.
  Temporary temporary = make_temporary(place, limit, checked.has_value(), target);
  // The mode it gets at last: the replaced file's, or the one open() gave it.
  mode_t mode = (checked ? checked->status.st_mode : temporary.status.st_mode) & 0777;
  std::optional<std::string> given;  // the path a writer given a path got
  try {
    {
      BeingWritten marked(temporary.status);
      write(temporary.file.get(), [&] {
        given = path_to(temporary.file.get(), target);
        return path_text(*given);
      });
    }
    {
      // Its own descriptor: the file written, whatever its name holds now.
      py::gil_scoped_release no_gil;
      settle(temporary.file.get(), checked ? &checked->status : nullptr, mode, target);
    }
    rename_into_place(place, temporary, checked, target);
  } catch (py::error_already_set& error) {
    remove_if_ours(place, temporary);
    if (given) {
      name_target_for_temporary(error, *given, target);
    }
    throw;
  } catch (...) {
    remove_if_ours(place, temporary);
    throw;
  }
  // Flushed to disk before the rename: what closing it could still report is
  // known. (Closing the last descriptor of the replaced file frees its
  // blocks, which takes time: done without the GIL.)
  py::gil_scoped_release no_gil;
  temporary = Temporary();
  checked.reset();
  return flush_folder(place);
}

}  // namespace

void refuse_foreign_links_on_the_way(py::handle folder, const std::string& target) {
  int hops = 0;
  try {
    open_folder(AT_FDCWD, path_argument(folder).bytes, hops, target);
  } catch (const FileError& error) {
    if (!error.reason.empty()) {
      throw;  // the rule's refusal
    }
  }
}

void write_replacing(py::handle target, const ContentWriter& write) {
  Path path = path_argument(target);
  int failure;
  {
    Resolved resolved = resolve(path);
    // A device, FIFO or pipe has no whole content to keep: it is written in
    // place, as any writer would, never replaced by a file. So is a file
    // that only a process link leads to (a deleted file open in
    // /proc/<pid>/fd): no name is there to rename over. And so is a
    // temporary file of a save of this process, written again by path.
    if (resolved.file.valid() &&
        (!S_ISREG(resolved.status.st_mode) || resolved.nameless || being_written(resolved.status))) {
      write_in_place(resolved, path, write);
      return;
    }
    failure = replace_through_temporary(path, resolved, write);
  }
  after_the_rename(path, failure);
}

}  // namespace lumoraxt::net_tools
