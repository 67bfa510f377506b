// ICO writer: any picture up to 256 x 256, square or not, as an icon of one entry.
// (The file layout opens ico_writer.cpp.)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/pixel_view.h"

namespace imgbatch::ico {

// The directory entry keeps each side in one byte, 0 standing for 256: no larger side can be
// named.
inline constexpr std::int32_t kLargestSide = 256;

// What the caller reports for a picture with a side above kLargestSide.
inline constexpr std::string_view kTooLargeReason = "not written: ICO holds at most 256 x 256";

// True when a width x height picture can be written as an icon: both sides 1 .. kLargestSide.
bool FitsIco(std::int32_t width, std::int32_t height);

// The complete PNG file of a picture, for the entries that are stored as PNG.
using PngEncoder = std::function<std::vector<std::uint8_t>(ConstPixelView)>;

// An icon file, or why there is none.
struct EncodedIco {
  std::vector<std::uint8_t> bytes;  // the whole file; empty when not written
  std::string reason;               // when not written: why, for the user
};

// The icon file of `picture`. Both sides below 256: a 32-bit BMP entry (colours and alpha as
// given, AND-mask bit set where alpha is 0). A side of 256: a PNG entry holding the bytes that
// `encodePng` gives for the picture (called only then), its bit count read from their header.
// Not written (a reason, no bytes): an empty picture, a side above kLargestSide
// (kTooLargeReason), a side of 256 without an encoder, PNG bytes that are not a PNG of the
// picture's size.
EncodedIco EncodeIco(ConstPixelView picture, const PngEncoder& encodePng);

}  // namespace imgbatch::ico
