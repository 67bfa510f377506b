// Fuzz target: any bytes as a B15 or TGF file, through the formats library's C interface.
//
// Build and run (from the repository; fuzz/run.sh SECONDS does both for every target):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DIMGBATCH_FUZZ=ON -DIMGBATCH_TESTS=OFF \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-fuzz --target fuzz_formats_c_api
//   mkdir -p fuzz/out/capi && cp fuzz/corpus/fuzz_formats_c_api/* fuzz/out/capi/
//   build-fuzz/fuzz/fuzz_formats_c_api -rss_limit_mb=2048 -malloc_limit_mb=64 \
//       -max_total_time=600 -artifact_prefix=fuzz/out/ fuzz/out/capi
// Replay one input: build-fuzz/fuzz/fuzz_formats_c_api FILE
//
// The first byte picks the format (even: B15, odd: TGF); the rest is the file, in the fuzzer's
// own buffer so that the sanitizer sees any read past it. The C interface must agree with the
// codec core it wraps: the header call's status is the core's error (or no picture), the decode
// gives the core's pixels in RGBA order and stores every byte of a buffer filled beforehand, and
// encoding those pixels again gives the core's file. No exception may leave the interface (it
// would end the fuzzer).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/b15/b15_codec.h"
#include "codecs/tgf/tgf_codec.h"
#include "fuzz_support.h"
#include "imgbatch/formats.h"

namespace {

using imgbatch::Pixel;

// The core's header: its error number as the interface numbers it, or its size.
struct CoreHeader {
  int status = IMGBATCH_OK;
  std::optional<imgbatch::own_format::PictureSize> size;
};

CoreHeader ReadWithCore(bool tgf, std::span<const std::uint8_t> file) {
  CoreHeader header;
  try {
    header.size = tgf ? imgbatch::tgf::ReadTgfHeader(file) : imgbatch::b15::ReadB15Header(file);
    if (!header.size) header.status = IMGBATCH_NO_PICTURE;
  } catch (const imgbatch::RuntimeError& error) {
    header.status = error.code();
  }
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool tgf = (data[0] & 1) != 0;
  const std::uint8_t* file = data + 1;
  const std::size_t fileSize = size - 1;

  const CoreHeader core = ReadWithCore(tgf, std::span<const std::uint8_t>(file, fileSize));
  imgbatch_picture_info info{};
  const imgbatch_status status = tgf ? imgbatch_tgf_read_header(file, fileSize, &info)
                                     : imgbatch_b15_read_header(file, fileSize, &info);
  FUZZ_CHECK(status == core.status, "the header call gave " + std::to_string(status) +
                                        ", the core " + std::to_string(core.status));
  if (status != IMGBATCH_OK) return 0;

  std::vector<std::uint8_t> rgba(info.rgba_size, 0xA5);
  std::vector<Pixel> pixels(info.rgba_size / 4);
  const auto width = static_cast<std::int32_t>(info.width);
  const auto height = static_cast<std::int32_t>(info.height);
  const imgbatch::PixelView view(pixels.data(), width, height, width);
  if (tgf) {
    imgbatch::tgf::DecodeTGF(std::span<const std::uint8_t>(file, fileSize), view);
  } else {
    imgbatch::b15::DecodeB15(std::span<const std::uint8_t>(file, fileSize), view);
  }
  const imgbatch_status decoded =
      tgf ? imgbatch_tgf_decode(file, fileSize, rgba.data(), rgba.size())
          : imgbatch_b15_decode(file, fileSize, rgba.data(), rgba.size());
  FUZZ_CHECK(decoded == IMGBATCH_OK,
             "a file that passed its header call decoded as status " + std::to_string(decoded));
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const Pixel& p = pixels[i];
    FUZZ_CHECK(rgba[i * 4] == p.red && rgba[i * 4 + 1] == p.green && rgba[i * 4 + 2] == p.blue &&
                   rgba[i * 4 + 3] == p.alpha,
               "pixel " + std::to_string(i) + " differs from the core's");
  }

  // The decoded picture written again: the core's file, byte for byte.
  const imgbatch::ConstPixelView picture(pixels.data(), width, height, width);
  const imgbatch::ByteBuffer expected =
      tgf ? imgbatch::tgf::EncodeTGF(picture, imgbatch::tgf::TgfLevel::FromAlpha())
          : imgbatch::b15::EncodeB15(picture);
  std::vector<std::uint8_t> encoded(tgf ? imgbatch_tgf_encode_bound(info.width, info.height)
                                        : imgbatch_b15_encode_bound(info.width, info.height));
  std::size_t encodedSize = 0;
  const imgbatch_status written =
      tgf ? imgbatch_tgf_encode(rgba.data(), info.width, info.height, IMGBATCH_TGF_LEVEL_FROM_ALPHA,
                                encoded.data(), encoded.size(), &encodedSize)
          : imgbatch_b15_encode(rgba.data(), info.width, info.height, encoded.data(),
                                encoded.size(), &encodedSize);
  FUZZ_CHECK(written == IMGBATCH_OK,
             "encoding a decoded picture gave status " + std::to_string(written));
  FUZZ_CHECK(std::vector<std::uint8_t>(
                 encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(encodedSize)) ==
                 std::vector<std::uint8_t>(expected.bytes().begin(), expected.bytes().end()),
             "the encoded file differs from the core's");
  return 0;
}
