// Whole transfers on file descriptors: the loops that every pipe and file write needs once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace imgbatch::platform {

// Writes every byte, going on after interrupted and partial writes. False on an error, with
// errno set.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes);
bool WriteAll(int fd, std::string_view bytes);

// Reads exactly `size` bytes. False on an error (errno set) or when the data ends first (errno
// 0).
bool ReadExactly(int fd, void* into, std::size_t size);

// Reads up to `size` bytes, stopping early only at the end of the data. The count read, or -1 on
// an error (errno set).
std::ptrdiff_t ReadUpTo(int fd, void* into, std::size_t size);

// Opens `path` for reading (close-on-exec): the descriptor, or -1 with errno set.
int OpenForReading(const std::string& path);

// One read of at most `size` bytes, as the system gives it: the count (0 at the end), or -1
// with errno set (EINTR and EAGAIN included, for callers that poll).
std::ptrdiff_t ReadOnce(int fd, void* into, std::size_t size);

// Whether a read would not wait now (data, the end or an error); false when it would, or when a
// signal came first.
bool ReadableNow(int fd);
// Waits until a read would not wait (a signal ends the wait early).
void WaitUntilReadable(int fd);

// One message on a stream descriptor: its length (8 bytes, little-endian), then its bytes.
bool SendFrame(int fd, std::string_view payload);
// The next message; false at the end of the stream, on an error, or for a message longer than
// `limit` bytes (a stream that is not speaking this protocol).
bool ReceiveFrame(int fd, std::string& payload, std::size_t limit);

// Closes a descriptor if it is one (-1 is left alone) and sets it to -1.
void CloseQuietly(int& fd) noexcept;

// One open descriptor, closed when its owner goes; -1 owns nothing.
class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int fd) noexcept : fd_(fd) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(other.Release()) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
    if (this != &other) {
      CloseQuietly(fd_);
      fd_ = other.Release();
    }
    return *this;
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() { CloseQuietly(fd_); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace imgbatch::platform
