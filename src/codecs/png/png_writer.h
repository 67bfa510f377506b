// PNG writer: 8-bit RGB or RGBA PNG files from a pixel view, with the colour, resolution, Exif and
// text chunks of a metadata record. (The file layout and the choices made open png_writer.cpp.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/pixel_view.h"
#include "codecs/png/png_metadata.h"

namespace imgbatch::png {

// How hard the deflate step works. Each level is the fastest measured setting that meets its
// size rule on every class of pictures of bench/png_corpus.sh (photographs, decoded JPEGs, smooth
// alpha, screenshots), compared with the image library's own PNG save (zlib level 6), in
// bench/png_bench.cpp:
//   kFast     within 1.25 x that size on every class: ISA-L level 1 (0.97 to 1.21 x a class,
//             8 to 28 x faster)
//   kDefault  never larger than it on any class: ISA-L level 1 for pictures that compress little
//             (a sample above 60 % of its bytes: noisy photographs), zlib's run-only deflate
//             from 30 to 60 % (decoded JPEGs, noisier photographs), and below 30 % zlib's
//             literal-only deflate where literals alone would take less than ISA-L's sample
//             (smooth alpha), else libdeflate 4 (screenshots); mixed content (screenshots
//             with photographs in them) through both zlib's runs and libdeflate 4, the smaller
//             kept; pictures of up to 32 KiB of filtered bytes through both zlib 6 and
//             libdeflate 6, the smaller kept; the filters by kFewestSymbols (0.91 to 0.98 x a
//             class, 3.5 to 12 x faster)
//   kSmall    libdeflate 12: 0.81 to 0.96 x a class, 1.2 to 9 x slower than the library
enum class PngLevel { kFast, kDefault, kSmall };

// "fast", "default", "small" (exactly these, lower case); nothing for any other name.
std::optional<PngLevel> PngLevelFromName(std::string_view name);
std::string_view PngLevelName(PngLevel level);

// The deflate engines and how a level uses them (the bench tries settings other than the three
// levels through these). zlib runs with one of three strategies:
//   kZlib         the filtered strategy libpng uses (matches of 5 bytes and less become literals)
//   kZlibRuns     matches only at distance 1 (runs of a byte), found without a hash search
//   kZlibLiterals no matches at all: literals under a Huffman code made afresh every 16 Ki bytes
enum class PngDeflater { kIsal, kLibdeflate, kZlib, kZlibRuns, kZlibLiterals };
// How each row's filter type is chosen (png_writer.cpp has the details):
//   kSmallestSum    the smallest sum of the filtered bytes' absolute values, read as signed
//   kFewestSymbols  RGB rows the fewest different neighbouring byte pairs, RGBA rows the smallest
//                   sum of the four channels' entropies: 1 to 6.5 % smaller after libdeflate
//                   where much repeats, for 2 to 3 x the filter pass's time
enum class PngFilterChoice { kSmallestSum, kFewestSymbols };
struct PngCompression {
  PngDeflater deflater = PngDeflater::kLibdeflate;
  int level = 6;  // ISA-L 0 .. 3, libdeflate 0 .. 12, zlib 1 .. 9
  // When above 0: if the first result is smaller than this share of the filtered bytes, libdeflate
  // at `retryLevel` runs on the same data, and the smaller of the two streams is kept.
  double retryBelow = 0;
  int retryLevel = 6;
  // When above 0: before anything else ISA-L level 1 compresses a sample of the filtered bytes
  // (strips spread over the picture, about a twelfth of it); when the sample comes out below this
  // share of its bytes, the picture goes to `sampleDeflater` at `sampleLevel` instead.
  double sampleBelow = 0;
  int sampleLevel = 6;
  // And when the sample comes out below this (smaller) share: libdeflate at `flatLevel`.
  double flatBelow = 0;
  int flatLevel = 6;
  PngFilterChoice filters = PngFilterChoice::kSmallestSum;
  // The engine for `sampleLevel` (`flatLevel` is always libdeflate's).
  PngDeflater sampleDeflater = PngDeflater::kLibdeflate;
  // When above 0: a sample between `flatBelow` and this share sends the picture to zlib (with
  // the filtered strategy) at `zlibLevel` instead of `sampleDeflater`.
  double zlibBelow = 0;
  int zlibLevel = 4;
  // When above 0: a picture below `flatBelow` whose sample's bytes, as literals alone under a
  // code made afresh every 16 KiB, would take less than this share of what ISA-L makes of it
  // goes to kZlibLiterals instead of libdeflate: there matches save little and libdeflate's
  // search costs time (smooth alpha: 0.8 x ISA-L's sample, screenshots 6 x).
  double literalsBelow = 0;
  // When above 0: a picture below `flatBelow` whose sample as literals alone would take from
  // `mixedFrom` up to `mixedTo` times what ISA-L makes of it is taken for mixed content, flat
  // parts beside noisy ones (a screenshot with a photograph in it): zlib's run-only deflate,
  // then libdeflate at `flatLevel` on the same bytes, and the smaller stream is kept. Neither
  // alone stays under the library's size on every such picture.
  double mixedFrom = 0;
  double mixedTo = 0;
  // A picture of at most this many filtered bytes goes, before any sample, to zlib at
  // `smallLevel` with the filtered strategy and then libdeflate at `smallLevel` on the same
  // bytes, the smaller kept.
  std::size_t smallUpTo = 0;
  int smallLevel = 6;
};
PngCompression PngCompressionOf(PngLevel level);

// The most memory one Encode of a width x height picture takes beyond the view, in bytes: the
// whole filtered picture (1 + 4 * width bytes a row, the RGBA case), the deflate output at its
// worst-case bound, the retry's output (under half the filtered bytes), the sample's output (at
// most 1 MiB), the finished file in one buffer (the deflate stream again plus the chunk headers;
// EncodeInPieces makes none) and the row buffers and compressor states.
std::uint64_t PngEncoderPeakBytes(std::int32_t width, std::int32_t height);

// Threads an encoder may share its deflate with. `run(pieces, threads, work)` calls
// work(piece, thread) once for every piece in 0 .. pieces - 1, on at most `threads` threads
// (the calling one among them), `thread` below `threads` telling which one makes the call, and
// returns when every call has returned; work does not throw. `threads` is the most the encoder
// asks for. The encoder's bytes do not depend on how many threads did the work.
struct PngHelpers {
  std::size_t threads = 1;
  std::function<void(std::size_t pieces, std::size_t threads,
                     const std::function<void(std::size_t piece, std::size_t thread)>& work)>
      run;
};

// A PNG file as an encoder made it, in pieces that point into the encoder's buffers: the
// signature and the chunks before the image data, then each IDAT chunk's header, data and CRC,
// then IEND. Written out piece by piece, the image data goes from where the deflate left it
// without a copy of the whole file. Good until the encoder's next Encode.
struct PngFile {
  std::vector<std::span<const std::uint8_t>> pieces;

