// B15 codec: the format, the reader and the ordered-dither writer.
// (The format description opens b15.cpp.)
#pragma once

#include <cstdint>
#include <string>

#include "bitmap/bitmap.h"
#include "bytes/byte_buffer.h"

namespace imgbatch::b15 {

// Width and height are 16-bit signed in the header; a larger side cannot be read back.
inline constexpr std::int32_t kLargestSide = 32767;

// Decodes a B15 file image (as ReadFileBytes returns it: the file's bytes and one extra 0) into a
// new 32-bit bitmap, every pixel opaque. Null when the header gives width or height 0. Errors:
// 9 for a header byte beyond the buffer, 6 for a side above 32767 (checked in header order:
// width bytes, width, height bytes, height), then 9 for a file shorter than its header announces,
// raised before any bitmap is allocated.
Bitmap DecodeB15(const ByteBuffer& buffer);

// Everything DecodeB15 checks, without allocating or decoding (for dry runs): the same errors,
// in the same order; false when the file holds no picture (a zero side).
bool CheckB15(const ByteBuffer& buffer);

// ReadFileBytes(path), then DecodeB15.
Bitmap LoadB15(const std::string& path);

// The complete B15 file for a 32-bit bitmap: the 8-byte header and one dithered pixel word per
// pixel, top row first; the 8-byte header alone for a bitmap without pixels (null included). The
// bitmap is not changed. Error 6 when a side exceeds kLargestSide, before anything is allocated;
// error 5 for a bitmap that is not 32 bits per pixel.
ByteBuffer EncodeB15(FIBITMAP* bitmap);

// EncodeB15, then WriteFileBytes(path), which replaces the file whole. Writes nothing for a
// bitmap without pixels, and nothing when EncodeB15 fails.
void SaveB15(FIBITMAP* bitmap, const std::string& path);

}  // namespace imgbatch::b15
