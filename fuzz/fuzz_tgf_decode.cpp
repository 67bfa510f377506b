// Fuzz target: any bytes as a TGF file, through DecodeTGF.
//
// Build and run (from the repository; fuzz/run.sh SECONDS does both for every target):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DIMGBATCH_FUZZ=ON -DIMGBATCH_TESTS=OFF \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-fuzz --target fuzz_tgf_decode
//   mkdir -p fuzz/out/tgf && cp fuzz/corpus/fuzz_tgf_decode/* fuzz/out/tgf/
//   build-fuzz/fuzz/fuzz_tgf_decode -rss_limit_mb=2048 -malloc_limit_mb=64 -max_total_time=600 \
//       -artifact_prefix=fuzz/out/ fuzz/out/tgf
// Replay one input: build-fuzz/fuzz/fuzz_tgf_decode FILE
//
// The input is the file's content, handed to the reader as it is (in the fuzzer's own buffer, so
// that the sanitizer sees any read past it); readers see a 0 past the end. The real reader walks
// the run stream first and decodes straight into the bitmap; the reference reader below is the
// plain per-pixel algorithm with its work array of records, one step at a time, so the two share
// nothing but the rules. They (ReadTgfHeader with its walk, then the decode as LoadTGF makes it)
// must agree exactly:
//   - the same error number (6 or 9; the real reader promises the first error that the plain
//     algorithm meets), or
//   - for a side of 0, no bitmap (or one of that zero size) and nothing from ReadTgfHeader, or
//   - a 32-bit bitmap of the header's size whose every pixel equals the reference's: for a
//     record written by a coloured run its colour (8 x round-half-even(field x 31 / d)) and
//     alpha 255 - Transparency, otherwise transparent white; runs that pass the row end go on
//     into the next row's first records, and a level-31 run there keeps their colour.
// Error 7 (out of memory) is a finding too: no input of a few KB needs much memory, since the
// runs that a picture needs take at least 2 bytes per 255 pixels.
#include <FreeImage.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "codecs/tgf/tgf.h"
#include "fuzz_support.h"

namespace {

using imgbatch::ByteBuffer;

struct Record {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t transparency = 0;
  bool isSet = false;
};

struct Reference {
  int error = 0;  // 0 when the file decodes
  std::int64_t width = 0;
  std::int64_t height = 0;
  // Grown on demand: every record up to the highest written one. Runs write the records in order
  // from the first, so this never holds more than the stream has covered.
  std::vector<Record> records;
};

class ReferenceReader {
 public:
  explicit ReferenceReader(const ByteBuffer& buffer)
      : bytes_(buffer.data()), size_(static_cast<std::int64_t>(buffer.size())) {}

  Reference Read() {
    Reference result;
    if (!ReadSide(0, result.width, result.error) || !ReadSide(2, result.height, result.error)) {
      return result;
    }
    if (result.width == 0 || result.height == 0) return result;
    result.error = Walk(result);
    return result;
  }

 private:
  bool ReadSide(std::int64_t at, std::int64_t& side, int& error) {
    std::uint8_t low = 0;
    std::uint8_t high = 0;
    if (!Byte(at, low) || !Byte(at + 1, high)) {
      error = 9;
      return false;
    }
    if (high >= 128) {
      error = 6;
      return false;
    }
    side = low + 256 * high;
    return true;
  }

  bool Byte(std::int64_t index, std::uint8_t& value) const {
    if (index < 0 || index >= size_) return false;
    value = bytes_[index];
    return true;
  }

  // The record at `index`, or null past the last record of the picture (error 9).
  static Record* RecordAt(Reference& result, std::int64_t index) {
    if (index >= result.width * result.height) return nullptr;
    if (index >= static_cast<std::int64_t>(result.records.size())) {
      result.records.resize(static_cast<std::size_t>(index) + 1);
    }
    return &result.records[static_cast<std::size_t>(index)];
  }

