// Whole transfers on file descriptors.
#include "platform/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace imgbatch::platform {

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool WriteAll(int fd, std::string_view bytes) {
  return WriteAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::ptrdiff_t ReadUpTo(int fd, void* into, std::size_t size) {
  auto* bytes = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, bytes + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::ptrdiff_t>(done);
}

bool ReadExactly(int fd, void* into, std::size_t size) {
  const std::ptrdiff_t got = ReadUpTo(fd, into, size);
  if (got < 0) return false;
  if (static_cast<std::size_t>(got) < size) {
    errno = 0;
    return false;
  }
  return true;
}

bool SendFrame(int fd, std::string_view payload) {
  std::string frame(8, '\0');
  const auto size = static_cast<std::uint64_t>(payload.size());
  for (std::size_t i = 0; i < 8; ++i) frame[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  frame += payload;
  return WriteAll(fd, frame);
}

bool ReceiveFrame(int fd, std::string& payload, std::size_t limit) {
  unsigned char header[8];
  if (!ReadExactly(fd, header, sizeof header)) return false;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < 8; ++i) size |= std::uint64_t{header[i]} << (8 * i);
  if (size > limit) return false;
  payload.resize(static_cast<std::size_t>(size));
  return ReadExactly(fd, payload.data(), payload.size());
}

void CloseQuietly(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int OpenForReading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::ptrdiff_t ReadOnce(int fd, void* into, std::size_t size) {
  return ::read(fd, into, size);
}

bool ReadableNow(int fd) {
  pollfd polled{fd, POLLIN, 0};
  const int ready = ::poll(&polled, 1, 0);
  return !(ready == 0 || (ready < 0 && errno == EINTR));
}

void WaitUntilReadable(int fd) {
  pollfd polled{fd, POLLIN, 0};
  ::poll(&polled, 1, -1);
}

}  // namespace imgbatch::platform
