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
  std::string text;   // the folder's path up to its last slash, for writers given a path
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

// The place of `path`, taken relative to the open folder `base` (or
// AT_FDCWD) whose path is `base_text`. Errors name `target`.
Place place_of(int base, const std::string& base_text, const std::string& path, const std::string& target) {
  auto [folder, name] = split_path(path);
  Descriptor opened(::openat(base, folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) {
    throw FileError{errno, target};
  }
  if (name.empty()) {
    throw FileError{EISDIR, target};  // a path ending in a slash names a folder
  }
  return {std::move(opened), !path.empty() && path.front() == '/' ? folder : base_text + folder, std::move(name)};
}

// The path that leads a writer given a path to the file `name` of `place`:
// through this process's link to the open folder, so that it leads into
// that folder whatever its path leads to meanwhile; the folder's path where
// /proc does not show this process's descriptors.
std::string path_in(const Place& place, const std::string& name) {
  std::string linked = "/proc/self/fd/" + std::to_string(place.folder.get());
  struct stat through, held;
  if (::stat(linked.c_str(), &through) == 0 && ::fstat(place.folder.get(), &held) == 0 && same_file(through, held)) {
    return linked + "/" + name;
  }
  return place.text + name;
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

// Whether a process of id `pid` exists (in this host's, and this process's,
// view of processes).
bool process_exists(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Removes the file `name` of the open folder `folder` unless a writer holds
// its lock. Only a regular file of one link is removed (a leftover has one
// link: another name of a file stays), and only while it is still at its
// name. A file that cannot be opened stays.
void remove_unless_locked(int folder, const char* name) {
  Descriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status, named;
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    return;
  }
  // Locked here, it is no writer's: a writer that made it and locks it only
  // now finds its lock taken, or its name gone, and makes another.
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(status, named)) {
    ::unlinkat(folder, name, 0);
  }
}

// Removes the temporary files that saves of `place`'s name left in its
// folder when they were killed: files named exactly as such a save names
// them (see temporary_name), whose process no longer exists here, and which
// no writer holds locked (a writer whose process id belongs to another pid
// namespace, as in a container sharing the folder, holds its lock). The
// cleaning is a courtesy: what cannot be examined or removed stays, and the
// save goes on.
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
    if (temporary && entry->d_name == temporary_name(place.name, limit, temporary->pid, temporary->random) &&
        !process_exists(temporary->pid)) {
      remove_unless_locked(place.folder.get(), entry->d_name);
    }
  }
}

// --- resolving the target ---

constexpr int kMaxLinks = 40;  // as many as the system follows in one path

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

// The text of the symlink at `place`; nothing when none is there any more.
std::optional<std::string> link_text(const Place& place, const std::string& target) {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t length = ::readlinkat(place.folder.get(), place.name.c_str(), buffer.data(), buffer.size());
  if (length < 0 && (errno == EINVAL || errno == ENOENT)) {
    return std::nullopt;
  }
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
// setting: another user could otherwise point the save at any file the
// caller may write, and swap the link while it runs. Errors name `target`.
void refuse_foreign_link(const Place& place, const struct stat& link, const std::string& target) {
  struct stat folder;
  if (::fstat(place.folder.get(), &folder) != 0) {
    throw FileError{errno, target};
  }
  uid_t caller = ::geteuid();
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || link.st_uid == caller ||
      link.st_uid == folder.st_uid) {
    return;
  }
  throw FileError{EPERM, target,
                  "Operation not permitted: the path leads through a symlink of uid " + std::to_string(link.st_uid) +
                      " in a folder with the sticky bit that other users may write (as /tmp), and a save follows "
                      "such a link only when it belongs to the saving user (uid " + std::to_string(caller) +
                      ") or the folder's owner (uid " + std::to_string(folder.st_uid) + ")"};
}

