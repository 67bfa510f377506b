// Fuzz target: any bytes as a GIF file, through the header read that sizes a job's memory need.
//
// Build and run (from the repository; fuzz/run.sh SECONDS does both for every target):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DIMGBATCH_FUZZ=ON -DIMGBATCH_TESTS=OFF \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-fuzz --target fuzz_gif_header
//   mkdir -p fuzz/out/gif && cp fuzz/corpus/fuzz_gif_header/* fuzz/out/gif/
//   build-fuzz/fuzz/fuzz_gif_header -rss_limit_mb=2048 -malloc_limit_mb=64 -max_total_time=600 \
//       -artifact_prefix=fuzz/out/ fuzz/out/gif
// Replay one input: build-fuzz/fuzz/fuzz_gif_header FILE
//
// The bytes are read through a memory stream, as a worker reads its input through a descriptor.
// The header read allocates nothing of the picture's size; when it gives a header, its sides are
// 1..65535 and the stream is back at its start, and the job's need for any output format is at
// least the 32-bit picture. A crash, a leak, an endless loop or an allocation is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bitmap/bitmap.h"
#include "driver/memory_budget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::FILE* stream = ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (stream == nullptr) return 0;
  const std::optional<imgbatch::PictureHeader> header =
      imgbatch::ReadLibraryHeader(imgbatch::FormatCode::kGif, stream);
  if (header) {
    if (header->width < 1 || header->width > 65535 || header->height < 1 ||
        header->height > 65535 || std::ftell(stream) != 0) {
      std::abort();
    }
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(header->width) * static_cast<std::uint64_t>(header->height);
    for (const imgbatch::FormatCode output :
         {imgbatch::FormatCode::kBmp, imgbatch::FormatCode::kPng, imgbatch::FormatCode::kGif,
          imgbatch::FormatCode::kTgf, imgbatch::FormatCode::kB15}) {
      if (imgbatch::JobPeakBytes(imgbatch::FormatCode::kGif, output, *header, size) < 4 * pixels) {
        std::abort();
      }
    }
  }
  std::fclose(stream);
  return 0;
}
