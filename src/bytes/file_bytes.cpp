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

ByteBuffer ReadFileBytes(const std::string& path, int openError, platform::InputFile* file) {
  if (openError == ENOENT || openError == ENOTDIR) {
    throw RuntimeError(ErrorNumber::kFileNotFound, "'" + path + "'");
  }
  if (openError == EISDIR || openError == EINVAL) {
    throw RuntimeError(ErrorNumber::kPathFileAccess, "'" + path + "' is not a file");
  }
  if (openError != 0 || file == nullptr) {
    throw RuntimeError(ErrorNumber::kPathFileAccess,
                       "'" + path + "': " + std::strerror(openError != 0 ? openError : EBADF));
  }
  const int fd = file->fd();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    const int err = errno;
    throw RuntimeError(ErrorNumber::kPathFileAccess, "'" + path + "': " + std::strerror(err));
  }
  const auto length = static_cast<std::size_t>(info.st_size);
  ByteBuffer buffer = ByteBuffer::ForOverwrite(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, buffer.data() + done, length - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw RuntimeError(ErrorNumber::kPathFileAccess, "'" + path + "': " + std::strerror(err));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  buffer.Truncate(done);  // a file that shrank since its size was taken is what it now holds
  return buffer;
}

void WriteFileBytes(const ByteBuffer& buffer, platform::TemporaryFile& file) {
  file.Write(buffer.bytes());
}

}  // namespace imgbatch
