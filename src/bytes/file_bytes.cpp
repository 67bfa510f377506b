// Whole-file reads, and whole buffers written into temporary files.
#include "bytes/file_bytes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "errors/runtime_error.h"
#include "platform/descriptors.h"
#include "platform/input_file.h"
#include "platform/mapped_file.h"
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
  if (std::uint8_t* mapped = platform::MapForRead(fd, length)) {
    return ByteBuffer::Adopt(mapped, length, platform::UnmapRead);
  }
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