  // round-half-even(field x 31 / d) x 8 as a byte; false where that does not fit (error 6).
  static bool Channel(unsigned field, int d, std::uint8_t& channel) {
    const double v = std::nearbyint(static_cast<double>(field) * 31.0 / d);
    if (v < 0 || 8 * v > 255) return false;
    channel = static_cast<std::uint8_t>(8 * v);
    return true;
  }

  int Walk(Reference& result) {
    std::int64_t p = 4;
    for (std::int64_t y = 0; y < result.height; ++y) {
      std::int64_t x = 0;
      while (x < result.width) {
        std::uint8_t level = 0;
        std::uint8_t count = 0;
        if (!Byte(p, level) || !Byte(p + 1, count)) return 9;
        p += 2;
        if (level == 31) {
          for (int i = 0; i < count; ++i) {
            Record* record = RecordAt(result, y * result.width + x);
            if (!record) return 9;
            record->transparency = 255;
            ++x;
          }
          continue;
        }
        const int d = 31 - level;
        for (int i = 0; i < count; ++i) {
          std::uint8_t low = 0;
          std::uint8_t high = 0;
          if (!Byte(p, low) || !Byte(p + 1, high)) return 9;
          p += 2;
          const unsigned word = low + 256u * high;
          Record value;
          // A level above 31 makes d negative: a channel comes out negative, or the
          // transparency 255 - 8 d passes 255; either way the value does not fit.
          if (d < 0) return 6;
          if (!Channel(word & 31, d, value.red) || !Channel(word >> 5 & 31, d, value.green) ||
              !Channel(word >> 10 & 31, d, value.blue)) {
            return 6;
          }
          value.transparency = static_cast<std::uint8_t>(255 - 8 * d);
          value.isSet = true;
          Record* record = RecordAt(result, y * result.width + x);
          if (!record) return 9;
          *record = value;
          ++x;
        }
      }
    }
    return 0;
  }

  const std::uint8_t* bytes_;
  std::int64_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const ByteBuffer buffer = imgbatch::fuzz::FileImage(data, size);
  const Reference reference = ReferenceReader(buffer).Read();

  imgbatch::Bitmap bitmap;
  FIBITMAP* picture = imgbatch::fuzz::CheckThenDecode(
      "TGF", [&] { return imgbatch::tgf::ReadTgfHeader(file).has_value(); },
      [&] {
        // What LoadTGF does with the bytes of a file.
        const auto header = imgbatch::tgf::ReadTgfHeader(file);
        if (!header) return imgbatch::Bitmap();
        imgbatch::Bitmap decoded = imgbatch::AllocateBitmap32(header->width, header->height);
        imgbatch::tgf::DecodeTGF(file, imgbatch::ViewOf(decoded.get()));
        return decoded;
      },
      reference.error, reference.width, reference.height, bitmap);
  if (!picture) return 0;
  FUZZ_CHECK(
      static_cast<std::int64_t>(reference.records.size()) == reference.width * reference.height,
      "the reference covered only " + std::to_string(reference.records.size()) +
          " records of a complete picture");

  const auto width = static_cast<unsigned>(reference.width);
  const auto height = static_cast<unsigned>(reference.height);
  for (unsigned row = 0; row < height; ++row) {
    for (unsigned x = 0; x < width; ++x) {
      const Record& record = reference.records[static_cast<std::size_t>(row) * width + x];
      const unsigned red = record.isSet ? record.red : 255;
      const unsigned green = record.isSet ? record.green : 255;
      const unsigned blue = record.isSet ? record.blue : 255;
      const unsigned alpha = record.isSet ? 255u - record.transparency : 0;
      const RGBQUAD pixel = imgbatch::fuzz::PixelFromTop(picture, x, row);
      FUZZ_CHECK(pixel.rgbRed == red && pixel.rgbGreen == green && pixel.rgbBlue == blue &&
                     pixel.rgbReserved == alpha,
                 "pixel " + std::to_string(x) + "," + std::to_string(row) + " is " +
                     imgbatch::fuzz::PixelText(pixel) + ", not " +
                     imgbatch::fuzz::PixelText(red, green, blue, alpha));
    }
  }
  return 0;
}
