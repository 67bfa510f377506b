// TGF codec: the run-length format with 5-bit transparency levels and premultiplied colour.
// (The format description opens tgf.cpp.)
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "bitmap/bitmap.h"
#include "bytes/byte_buffer.h"

namespace imgbatch::tgf {

// Width and height are 16-bit signed in the header; a larger side cannot be read back.
inline constexpr std::int32_t kLargestSide = 32767;
// The writer sizes its buffer for the worst case, width x height x 4 + 5 bytes, and that size is
// a 32-bit signed value in the format's design: a picture that needs more is refused (error 6).
inline constexpr std::int64_t kLargestFileBytes = std::numeric_limits<std::int32_t>::max();
// The level argument that takes each pixel's level from its alpha.
inline constexpr std::int32_t kLevelFromAlpha = -1;
inline constexpr std::int32_t kTransparentLevel = 31;

// The reader's un-premultiplication: kUnpremultiplied[d][field] is the 5-bit channel
// round-half-to-even(field x 31 / d) for the divisor d = 31 - level (1..31). An entry of 32 or
// more belongs to a field above d, which the reader refuses with error 6. Row 0 (level 31, which
// carries no colour) is unused and holds 0xFFFF.
using UnpremultiplyTable = std::array<std::array<std::uint16_t, 32>, 32>;
extern const UnpremultiplyTable kUnpremultiplied;

// The writer's premultiplication: kPremultiplied[level][c] = (c x (31 - level)) \ 31 for a 5-bit
// channel c and a level 0..31.
using PremultiplyTable = std::array<std::array<std::uint8_t, 32>, 32>;
extern const PremultiplyTable kPremultiplied;

// Decodes a TGF file image (as ReadFileBytes returns it: the file's bytes and one extra 0) into a
// new 32-bit bitmap. Null when the header gives width or height 0. The run stream is walked once
// before anything is allocated, so a damaged file raises its error (6 or 9, the first one a full
// decode would raise) without allocating for the picture it announces.
Bitmap DecodeTGF(const ByteBuffer& buffer);

// Everything DecodeTGF checks, without allocating or decoding (for dry runs): the same errors,
// in the same order; false when the file holds no picture (a zero side).
bool CheckTGF(const ByteBuffer& buffer);

// ReadFileBytes(path), then DecodeTGF.
Bitmap LoadTGF(const std::string& path);

// The complete TGF file for a bitmap (one of another depth is encoded from its 32-bit
// conversion). level is kLevelFromAlpha (each pixel's level from its alpha) or 0..31 (one level
// for the whole picture; alpha ignored). In this order: an empty buffer for a bitmap without
// pixels (null, or width or height 0); error 6 for any other level, for a side above
// kLargestSide, or for a picture whose worst-case file exceeds kLargestFileBytes; all before a
// pixel is read or a byte allocated.
ByteBuffer EncodeTGF(FIBITMAP* bitmap, std::int32_t level);

// EncodeTGF, then WriteFileBytes(path). Writes nothing for a bitmap without pixels.
void SaveTGF(FIBITMAP* bitmap, const std::string& path, std::int32_t level);

}  // namespace imgbatch::tgf
