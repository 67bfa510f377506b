// Whole-file reads, and whole buffers written into temporary files.
#include "bytes/file_bytes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "errors/runtime_error.h"
#include "platform/descriptors.h"
#include "platform/input_file.h"
#include "platform/temporary_file.h"

namespace imgbatch {

ByteBuffer ReadFileBytes(const std::string& path) {
  // Read through the open file to its end: a size taken before the open would leave zeros where
  // a file that shrank meanwhile has no bytes.
  int err = 0;
  std::optional<platform::InputFile> input = platform::InputFile::Open(path, err);
  if (!input) {
    if (err == ENOENT || err == ENOTDIR) {
      throw RuntimeError(ErrorNumber::kFileNotFound, "'" + path + "'");
    }
    if (err == EISDIR || err == EINVAL) {
      throw RuntimeError(ErrorNumber::kPathFileAccess, "'" + path + "' is not a file");
    }
    throw RuntimeError(ErrorNumber::kPathFileAccess, "'" + path + "': " + std::strerror(err));
  }
  // The size is only the first guess at the buffer (one byte more, to see the end without a
  // second read); a file that grew meanwhile gets a larger one.
  struct stat info {};
  std::size_t capacity = 64 * 1024;
  if (::fstat(input->fd(), &info) == 0 && info.st_size > 0) {
    capacity = static_cast<std::size_t>(info.st_size) + 1;
  }
  ByteBuffer buffer = ByteBuffer::ForOverwrite(capacity);
  std::size_t done = 0;
  while (true) {
    const std::ptrdiff_t got =
        platform::ReadUpTo(input->fd(), buffer.data() + done, capacity - done);
    if (got < 0) {
      throw RuntimeError(ErrorNumber::kPathFileAccess, "'" + path + "': " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
    if (done < capacity) break;
    ByteBuffer larger = ByteBuffer::ForOverwrite(capacity * 2);
    std::memcpy(larger.data(), buffer.data(), done);
    buffer = std::move(larger);
    capacity *= 2;
  }
  buffer.Truncate(done);
  return buffer;
}

void WriteFileBytes(const ByteBuffer& buffer, platform::TemporaryFile& file) {
  file.Write(buffer.bytes());
}

}  // namespace imgbatch