  std::size_t Size() const;
  std::vector<std::uint8_t> Bytes() const;  // the whole file in one buffer
};

// Writes PNG files. It keeps its buffers and compressor states from one Encode to the next, so
// that a worker that writes many pictures allocates them once: one encoder per thread.
class PngEncoder {
 public:
  PngEncoder();
  ~PngEncoder();
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  // From now on zlib's slices of a large picture may go to these helpers' threads.
  void SetHelpers(PngHelpers helpers);

  // The complete PNG file of `view`: colour type 2 (RGB) when every alpha is 255, else colour
  // type 6 (RGBA), 8 bits a channel, not interlaced. Errors: kInvalidCall for an empty view and
  // for metadata a PNG cannot hold (gamma 0, an sRGB intent above 3, a pHYs value or a chunk
  // above 2^31 - 1); kOutOfMemory when a buffer cannot be had.
  std::vector<std::uint8_t> Encode(ConstPixelView view, const PngMetadata& metadata,
                                   PngLevel level);
  std::vector<std::uint8_t> Encode(ConstPixelView view, const PngMetadata& metadata,
                                   const PngCompression& compression);
  // The same file, left in the encoder's buffers.
  PngFile EncodeInPieces(ConstPixelView view, const PngMetadata& metadata, PngLevel level);
  PngFile EncodeInPieces(ConstPixelView view, const PngMetadata& metadata,
                         const PngCompression& compression);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace imgbatch::png
