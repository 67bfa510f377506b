// What the two own formats, B15 and TGF, have in common, written once for both codecs.
//
// Byte order: every 16-bit value of either file is little-endian, low byte first.
//
// Sides: both files open with the width, then the height, each a 16-bit field read as a signed
// value, so 0 .. 32767. A reader takes the low byte, then the high byte, each checked against the
// file before it is read (run-time error 9); a high byte of 0x80 or more would make the side
// negative and is error 6 as soon as that side is complete. A side of 0 means no picture.
//
// Past the end: a reader sees the file followed by one 0 byte, at index n of a file of n bytes.
// A read at index n gives that 0 (so a file that lacks only the high byte of its last field still
// reads); a read beyond it is error 9.
//
// Pixel word, 5 bits a channel, red in the low bits; bit 15 is set by the writers and ignored by
// the readers:
//
//   bit  15 | 14 13 12 11 10 | 9 8 7 6 5 | 4 3 2 1 0
//         1 |   blue         |  green    |  red
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "errors/runtime_error.h"

namespace imgbatch::own_format {

// Width and height are 16-bit signed in the header; a larger side cannot be read back.
inline constexpr std::int32_t kLargestSide = 32767;

// The sides a header gives, each 1 .. 32767.
struct PictureSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

inline constexpr std::size_t kWidthOffset = 0;
inline constexpr std::size_t kHeightOffset = 2;
inline constexpr std::uint8_t kHighByteLimit = 0x80;  // a side's high byte from here on is negative

inline constexpr std::uint16_t kWordMarker = 0x8000;  // 1....... ........  bit 15
inline constexpr std::uint16_t kFieldMask = 0x1F;     // ........ ...11111  one 5-bit field
inline constexpr unsigned kRedShift = 0;              // ........ ...rrrrr
inline constexpr unsigned kGreenShift = 5;            // ......gg ggg.....
inline constexpr unsigned kBlueShift = 10;            // .bbbbb.. ........
inline constexpr unsigned kTopField = 31;             // the largest 5-bit field

// Little-endian 16-bit loads and stores; memcpy keeps the row loops free of aliasing tricks and
// compiles to plain moves.
constexpr std::uint16_t SwapBytes(std::uint16_t value) {
  return static_cast<std::uint16_t>(value >> 8 | value << 8);
}
inline std::uint16_t LoadLittle16(const std::uint8_t* bytes) {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return std::endian::native == std::endian::little ? value : SwapBytes(value);
}
inline void StoreLittle16(std::uint8_t* bytes, std::uint16_t value) {
  if constexpr (std::endian::native != std::endian::little) value = SwapBytes(value);
  std::memcpy(bytes, &value, sizeof value);
}

// The number of bytes a reader sees: the file and the 0 past its end.
inline std::int64_t ImageSize(std::span<const std::uint8_t> file) {
  return static_cast<std::int64_t>(file.size()) + 1;
}

// The byte at `index` as a reader sees it: the file's own bytes, 0 at index n; error 9 elsewhere.
inline std::uint8_t FileByte(std::span<const std::uint8_t> file, std::int64_t index) {
  if (index < 0 || index >= ImageSize(file)) {
    throw RuntimeError(
        ErrorNumber::kSubscriptOutOfRange,
        "index " + std::to_string(index) + " outside 0.." + std::to_string(ImageSize(file) - 1));
  }
  const auto at = static_cast<std::size_t>(index);
  return at < file.size() ? file[at] : std::uint8_t{0};
}

// One side from the header at `offset`: the low byte, then the high byte (error 9, the file is
// shorter than its header, for either past the file). For a high byte of 0x80 or more,
// `refuse(value)` raises the codec's error 6, where value = low + 256 * high; it must not return.
template <typename Refuse>
std::int32_t ReadSide(std::span<const std::uint8_t> file, std::size_t offset, Refuse&& refuse) {
  if (static_cast<std::int64_t>(offset) + 1 >= ImageSize(file)) {
    throw RuntimeError(ErrorNumber::kSubscriptOutOfRange,
                       "a file of " + std::to_string(file.size()) +
                           (file.size() == 1 ? " byte" : " bytes") + " is shorter than its header");
  }
  const std::uint8_t low = FileByte(file, static_cast<std::int64_t>(offset));
  const std::uint8_t high = FileByte(file, static_cast<std::int64_t>(offset) + 1);
  const std::int32_t value = low + 256 * high;
  if (high >= kHighByteLimit) refuse(value);
  return value;
}

}  // namespace imgbatch::own_format
