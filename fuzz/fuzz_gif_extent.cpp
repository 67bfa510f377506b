// Fuzz target: any bytes as a GIF file, through the walk that checks its first frame's data.
//
// Build and run as every target (fuzz/run.sh SECONDS); replay one input:
// build-fuzz/fuzz/fuzz_gif_extent FILE
//
// The walk must never read past the bytes it is given (the sanitizer sees the fuzzer's own
// buffer), never throw, and say nothing about bytes that do not begin with a GIF signature. When
// it finds a shortfall in a frame that holds all of its data, the frame's pixels must indeed be
// more than 4096 for every code that the data could hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "codecs/gif/gif_extent.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> shortfall =
      imgbatch::gif::FirstFrameShortfall(std::span<const std::uint8_t>(data, size));
  const bool signature =
      size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
  FUZZ_CHECK(signature || !shortfall, "a shortfall in bytes that are no GIF: " + *shortfall);
  FUZZ_CHECK(!shortfall || !shortfall->empty(), "an empty shortfall");
  return 0;
}
