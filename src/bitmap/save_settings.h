// The settings of the library's JPEG and TIFF writers, apart from the library itself so that the
// driver's job records can carry them.
#pragma once

#include <cstdint>

namespace imgbatch {

// How the library's JPEG and TIFF writers encode, for every job of a run. The defaults leave
// the library's own choices (JPEG quality 75 with 4:2:0 chroma, baseline; TIFF LZW).
enum class JpegSubsampling : std::uint8_t { kDefault, k420, k422, k444 };
enum class TiffCompression : std::uint8_t { kDefault, kNone, kLzw, kDeflate, kPackBits, kJpeg };
struct LibrarySaveSettings {
  std::int32_t jpegQuality = 0;  // 1 to 100; 0 for the library's default
  JpegSubsampling jpegSubsampling = JpegSubsampling::kDefault;
  bool jpegProgressive = false;
  TiffCompression tiffCompression = TiffCompression::kDefault;
};

}  // namespace imgbatch
