// TGF codec: the run-length format with 5-bit transparency levels and premultiplied colour.
// (The format description opens tgf.cpp.)
#pragma once

#include <cstdint>
#include <string>

#include "bitmap/bitmap.h"
#include "bytes/byte_buffer.h"

namespace imgbatch::tgf {

// Width and height are 16-bit signed in the header; a larger side cannot be read back.
inline constexpr std::int32_t kLargestSide = 32767;
// The level argument that takes each pixel's level from its alpha.
inline constexpr std::int32_t kLevelFromAlpha = -1;
inline constexpr std::int32_t kTransparentLevel = 31;

// Decodes a TGF file image (as ReadFileBytes returns it: the file's bytes and one extra 0) into a
// new 32-bit bitmap. Null when the header gives width or height 0. The run stream is walked once
// before anything is allocated, so a damaged file raises its error (6 or 9, the first one a full
// decode would raise) without allocating for the picture it announces.
Bitmap DecodeTGF(const ByteBuffer& buffer);

// ReadFileBytes(path), then DecodeTGF.
Bitmap LoadTGF(const std::string& path);

// The complete TGF file for a 32-bit bitmap that has pixels. level is kLevelFromAlpha (each
// pixel's level from its alpha) or 0..31 (one level for the whole picture; alpha ignored).
// Error 6 for any other level or a side above kLargestSide.
ByteBuffer EncodeTGF(FIBITMAP* bitmap, std::int32_t level);

// EncodeTGF, then WriteFileBytes(path). Writes nothing for a bitmap without pixels.
void SaveTGF(FIBITMAP* bitmap, const std::string& path, std::int32_t level);

}  // namespace imgbatch::tgf
