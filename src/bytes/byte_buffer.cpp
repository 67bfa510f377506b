// Checked stores into byte buffers.
#include "bytes/byte_buffer.h"

#include <cstring>
#include <string>

#include "errors/runtime_error.h"

namespace imgbatch {

namespace {

[[noreturn]] void ThrowIndex(std::int64_t index, std::size_t size) {
  throw RuntimeError(ErrorNumber::kSubscriptOutOfRange,
                     "index " + std::to_string(index) + " outside 0.." +
                         std::to_string(static_cast<std::int64_t>(size) - 1));
}

// value mod 256 with the remainder taking the sign of the value, converted to a byte.
std::uint8_t LowByte(std::int32_t value) {
  return CheckedByte(value % 256);
}

}  // namespace

void ByteBuffer::Free::operator()(std::uint8_t* bytes) const {
  if (release != nullptr) {
    release(bytes, size);
  } else {
    std::free(bytes);
  }
}

ByteBuffer::ByteBuffer(std::size_t size) : ByteBuffer(size, true) {}

ByteBuffer ByteBuffer::Adopt(std::uint8_t* bytes, std::size_t size, Release release) {
  ByteBuffer buffer;
  buffer.bytes_ = std::unique_ptr<std::uint8_t[], Free>(bytes, Free{release, size});
  buffer.size_ = size;
  return buffer;
}

ByteBuffer ByteBuffer::ForOverwrite(std::size_t size) {
  return ByteBuffer(size, false);
}

ByteBuffer::ByteBuffer(std::size_t size, bool zeroed) {
  if (size == 0) return;
  bytes_.reset(static_cast<std::uint8_t*>(zeroed ? std::calloc(size, 1) : std::malloc(size)));
  if (!bytes_) {
    throw RuntimeError(ErrorNumber::kOutOfMemory, "a buffer of " + std::to_string(size) + " bytes");
  }
  size_ = size;
}

ByteBuffer::ByteBuffer(const ByteBuffer& other) : ByteBuffer(other.size_, false) {
  if (size_ > 0) std::memcpy(bytes_.get(), other.bytes_.get(), size_);
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) *this = ByteBuffer(other);
  return *this;
}

std::uint8_t ByteBuffer::At(std::int64_t index) const {
  if (!Contains(index)) ThrowIndex(index, size_);
  return bytes_[static_cast<std::size_t>(index)];
}

void ByteBuffer::Truncate(std::size_t size) {
  if (size < size_) size_ = size;
}

void PutWord(ByteBuffer& buffer, std::int32_t position, std::int32_t value) {
  if (!buffer.Contains(position)) ThrowIndex(position, buffer.size());
  buffer.data()[position] = LowByte(value);
  const std::int64_t next = static_cast<std::int64_t>(position) + 1;
  if (!buffer.Contains(next)) ThrowIndex(next, buffer.size());
  buffer.data()[next] = LowByte(value / 256);
}

}  // namespace imgbatch
