// Byte buffers: the in-memory image of a whole B15 or TGF file.
//
// A buffer is a zero-based array of bytes, zero-filled when sized (ForOverwrite aside). Every
// checked access outside it is run-time error 9; values that do not fit a byte are run-time
// error 6. The codecs move pixel data through data() in tight loops once they have checked the
// bounds of a whole row; PutWord is the checked store of the headers' 16-bit fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace imgbatch {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // A buffer of `size` zero bytes; run-time error 7 when memory runs out.
  explicit ByteBuffer(std::size_t size);
  // A buffer of `size` bytes left as they come, for a writer that stores every byte before
  // anything reads one (this skips a pass over memory the allocator would otherwise clear);
  // run-time error 7 when memory runs out.
  static ByteBuffer ForOverwrite(std::size_t size);
  // A buffer over `size` bytes that the allocator did not give (a mapped file's pages):
  // `release(bytes, size)` gives them back when the buffer goes.
  using Release = void (*)(std::uint8_t* bytes, std::size_t size);
  static ByteBuffer Adopt(std::uint8_t* bytes, std::size_t size, Release release);
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer& operator=(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The byte at `index`; run-time error 9 outside 0 .. size() - 1.
  std::uint8_t At(std::int64_t index) const;
  bool Contains(std::int64_t index) const {
    return index >= 0 && static_cast<std::uint64_t>(index) < size_;
  }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }

  // Cuts the buffer down to its first `size` bytes (never grows it).
  void Truncate(std::size_t size);

 private:
  // calloc: large buffers come zeroed from the system, so a worst-case sized buffer costs only
  // the pages that are written.
  struct Free {
    Release release;  // null for the allocator's memory
    std::size_t size;
    void operator()(std::uint8_t* bytes) const;
  };
  ByteBuffer(std::size_t size, bool zeroed);

  std::unique_ptr<std::uint8_t[], Free> bytes_{nullptr, Free{nullptr, 0}};
  std::size_t size_ = 0;
};

// Stores the low 16 bits of value little-endian at position and position + 1, checking each
// index before its store: at the last index the low byte is stored, then error 9.
void PutWord(ByteBuffer& buffer, std::int32_t position, std::int32_t value);

}  // namespace imgbatch
