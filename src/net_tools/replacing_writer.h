// Replacing a file whole or not at all: the writer behind the codec's
// save_file and every checkpoint form of xt_save_net.
#pragma once

#include "common/host.h"

#include <functional>

namespace lumoraxt::net_tools {

// Gives a writer that takes a path one that leads to the file being written
// (a str); raises when there is none to give.
using PathToFile = std::function<py::object()>;

// Writes the new content: through the open `fd`, or by the path `path()`.
using ContentWriter = std::function<void(int fd, const PathToFile& path)>;

// Replaces the file at `target` (a path as Python gives it) whole or not at
// all. The target is resolved once: the path is walked one name at a time,
// its symlinks (in its folder part too) followed one at a time, and the
// folder of the file it ends at is held open; every later step acts on that
// folder, so the file replaced is the file checked, whatever links or
// folders on the way lead to meanwhile. A target that is a regular file, or
// missing, is always written through a fresh file beside it: `write` gets
// that file, which is flushed to disk and renamed over the target, and the
// folder flushed, so a reader finds one writer's whole file whatever other
// writers do meanwhile. When `write` raises (KeyboardInterrupt included),
// an interrupt is pending just before the rename, or anything fails before
// the rename, the fresh file is removed and the target left as it was;
// errors name the target, never the fresh file. Once the rename is done the
// save returns: an interrupt that came meanwhile prints a line instead. What
// follows the rename is kept short, since an interrupt that comes after it
// surfaces in the caller: the replaced file is let go before.
// - A target the caller may not write, or may not replace (another user's
//   file in a sticky folder), is refused (PermissionError) before anything
//   is written. So is a symlink anywhere on the way that lies in a sticky
//   folder others may write and belongs neither to the caller nor to the
//   folder's owner.
// - A new file gets the mode open() gives it; a replaced one keeps its
//   permission bits, and its owner and group as far as the caller may set
//   them. Only the fresh file is ever given them, through its own
//   descriptor.
// - Just before the rename the fresh file's name must still hold the fresh
//   file, and the target's name the file checked, none, or a regular file
//   (another save's, which is simply replaced, unless it is another user's
//   in a sticky folder); any other change (a link, a FIFO, another file at
//   the fresh file's name) fails the save (OSError, EBUSY) and nothing is
//   replaced or moved.
// - When the folder cannot be flushed after the rename, the new file is in
//   place and the previous one gone: a warning says so, and nothing is raised.
// - Fresh files that earlier saves of the same target left when they were
//   killed are removed first: files named exactly as a save of this target
//   names them which no writer holds locked, whatever process id they are
//   named with.
// - A target that exists and is not a regular file (a device, a FIFO, a
//   pipe) is written in place: `write` gets it open, and its own path. So is
//   a file that a process link (/proc/<pid>/fd/<n>) leads to and no name does
//   any more; it is truncated first.
// - A `target` that is the fresh file of a write_replacing running in this
//   process (a checkpoint's writer calling the codec's) is written in place:
//   one save makes one fresh file. A writer given a path gets this
//   process's link to the open fresh file (/proc/self/fd/<n>), which leads
//   to it whatever its name holds; where /proc does not show it, asking for
//   the path raises (OSError, EOPNOTSUPP).
// Called with the GIL held; `write` runs with it.
void write_replacing(py::handle target, const ContentWriter& write);

// Refuses (PermissionError, naming `target`) a path to the folder `folder`
// that passes through a symlink write_replacing would refuse, as far as the
// folders on the way exist: called before the missing ones are made, which
// follows every link on the way. Errors of the system (a folder missing, a
// file on the way) are left to the making, which reports them.
void refuse_foreign_links_on_the_way(py::handle folder, const std::string& target);

}  // namespace lumoraxt::net_tools
