// Files that appear whole or not at all.
//
// Outputs are never written in place: the bytes go to a new file in the target's folder (so that
// the final rename stays on one file system), which is renamed over the target only when it is
// complete. A reader of the target sees the old file or the new one, never a part of either.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "errors/runtime_error.h"

namespace imgbatch::platform {

// The run-time error for a failed create or write of `path`: 76 when a folder on the way does
// not exist, 75 otherwise.
RuntimeError FileWriteError(int err, const std::string& path);

// The folder part of a path ("." for a bare name), and the name part.
std::string FolderOf(const std::string& path);

// A path in the folder of `target` that no other process or call picks: a hidden name made of
// `tag`, the process id and a counter.
std::string TemporaryPathBeside(const std::string& target, std::string_view tag = "imgbatch");

// Creates `path`, which must not exist yet, with the bytes. On failure nothing is left, and the
// error names `reported` (the path the user knows) when it is given.
void WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes,
                  const std::string& reported = {});

// Renames `temporary` over `target`. On failure the temporary file is removed and the target is
// as it was; the error is the one for writing `target`.
void CommitFile(const std::string& temporary, const std::string& target);

// WriteNewFile to a temporary path beside `target`, then CommitFile.
void ReplaceFileAtomically(const std::string& target, std::span<const std::uint8_t> bytes);

}  // namespace imgbatch::platform
