// Whole-file reads, and whole buffers written into temporary files.
#include "bytes/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errors/runtime_error.h"
#include "platform/temporary_file.h"

namespace imgbatch {

ByteBuffer ReadFileBytes(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      throw RuntimeError(ErrorNumber::kFileNotFound, "'" + path + "'");
    }
    throw RuntimeError(ErrorNumber::kPathFileAccess, "'" + path + "': " + std::strerror(err));
  }
  if (!S_ISREG(info.st_mode)) {
    throw RuntimeError(ErrorNumber::kPathFileAccess, "'" + path + "' is not a file");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw RuntimeError(ErrorNumber::kPathFileAccess, "'" + path + "': " + std::strerror(err));
  }
  const auto length = static_cast<std::size_t>(info.st_size);
  ByteBuffer buffer;
  try {
    buffer = ByteBuffer(length);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Read at most the length taken before opening; a file that shrank meanwhile leaves zeros.
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, buffer.data() + done, length - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw RuntimeError(ErrorNumber::kPathFileAccess, "'" + path + "': " + std::strerror(err));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return buffer;
}

void WriteFileBytes(const ByteBuffer& buffer, platform::TemporaryFile& file) {
  file.Write(buffer.bytes());
}

}  // namespace imgbatch
