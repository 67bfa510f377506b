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
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/runtime_error.h"

namespace imgbatch::platform {

// The run-time error for a failed create or write of `path`: 76 when a folder on the way does
// not exist, 75 otherwise.
RuntimeError FileWriteError(int err, const std::string& path);

class TemporaryFile {
 public:
  // A path in the folder of `target` that no other process or call picks: a hidden name made of
  // `tag`, the process id, a counter and a random part.
  static std::string NameBeside(std::string_view target, std::string_view tag = "imgbatch");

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
  // Renames the file over the target. On failure the file is removed, the target is as it was,
  // and the error is the one for writing the target.
  void Commit();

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
