// Fuzz target: any bytes as a BMP file, through ReadBmpInfo and then DecodeBmp.
//
// Build and run (from the repository; fuzz/run.sh SECONDS does both for every target):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DIMGBATCH_FUZZ=ON -DIMGBATCH_TESTS=OFF \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-fuzz --target fuzz_bmp_decode
//   mkdir -p fuzz/out/bmp && cp fuzz/corpus/fuzz_bmp_decode/* fuzz/out/bmp/
//   build-fuzz/fuzz/fuzz_bmp_decode -rss_limit_mb=2048 -malloc_limit_mb=64 -max_total_time=600 \
//       -artifact_prefix=fuzz/out/ fuzz/out/bmp
// Replay one input: build-fuzz/fuzz/fuzz_bmp_decode FILE
//
// The input is the whole file. What must hold:
//   - ReadBmpInfo gives nullopt with a reason, or an info within the reader's limits whose spans
//     (palette, pixels, profile) lie inside the input;
//   - pictures up to kLargestFuzzPixels are decoded, twice, into views filled with two different
//     values: the two decodes must agree on success and on every pixel (so every pixel is
//     written and nothing depends on memory the decoder did not write); a failure must come
//     with a reason, and only RLE data can fail;
//   - uncompressed 24-bit pixels are their file bytes, opaque;
//   - rows that StoredBitmapRows offers lie in the file and are the decoded pixels.
// A crash, a sanitizer report, a leak or an allocation above libFuzzer's limit is a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/bmp/bmp.h"
#include "codecs/pixel_view.h"
#include "fuzz_support.h"

namespace {

using imgbatch::Pixel;
using imgbatch::bmp::BmpInfo;
using imgbatch::bmp::BmpStorage;

// The caller of the reader allocates the picture; here two of them must stay far below the
// 64 MB allocation limit of fuzz/run.sh (2 x 4 M pixels x 4 bytes = 32 MB).
constexpr std::int64_t kLargestFuzzPixels = std::int64_t{1} << 22;

bool Inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> file) {
  if (part.empty()) return true;
  const auto begin = reinterpret_cast<std::uintptr_t>(file.data());
  const auto start = reinterpret_cast<std::uintptr_t>(part.data());
  return start >= begin && start - begin + part.size() <= file.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  std::string reason;
  const std::optional<BmpInfo> info = imgbatch::bmp::ReadBmpInfo(file, reason);
  // The sides a need estimate reads from the file's start are the reader's whenever it takes the
  // header.
  const std::optional<imgbatch::bmp::BmpSides> sides = imgbatch::bmp::BmpSidesAtStart(file);
  if (info) {
    FUZZ_CHECK(sides && sides->width == info->width && sides->height == info->height,
               std::string("the sides at the start are not the header's"));
  }
  if (!info) {
    FUZZ_CHECK(!reason.empty(), std::string("a refused header without a reason"));
    return 0;
  }
  FUZZ_CHECK(info->width > 0 && info->height > 0 && info->width <= imgbatch::bmp::kLargestSide &&
                 info->height <= imgbatch::bmp::kLargestSide &&
                 std::int64_t{info->width} * info->height <= imgbatch::bmp::kLargestPixelCount,
             "accepted size " + std::to_string(info->width) + " x " + std::to_string(info->height));
  FUZZ_CHECK(
      Inside(info->palette, file) && Inside(info->pixels, file) && Inside(info->iccProfile, file),
      std::string("a span of the info lies outside the file"));

  const std::int64_t pixels = std::int64_t{info->width} * info->height;
  if (pixels > kLargestFuzzPixels) return 0;
  const auto count = static_cast<std::size_t>(pixels);
  std::vector<Pixel> first(count, Pixel{1, 2, 3, 4});
  std::vector<Pixel> second(count, Pixel{250, 251, 252, 253});
  std::string secondReason;
  const bool firstOk = imgbatch::bmp::DecodeBmp(
      file, *info, imgbatch::PixelView(first.data(), info->width, info->height, info->width),
      reason);
  const bool secondOk = imgbatch::bmp::DecodeBmp(
      file, *info, imgbatch::PixelView(second.data(), info->width, info->height, info->width),
      secondReason);
  FUZZ_CHECK(firstOk == secondOk, std::string("two decodes of one file disagree"));
  const bool rle = info->storage == BmpStorage::kRle8 || info->storage == BmpStorage::kRle4;
  if (!firstOk) {
    FUZZ_CHECK(rle, "uncompressed data failed to decode: " + reason);
    FUZZ_CHECK(!reason.empty() && reason == secondReason, std::string("a failure's reason"));
    return 0;
  }
  for (std::size_t i = 0; i < count; ++i) {
    FUZZ_CHECK(first[i] == second[i], "pixel " + std::to_string(i) + " was not written");
  }
  // Rows offered as the bitmap's lie in the file and are the decoded picture, bottom row first.
  const std::span<const std::uint8_t> stored = imgbatch::bmp::StoredBitmapRows(*info);
  if (!stored.empty()) {
    FUZZ_CHECK(Inside(stored, file) && stored.size() == 4 * count,
               std::string("stored rows outside the file or of another size"));
    const auto width = static_cast<std::size_t>(info->width);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t fromBottom = static_cast<std::size_t>(info->height) - 1 - i / width;
      const std::uint8_t* p = stored.data() + 4 * (fromBottom * width + i % width);
      FUZZ_CHECK((first[i] == Pixel{p[0], p[1], p[2], p[3]}),
                 "stored pixel " + std::to_string(i) + " is not the decoded one");
    }
  }
  if (info->storage == BmpStorage::kRgb24) {
    const auto width = static_cast<std::size_t>(info->width);
    for (std::int32_t row = 0; row < info->height; ++row) {
      const std::int32_t fileRow = info->topDown ? row : info->height - 1 - row;
      const std::uint8_t* bytes =
          info->pixels.data() + static_cast<std::size_t>(fileRow) * info->rowStride;
      for (std::size_t x = 0; x < width; ++x) {
        const Pixel expected{bytes[3 * x], bytes[3 * x + 1], bytes[3 * x + 2], 255};
        FUZZ_CHECK(first[static_cast<std::size_t>(row) * width + x] == expected,
                   "24-bit pixel " + std::to_string(x) + "," + std::to_string(row));
      }
    }
  }
  return 0;
}
