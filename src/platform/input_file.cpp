// open, fstat and reading to the end.
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/descriptors.h"

namespace imgbatch::platform {

InputFile::InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

std::optional<InputFile> InputFile::Open(const std::string& path, int& err) {
  // Not blocking: a FIFO at the path must not hold the open until some writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    err = errno;
    CloseQuietly(fd);
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    err = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    CloseQuietly(fd);
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  err = 0;
  return InputFile(fd, path);
}

InputFile InputFile::FromDescriptor(int fd, std::string path) {
  return InputFile(fd, std::move(path));
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      stream_(std::exchange(other.stream_, nullptr)),
      path_(std::move(other.path_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (stream_ != nullptr) {
      std::fclose(stream_);
    } else {
      CloseQuietly(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    stream_ = std::exchange(other.stream_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (stream_ != nullptr) {
    std::fclose(stream_);  // closes the descriptor too
  } else {
    CloseQuietly(fd_);
  }
}

std::optional<std::vector<std::uint8_t>> InputFile::ReadAll(int& err) {
  // The size is only a first guess at the buffer: the file is read until read() says its end.
  struct stat info {};
  std::size_t guess = 64 * 1024;
  if (::fstat(fd_, &info) == 0 && info.st_size > 0) guess = static_cast<std::size_t>(info.st_size);
  if (::lseek(fd_, 0, SEEK_SET) < 0) {
    err = errno;
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(guess + 1);  // one more, to see the end without a second read
  std::size_t done = 0;
  while (true) {
    const std::ptrdiff_t got = ReadUpTo(fd_, bytes.data() + done, bytes.size() - done);
    if (got < 0) {
      err = errno;
      return std::nullopt;
    }
    done += static_cast<std::size_t>(got);
    if (done < bytes.size()) break;
    bytes.resize(bytes.size() * 2);
  }
  bytes.resize(done);
  err = 0;
  return bytes;
}

std::FILE* InputFile::Stream() {
  if (stream_ == nullptr && fd_ >= 0) {
    stream_ = ::fdopen(fd_, "rb");
    if (stream_ == nullptr) return nullptr;
  }
  if (stream_ != nullptr) std::rewind(stream_);
  return stream_;
}

}  // namespace imgbatch::platform
