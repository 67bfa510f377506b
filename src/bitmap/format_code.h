// Format codes: which reader and writer a job line's format name selects.
//
// The six library formats use the image library's own format numbers, so that a code is passed
// to the library unchanged; 101 and 102 lie outside the library's range and name our own codecs.
#pragma once

#include <cstdint>

namespace imgbatch {

enum class FormatCode : std::int32_t {
  kUnknown = -1,  // the library's "undetermined": it neither loads nor saves under it
  kBmp = 0,
  kIco = 1,
  kJpeg = 2,
  kPng = 13,
  kTiff = 18,
  kGif = 25,
  kB15 = 101,
  kTgf = 102,
};

constexpr bool IsOwnCodec(FormatCode code) {
  return code == FormatCode::kB15 || code == FormatCode::kTgf;
}

}  // namespace imgbatch
