// B15 codec core: the reader and the ordered-dither writer on bytes and pixel views, without the
// image library. (The format description opens b15.cpp; b15.h adds the files and bitmaps.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "bytes/byte_buffer.h"
#include "codecs/own_format.h"
#include "codecs/pixel_view.h"

namespace imgbatch::b15 {

using own_format::kLargestSide;
using own_format::PictureSize;

// The size of the picture in a B15 file (its bytes exactly, as ReadFileBytes returns them), with
// every check a decode makes before it allocates. Errors: 9 for a header byte beyond the file and
// the 0 past its end, 6 for a side above 32767 (checked in header order: width bytes, width,
// height bytes, height), then 9 for a file too short for its w * h words. Nothing when a side is
// 0 (no picture).
std::optional<PictureSize> ReadB15Header(std::span<const std::uint8_t> file);

// ReadB15Header(file.bytes()) holds a picture (for dry runs): the same errors, false for a zero
// side.
bool CheckB15(const ByteBuffer& file);

// Decodes the pixel words of a file that ReadB15Header accepted into `into`, whose size is the
// header's; every pixel is stored, all four bytes, alpha 255.
void DecodeB15(std::span<const std::uint8_t> file, PixelView into);

// The complete B15 file for a picture: the 8-byte header and one dithered pixel word per pixel,
// top row first; the 8-byte header alone for a picture without pixels. The picture is not
// changed. Error 6 when a side exceeds kLargestSide, before anything is allocated.
ByteBuffer EncodeB15(ConstPixelView picture);

}  // namespace imgbatch::b15