// Whether `folder` is of the kernel's process file system, whose links in
// /proc/<pid>/fd lead to open files themselves.
bool in_process_folder(int folder) {
  struct statfs system;
  return ::fstatfs(folder, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// The place whose name leads to the file `opened`, which the process link at
// `place` (/proc/<pid>/fd/<n>) leads to: its text is what the file was
// called. Nothing when no name leads to that file any more (a deleted file)
// or the text is no path (a pipe's).
std::optional<Place> place_naming(const Place& place, const struct stat& opened, const std::string& target) {
  std::optional<std::string> text = link_text(place, target);
  if (!text || text->empty()) {
    return std::nullopt;
  }
  try {
    Place named = place_of(place.folder.get(), place.text, *text, target);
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

// What a save's target turned out to be once its links were followed.
struct Resolved {
  Place place;                    // where the file is, or is to be made
  Descriptor file;                // the file there, opened for writing as it stands; none when there is none
  struct stat status = {};        // the open file's
  bool nameless = false;          // `file` is a regular file that only a process link leads to
};

// Resolves `path` once: follows its links, one at a time relative to the
// folder each was found in, and opens the file it ends at for writing, as
// torch.save's open would (asking the system whether the caller may write
// it). Errors name the path.
Resolved resolve(const Path& path) {
  const std::string& target = path.bytes;
  if (target.empty()) {
    throw FileError{ENOENT, target};
  }
  Resolved resolved{place_of(AT_FDCWD, "", target, target), Descriptor()};
  Place& place = resolved.place;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat link;
    if (::fstatat(place.folder.get(), place.name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      refuse_foreign_link(place, link, target);
      if (in_process_folder(place.folder.get())) {
        // The system follows a process link to the open file itself.
        resolved.file = open_as_it_stands(place.folder.get(), place.name.c_str(), 0);
        if (!resolved.file.valid() || ::fstat(resolved.file.get(), &resolved.status) != 0) {
          throw FileError{errno, target};
        }
        std::optional<Place> named =
            S_ISREG(resolved.status.st_mode) ? place_naming(place, resolved.status, target) : std::nullopt;
        if (!named) {
          resolved.nameless = S_ISREG(resolved.status.st_mode);
          return resolved;
        }
        resolved.file.reset();
        place = std::move(*named);
      } else if (std::optional<std::string> text = link_text(place, target)) {
        place = place_of(place.folder.get(), place.text, *text, target);
      }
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
// (or other saves' files too often) while the new file was written.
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

// The file at `place` now, checked as the target was before anything was
// written: opened for writing (a FIFO is never waited for), a regular file,
// replaceable in a sticky folder. Nothing when no file is there. Called
// without the GIL; errors name `target`.
std::optional<Checked> checked_again(const Place& place, const std::string& target) {
  Descriptor file(::openat(place.folder.get(), place.name.c_str(),
                           O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR) {
      throw changed_meanwhile(target);  // a symlink, a FIFO or socket, a folder
    }
    throw FileError{errno, target};
  }
  struct stat status;
  if (::fstat(file.get(), &status) != 0) {
    throw FileError{errno, target};
  }
  if (!S_ISREG(status.st_mode)) {
    throw changed_meanwhile(target);
  }
  refuse_sticky_replacement(place, status, target);
  return Checked{std::move(file), status};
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
  Descriptor file;
  std::string name;
};

// Locks the new file `fd`, just made at `name` of `folder`, against the
// cleaning of other saves, and tells whether it is still there, unlocked by
// any other: a save whose pid namespace does not show this process takes
// it for a leftover, and may have locked it, or locked and removed it,
// between its making and its locking. A file system without locks leaves
// the process id to tell.
bool kept_its_name(int fd, int folder, const std::string& name) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return false;
  }
  struct stat made, named;
  return ::fstat(fd, &made) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(made, named);
}

// Makes a temporary file beside `place`'s name, locked: mode 0600 while it
// is written when it replaces a file (`replacing`), else the umask's.
// Errors name `target`.
Temporary make_temporary(const Place& place, size_t limit, bool replacing, const std::string& target) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(place.name, limit, ::getpid(), static_cast<uint32_t>(random()));
    // O_EXCL: a file or symlink already at the name is never opened or followed.
    Descriptor file(::openat(place.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             replacing ? 0600 : 0666));
    if (!file.valid() && errno == EEXIST) {
      continue;
    }
    if (!file.valid() && replacing && errno == EACCES) {
      throw FileError{errno, target,
                      "Permission denied: the file is written to a new file in its folder and renamed over the "
                      "old one, and the folder is not writable"};
    }
    if (!file.valid()) {
      throw FileError{errno, target};
    }
    if (kept_its_name(file.get(), place.folder.get(), name)) {
      return {std::move(file), std::move(name)};
    }
    // Taken for a leftover by another save, which removes it.
  }
  throw changed_meanwhile(target);
}

// The temporary file `name` of `place` as it is after its writer: opened
// anew, because a writer given its path may have replaced it; never through
// a symlink, and never waiting on a FIFO put there. Errors name `target`.
Descriptor written_file(const Place& place, const std::string& name, const std::string& target) {
  Descriptor file(::openat(place.folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status;
  if (!file.valid() || ::fstat(file.get(), &status) != 0) {
    throw FileError{errno, target};
  }
  if (!S_ISREG(status.st_mode)) {
    throw changed_meanwhile(target);
  }
  return file;
}

// Renames the settled temporary file `name` (open as `file`) over `place`'s
// name, once that name holds the file it was checked and settled for
// (`checked`), or none. Another save may have put its own file there
// meanwhile: that one is checked as the first was and the new file settled
// for it, up to a bound. A name that came to hold anything else is left as
// it is. Called without the GIL; errors name `target`.
void rename_over_checked(const Place& place, const std::string& name, int file, std::optional<Checked> checked,
                         const std::string& target) {
  for (int round = 0;; ++round) {
    struct stat now;
    if (::fstatat(place.folder.get(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        throw FileError{errno, target};
      }
      break;
    }
    if (checked && same_file(now, checked->status)) {
      break;
    }
    if (round == 100) {
      throw changed_meanwhile(target);
    }
    checked = checked_again(place, target);
    if (checked) {
      settle(file, &checked->status, checked->status.st_mode & 0777, target);
    }
  }
  // What remains between the comparison and the rename is a change by one
  // who may write this very folder, and may rename over the name afterwards
  // just as well.
  if (::renameat(place.folder.get(), name.c_str(), place.folder.get(), place.name.c_str()) != 0) {
    throw FileError{errno, target};
  }
}

// Flushes the folder's entries, so that the rename survives a crash of the
// system. The new file is in place by then and the previous one gone, so a
// failure is not raised, which would say that the save left the previous
// file: a warning says that the new file's durability is not confirmed. File
// systems that cannot flush a folder answer EINVAL; the rename stands then.
void flush_folder(const Place& place, const Path& path) {
  int failure = 0;
  {
    py::gil_scoped_release no_gil;
    Descriptor folder(::openat(place.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || (::fsync(folder.get()) != 0 && errno != EINVAL)) {
      failure = errno;
    }
  }
  if (failure != 0) {
    print("Warning: the new file " + path.shown + " is in place, but its folder could not be flushed to disk (" +
          std::strerror(failure) + "), so a crash of the system may still undo the save.");
  }
}

// The temporary files this process is writing in place of their targets
// (by device and inode), touched only with the GIL held. A writer that
// writes one of them through write_replacing again (a checkpoint's writer
// calling the codec's) writes into it: one save makes one temporary file.
std::set<std::pair<dev_t, ino_t>>& files_being_written() {
  static std::set<std::pair<dev_t, ino_t>> files;
  return files;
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
  write(resolved.file.get(), path_text(path.bytes));
  if (!resolved.file.close()) {
    throw FileError{errno, path.bytes};  // a write the file system could complete only now, and did not
  }
}

// Writes the target at `resolved.place` through a new file beside it,
// renamed over it; see write_replacing. Errors name the target.
void replace_through_temporary(const Path& path, Resolved& resolved, const ContentWriter& write) {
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
  const std::string written_path = path_in(place, temporary.name);
  try {
    struct stat created;
    if (::fstat(temporary.file.get(), &created) != 0) {
      throw FileError{errno, target};
    }
    mode_t mode = (checked ? checked->status.st_mode : created.st_mode) & 0777;
    // While it is written, a file that replaces another is the caller's
    // alone; a new one the caller may write by its name whatever the umask.
    mode_t writable = checked ? 0600 : mode | 0600;
    if ((created.st_mode & 0777) != writable && ::fchmod(temporary.file.get(), writable) != 0) {
      throw FileError{errno, target};
    }
    {
      BeingWritten being_written(created);
      write(temporary.file.get(), path_text(written_path));
    }
    py::gil_scoped_release no_gil;
    Descriptor written = written_file(place, temporary.name, target);
    settle(written.get(), checked ? &checked->status : nullptr, mode, target);
    rename_over_checked(place, temporary.name, written.get(), std::move(checked), target);
  } catch (py::error_already_set& error) {
    ::unlinkat(place.folder.get(), temporary.name.c_str(), 0);
    name_target_for_temporary(error, written_path, target);
    throw;
  } catch (...) {
    ::unlinkat(place.folder.get(), temporary.name.c_str(), 0);
    throw;
  }
  // Flushed to disk before the rename: what closing it could still report is known.
  temporary.file.reset();
  flush_folder(place, path);
}

}  // namespace

void write_replacing(py::handle target, const ContentWriter& write) {
  Path path = path_argument(target);
  Resolved resolved = resolve(path);
  // A device, FIFO or pipe has no whole content to keep: it is written in
  // place, as any writer would, never replaced by a file. So is a file that
  // only a process link leads to (a deleted file open in /proc/<pid>/fd): no
  // name is there to rename over. And so is a temporary file of a save of
  // this process, written again by path.
  if (resolved.file.valid() &&
      (!S_ISREG(resolved.status.st_mode) || resolved.nameless ||
       files_being_written().count({resolved.status.st_dev, resolved.status.st_ino}) != 0)) {
    write_in_place(resolved, path, write);
    return;
  }
  replace_through_temporary(path, resolved, write);
}

}  // namespace lumoraxt::net_tools
