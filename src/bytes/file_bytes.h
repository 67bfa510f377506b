// Whole-file reads and writes for the B15 and TGF codecs.
#pragma once

#include <string>

#include "bytes/byte_buffer.h"
#include "platform/input_file.h"
#include "platform/temporary_file.h"

namespace imgbatch {

// Exactly the file's n bytes, at indices 0 .. n - 1. A path that names no file is run-time
// error 53; a file that cannot be opened or read is 75.
ByteBuffer ReadFileBytes(const std::string& path);

// The same for a file opened beforehand: `openError` is the errno of its open (0 when `file`
// holds it), mapped as for a path (53 for a file not found, 75 otherwise). Where mapped reads
// are allowed (in a worker), a large regular file is mapped rather than copied.
ByteBuffer ReadFileBytes(const std::string& path, int openError, platform::InputFile* file);

// Appends all of the buffer's bytes to the open temporary file; error 75 (naming the file's
// target) when they cannot all be written. Replacing the target is the temporary file's Commit.
void WriteFileBytes(const ByteBuffer& buffer, platform::TemporaryFile& file);

}  // namespace imgbatch
