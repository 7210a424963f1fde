// Replacing a file whole or not at all: the writer behind the codec's
// save_file and every checkpoint form of xt_save_net.
#pragma once

#include "common/host.h"

#include <functional>

namespace lumoraxt::net_tools {

// Writes the new content: through the open `fd`, or by the path `path` (a str).
using ContentWriter = std::function<void(int fd, py::object path)>;

// Replaces the file at `target` (a path as Python gives it) whole or not at
// all. The target is resolved once: its symlinks are followed one at a time,
// and the folder of the file it ends at is held open; every later step acts
// on that folder, so the file replaced is the file checked, whatever links
// or folders on the way lead to meanwhile. A target that is a regular file,
// or missing, is always written through a fresh file beside it: `write` gets
// that file, which is flushed to disk and renamed over the target, and the
// folder flushed, so a reader finds one writer's whole file whatever other
// writers do meanwhile. When `write` raises (KeyboardInterrupt included) or
// anything fails before the rename, the fresh file is removed and the target
// left as it was; errors name the target, never the fresh file.
// - A target the caller may not write, or may not replace (another user's
//   file in a sticky folder), is refused (PermissionError) before anything
//   is written. So is a symlink on the way that lies in a sticky folder
//   others may write and belongs neither to the caller nor to the folder's
//   owner.
// - A new file gets the mode open() gives it; a replaced one keeps its mode,
//   and its owner and group as far as the caller may set them.
// - Just before the rename the target's name must still hold the file
//   checked (or none). Another save's file put there meanwhile is checked in
//   turn; any other change (a link, a FIFO) fails the save (OSError, EBUSY)
//   and nothing is replaced.
// - When the folder cannot be flushed after the rename, the new file is in
//   place and the previous one gone: a warning says so, and nothing is raised.
// - Fresh files that earlier saves of the same target left when they were
//   killed are removed first: files named exactly as a save of this target
//   names them, of processes that no longer exist on this host, which no
//   writer holds locked.
// - A target that exists and is not a regular file (a device, a FIFO, a
//   pipe) is written in place: `write` gets it open, and its own path. So is
//   a file that a process link (/proc/<pid>/fd/<n>) leads to and no name does
//   any more; it is truncated first.
// - A `target` that is the fresh file of a write_replacing running in this
//   process (a checkpoint's writer calling the codec's) is written in place:
//   one save makes one fresh file. A writer given a path gets one that leads
//   through the open folder.
// Called with the GIL held; `write` runs with it.
void write_replacing(py::handle target, const ContentWriter& write);

}  // namespace lumoraxt::net_tools
