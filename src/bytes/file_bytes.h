// Whole-file reads and writes for the B15 and TGF codecs.
#pragma once

#include <string>

#include "bytes/byte_buffer.h"

namespace imgbatch {

// The file's n bytes at indices 0 .. n - 1 and one extra 0 at index n. A path that names no file
// is run-time error 53; a file that cannot be opened or read is 75.
ByteBuffer ReadFileBytes(const std::string& path);

// Replaces the file at `path` with exactly the buffer's bytes, atomically: the bytes go to a
// temporary file in the same folder, which is renamed over the target once complete. On failure
// the target is as it was and no temporary file remains. Errors: 76 when the folder does not
// exist, 75 for any other failure to create or write.
void WriteFileBytes(const ByteBuffer& buffer, const std::string& path);

}  // namespace imgbatch
