// Fuzz target: any bytes as an EXIF block or TIFF file, through the tag reader and the two
// in-place changes.
//
// Build and run (from the repository; fuzz/run.sh SECONDS does both for every target):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DIMGBATCH_FUZZ=ON -DIMGBATCH_TESTS=OFF \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-fuzz --target fuzz_tiff_tags
//   mkdir -p fuzz/out/tiff && cp fuzz/corpus/fuzz_tiff_tags/* fuzz/out/tiff/
//   build-fuzz/fuzz/fuzz_tiff_tags -max_total_time=600 -artifact_prefix=fuzz/out/ fuzz/out/tiff
// Replay one input: build-fuzz/fuzz/fuzz_tiff_tags FILE
//
// The input is the whole block. What must hold:
//   - ReadOrientation gives nothing or 1 .. 8; HasResolution answers; nothing reads outside;
//   - WriteOrientation of the value read back gives the same bytes, and of another value gives
//     that value on the next read, changing two bytes at most, the size never;
//   - RemoveResolution keeps the size, leaves no resolution behind when it succeeds, and keeps
//     the orientation as it was;
//   - OrientationOnlyExif(v) reads back as v for every v in 1 .. 8.
// A crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "codecs/exif/tiff_tags.h"

namespace {

namespace exif = imgbatch::exif;

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  const std::optional<std::uint16_t> orientation = exif::ReadOrientation(input);
  Require(!orientation || (*orientation >= 1 && *orientation <= 8));
  (void)exif::HasResolution(input);

  std::vector<std::uint8_t> same = input;
  if (orientation) {
    Require(exif::WriteOrientation(same, *orientation));
    Require(same == input);
    const std::uint16_t other = *orientation % 8 + 1;
    std::vector<std::uint8_t> changed = input;
    Require(exif::WriteOrientation(changed, other));
    Require(changed.size() == input.size());
    Require(exif::ReadOrientation(changed) == other);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < input.size(); ++i) differing += changed[i] != input[i] ? 1 : 0;
    Require(differing <= 2);
  } else {
    Require(!exif::WriteOrientation(same, 3) || exif::ReadOrientation(same) == 3);
  }

  std::vector<std::uint8_t> bare = input;
  if (exif::RemoveResolution(bare)) {
    Require(bare.size() == input.size());
    Require(!exif::HasResolution(bare));
    Require(exif::ReadOrientation(bare) == orientation);
  } else {
    Require(bare == input);
  }

  for (std::uint16_t v = 1; v <= 8; ++v) {
    Require(exif::ReadOrientation(exif::OrientationOnlyExif(v)) == v);
  }
  return 0;
}
