// The temporary file that every output goes through.
//
// Outputs are never written in place: the bytes go to a new file in the target's folder (so that
// the final rename stays on one file system), which is renamed over the target only when it is
// complete. A reader of the target sees the old file or the new one, never a part of either.
//
// The name is picked by the process that commits (so that it can remove the file whatever
// happens to the process that writes it); the writer creates the file exclusively under that
// name, writes it, and keeps it; the committing process adopts it and renames it over the target,
// or removes it. Whatever holds a TemporaryFile removes the file unless it was kept or committed.
//
// What is at the target decides how the commit goes (ResolveOutput):
// - nothing, or a plain file: the rename. A file replaced keeps its mode and, where this process
//   may set them, its owner and group. A file the process may not write is not replaced (EACCES).
// - a symbolic link: followed, link after link. The file it names is replaced (the temporary
//   file is made beside that file) or, for a dangling link, created; the link stays a link.
// - a plain file with several hard links: written in place once the temporary file is complete,
//   so that every link sees the new bytes. This one case is not atomic.
// - a character device or a FIFO (/dev/null, a terminal, a named pipe): written into, as cp
//   does; the temporary file is then made in the system's temporary folder.
// - a socket or a block device: refused.
// Every call works relative to the open folder of its file (openat, renameat, unlinkat), so that
// paths up to the system's limit work although the temporary name is longer than the target's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/runtime_error.h"
#include "platform/descriptors.h"

namespace imgbatch::platform {

// The run-time error for a failed create or write of `path`: 76 when a folder on the way does
// not exist, 75 otherwise.
RuntimeError FileWriteError(int err, const std::string& path);
// The same with a reason of the tool's own in place of the system's.
RuntimeError FileWriteError(const std::string& reason, const std::string& path);

// Whether a path holds a NUL byte: the system would see it cut there, so it names no file.
bool HoldsNul(std::string_view path);
inline constexpr const char* kNulReason = "the path holds a NUL byte";

// What a commit to an output path would meet.
struct OutputTarget {
  enum class Kind : std::uint8_t {
    kFile,     // nothing yet, a plain file or a folder (which the rename refuses, as ever)
    kStream,   // a character device or a FIFO: written into
    kRefused,  // a socket, a block device, a path holding a NUL byte
  };
  Kind kind = Kind::kFile;
  std::string path;    // the path to replace or write: symbolic links followed
  std::string reason;  // kRefused: why
};
OutputTarget ResolveOutput(const std::string& target);

// Why a commit to `target` would refuse it before writing a byte (a socket, a file this process
// may not write, a NUL byte); nothing when it would go ahead.
std::optional<std::string> OutputRefusal(const std::string& target);

class TemporaryFile {
 public:
  // A path in the folder of `target` that no other process or call picks: a hidden name made of
  // `tag`, the process id, a counter and a random part.
  static std::string NameBeside(std::string_view target, std::string_view tag = "imgbatch");
  // The temporary name for an output to `target`: beside the file that the commit replaces (at
  // the end of its symbolic links), or in the system's temporary folder for a device or a FIFO.
  static std::string NameFor(const std::string& target, std::string_view tag = "imgbatch");

  // Creates `path` (which must not exist) for writing. Errors name `target`, the path the user
  // knows: 76 when the folder does not exist, 75 for anything else.
  static TemporaryFile Create(std::string path, std::string target);
  // The same without an exception: nothing, and `err` set, when the file cannot be created.
  static std::optional<TemporaryFile> TryCreate(std::string path, std::string target, int& err);
  // Takes charge of a temporary file that another process created, or may have: committing it
  // or removing it is now this object's business.
  static TemporaryFile Adopt(std::string path, std::string target);
  // A temporary file that the committing process created and handed over open (`fd`, now this
  // object's): it is written and closed here, never removed (the process that created it
  // commits or removes it).
  static TemporaryFile Opened(std::string path, std::string target, int fd);
  // A file beside `target` under a fresh name (picked anew when a name is taken, as mkstemp does).
  static TemporaryFile Beside(std::string target);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  // The open descriptor (-1 once finished), for handing the file to another process.
  int fd() const { return fd_; }

  // Appends the bytes; error 75 (naming the target) when they cannot all be written.
  void Write(std::span<const std::uint8_t> bytes);
  // A stdio stream on the file, for writers that seek (the image library's); flushed by Finish.
  std::FILE* Stream();
  // Flushes and closes the file; the errno of a failed write or close, else 0. The file is
  // still removed by the destructor unless it is kept or committed.
  int Finish();
  // Leaves the complete file for the process that commits it.
  void Keep();
  // Puts the bytes at the target (see ResolveOutput): as a rule the rename over it. On failure the
  // file is removed, the target is as it was (but for a file written in place), and the error is
  // the one for writing the target. With `sync`, the bytes and the folder's entry are on the disk
  // before this returns.
  // The file that the rename replaced comes back still open (O_PATH; nothing when no file was
  // replaced): the system frees its blocks when the last descriptor of it closes, not in the
  // rename, so that the caller chooses who pays for that. On a RAM file system it costs about a
  // millisecond for every 4 MB, as long as writing them took.
  OwnedDescriptor Commit(bool sync = false);

 private:
  TemporaryFile(std::string path, std::string target, int fd);
  void Discard() noexcept;

  std::string path_;
  std::string target_;
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  bool done_ = false;  // kept or committed: the file is no longer this object's to remove
};

}  // namespace imgbatch::platform
