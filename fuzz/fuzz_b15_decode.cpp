// Fuzz target: any bytes as a B15 file, through DecodeB15.
//
// Build and run (from the repository; fuzz/run.sh SECONDS does both for every target):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DIMGBATCH_FUZZ=ON -DIMGBATCH_TESTS=OFF \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-fuzz --target fuzz_b15_decode
//   mkdir -p fuzz/out/b15 && cp fuzz/corpus/fuzz_b15_decode/* fuzz/out/b15/
//   build-fuzz/fuzz/fuzz_b15_decode -rss_limit_mb=2048 -malloc_limit_mb=64 -max_total_time=600 \
//       -artifact_prefix=fuzz/out/ fuzz/out/b15
// Replay one input: build-fuzz/fuzz/fuzz_b15_decode FILE
//
// The input is the file's content, handed to the reader as it is (in the fuzzer's own buffer, so
// that the sanitizer sees any read past it); the reader sees a 0 past the end. A small reference
// reader below, written straight from the format's rules and reading the bytes with that 0
// appended, says what must happen, and the real reader (ReadB15Header, then the decode as LoadB15
// makes it) must agree exactly:
//   - a side whose high byte is 0x80 or more: error 6; a header byte beyond the buffer: error 9,
//     in the order width low, width high, (width test), height low, height high, (height test);
//   - a side of 0: no bitmap (or one of that zero size), and ReadB15Header gives nothing;
//   - fewer bytes than 8 + 2 x width x height (counting the 0 past the end): error 9;
//   - otherwise a 32-bit bitmap of exactly the header's size, every pixel the 5-to-8-bit
//     expansion of its word (0 -> 0, 31 -> 255, c -> 8c + 3), alpha 255, top row first.
// Any other error number, any other exception, a crash, a leak or a huge allocation is a finding.
#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bitmap/bitmap.h"
#include "codecs/b15/b15.h"
#include "fuzz_support.h"

namespace {

using imgbatch::ByteBuffer;

struct Reference {
  int error = 0;  // 0 when the file decodes
  std::int64_t width = 0;
  std::int64_t height = 0;
};

Reference ReadReference(const ByteBuffer& buffer) {
  const auto size = static_cast<std::int64_t>(buffer.size());
  const std::uint8_t* bytes = buffer.data();
  Reference reference;
  std::int64_t sides[2] = {0, 0};
  for (int side = 0; side < 2; ++side) {
    const std::int64_t low = 2 * side;
    if (low >= size || low + 1 >= size) return {9, 0, 0};
    if (bytes[low + 1] >= 0x80) return {6, 0, 0};
    sides[side] = bytes[low] + 256 * bytes[low + 1];
  }
  reference.width = sides[0];
  reference.height = sides[1];
  if (reference.width == 0 || reference.height == 0) return reference;
  if (8 + 2 * reference.width * reference.height > size) reference.error = 9;
  return reference;
}

unsigned Expand(unsigned c5) {
  if (c5 == 31) return 255;
  return c5 == 0 ? 0 : 8 * c5 + 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const ByteBuffer buffer = imgbatch::fuzz::FileImage(data, size);
  const Reference reference = ReadReference(buffer);

  imgbatch::Bitmap bitmap;
  FIBITMAP* picture = imgbatch::fuzz::CheckThenDecode(
      "B15", [&] { return imgbatch::b15::ReadB15Header(file).has_value(); },
      [&] {
        // What LoadB15 does with the bytes of a file.
        const auto header = imgbatch::b15::ReadB15Header(file);
        if (!header) return imgbatch::Bitmap();
        imgbatch::Bitmap decoded =
            imgbatch::AllocateBitmap32ForOverwrite(header->width, header->height);
        imgbatch::b15::DecodeB15(file, imgbatch::ViewOf(decoded.get()));
        return decoded;
      },
      reference.error, reference.width, reference.height, bitmap);
  if (!picture) return 0;

  const auto width = static_cast<unsigned>(reference.width);
  const auto height = static_cast<unsigned>(reference.height);
  for (unsigned row = 0; row < height; ++row) {
    for (unsigned x = 0; x < width; ++x) {
      const std::size_t at = 8 + 2 * (static_cast<std::size_t>(row) * width + x);
      const unsigned word = buffer.data()[at] + 256u * buffer.data()[at + 1];
      const unsigned red = Expand(word & 31);
      const unsigned green = Expand(word >> 5 & 31);
      const unsigned blue = Expand(word >> 10 & 31);
      const RGBQUAD pixel = imgbatch::fuzz::PixelFromTop(picture, x, row);
      FUZZ_CHECK(pixel.rgbRed == red && pixel.rgbGreen == green && pixel.rgbBlue == blue &&
                     pixel.rgbReserved == 255,
                 "pixel " + std::to_string(x) + "," + std::to_string(row) + " is " +
                     imgbatch::fuzz::PixelText(pixel) + ", not " +
                     imgbatch::fuzz::PixelText(red, green, blue, 255));
    }
  }
  return 0;
}
