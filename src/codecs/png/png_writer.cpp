// PNG writer: 8-bit truecolour PNG files, the filters chosen row by row, one deflate stream.
//
// File layout. Every number is big-endian (high byte first).
//
//   offset  bytes  field
//   0       8      signature 89 50 4E 47 0D 0A 1A 0A
//   8       ...    chunks, each: length n (4 bytes, at most 2^31 - 1), type (4 ASCII letters),
//                  n data bytes, CRC-32 of type and data (4 bytes)
//
// Chunks written, in this order (the ones in brackets only when the metadata has them):
//
//   IHDR    13 bytes: width 4, height 4 (each 1 .. 2^31 - 1), bit depth 1 = 8, colour type 1
//           (2 = RGB when every alpha is 255, else 6 = RGBA), compression 1 = 0, filter
//           method 1 = 0, interlace 1 = 0
//   [cHRM]  32 bytes: white x, white y, red x, red y, green x, green y, blue x, blue y, each
//           4 bytes x 100000
//   [gAMA]  4 bytes: the gamma x 100000
//   [iCCP]  profile name (1 .. 79 Latin-1 bytes), 0, compression method 0, the profile as a zlib
//           stream
//   [sRGB]  1 byte: rendering intent 0 .. 3; never beside iCCP, which wins
//   [pHYs]  9 bytes: pixels per unit x 4, y 4, unit 1 = 1 (the metre)
//   [eXIf]  the Exif data, TIFF header first
//   [tEXt]  one per text: keyword (1 .. 79 Latin-1 bytes), 0, the text (Latin-1, no 0)
//   IDAT    the zlib stream of the filtered picture, cut into chunks of kIdatChunkBytes
//   IEND    0 bytes
//
// The colour chunks come before IDAT and in the order the PNG standard lists them; eXIf and
// tEXt may stand anywhere before IDAT, and there they are found without reading the pixels.
//
// Filtered picture: the rows top first, each one filter-type byte and then its pixels left to
// right, red, green, blue (and alpha) a pixel. With x a byte, a the byte one pixel to its left,
// b the byte above it and c the byte above a (0 outside the picture), type t stores x - P mod 256:
//
//   type  name     P
//   0     None     0
//   1     Sub      a
//   2     Up       b
//   3     Average  (a + b) / 2, rounded down
//   4     Paeth    of a, b, c the nearest to a + b - c; ties go to a, then b
//
// Filter choice, row by row, as PngCompression::filters says:
//   kSmallestSum    the type whose bytes, read as signed (-128 .. 127), have the smallest sum of
//                   absolute values, ties to the lower type: the usual heuristic, which keeps the
//                   deflate input near zero where the picture is smooth.
//   kFewestSymbols  the sums above pick the candidates, a cheap estimate of what deflate makes of
//                   each decides. An RGB row: the smallest-sum type and Up, the one whose
//                   neighbouring byte pairs fall into fewer of 4096 slots (the earlier byte
//                   shifted four bits over the later one) winning; few different pairs make
//                   matches and short codes. Up is the type that often loses on the sum and
//                   wins after deflate (decoded JPEGs); scoring all five types instead of the
//                   two gives a larger result there. An RGBA row: the three smallest-sum
//                   types, the one whose channels have the smallest sum of order-0 entropies
//                   (m log2 m - sum of c log2 c over the counts c of each channel's byte values)
//                   winning. Ties go to the lower type. On the bench corpus this makes libdeflate
//                   4's output 6.5 % smaller on decoded JPEGs, 0.8 % on smooth alpha and 1.6 % on
//                   screenshots (noisy photographs: the same); behind zlib's run-only deflate
//                   it makes decoded JPEGs 3 % smaller (the runs of Up). Tried and no better on
//                   every class: entropy of the whole row, bit lengths of the magnitudes,
//                   magnitudes capped or square-rooted, a bonus for the previous row's type or for
//                   Up, one type for the whole picture, distinct byte values, full 16-bit pairs
//                   over all five types.
// One pass over the row sums all five candidates without storing them, a second writes the chosen
// one; both loops run over plain byte arrays with no branch inside (Paeth by selects, the
// magnitudes as byte-difference sums), so that the compiler turns them into vector code, in an
// AVX2 clone where the processor has it. kFewestSymbols's pair table and counts are scalar: its
// pass takes about 2 x kSmallestSum's time on RGB rows and 3 x on RGBA rows (1080p, one core:
// RGB 5 -> 10 ms, RGBA 7 -> 19 to 23 ms), less on flat pictures, where Up wins often and nothing
// is scored (screenshots 5 -> 6 ms).
//
// zlib stream: CMF 0x78 (deflate, 32 KiB window), FLG (the level class in its two high bits and a
// check value making CMF * 256 + FLG a multiple of 31), the deflate data of the whole filtered
// picture at once, the Adler-32 of the filtered picture (4 bytes).
//
// Deflate: ISA-L's igzip (levels 0 .. 3, much the fastest), libdeflate (levels 0 .. 12, smaller
// output) or zlib (levels 1 .. 9) with one of three strategies: the filtered one libpng uses
// (matches of 5 bytes and less are taken as literals, which pays on noisy data), runs only
// (matches at distance 1, found without a search) or literals only (a Huffman code made afresh
// every 16 Ki bytes). PngCompressionOf(level) says which; bench/png_bench.cpp measured the
// choice. ISA-L's simple matcher keeps up where little repeats (noisy photographs) and falls
// behind where much does (flat and smooth pictures, decoded JPEGs), so a setting may first let
// ISA-L compress a sample of the filtered bytes (16 strips spread over the picture), and weigh
// its share against what the sample's bytes would take as literals alone, and send the picture
// to zlib or libdeflate instead. Another setting (tried by the bench) runs ISA-L on the whole
// and then libdeflate on the same filtered bytes into a buffer one byte shorter than ISA-L's
// stream, keeping libdeflate's only when it fits. ISA-L counts in 32 bits, so pictures above
// 3 GiB of filtered bytes go to libdeflate; its level 0 can grow what does not compress, so a
// stream that does not fit the bound goes to libdeflate too, as does one zlib cannot make. zlib
// is fed in pieces of 1 GiB, its counters being 32-bit.
//
// zlib's deflate of a picture above kZlibSliceBytes goes slice by slice, every slice a deflate
// of its own that begins with the end of the slice before as its dictionary (32 KiB for the
// filtered strategy, the one byte a run needs for the run-only one, none for literals only) and
// ends with a sync flush (an empty stored block: 00 00 00 FF FF, byte-aligned), the last with the
// end of the stream; the slices' data one after the other is one deflate stream. The slices may
// go to several threads (PngHelpers) and the bytes are the same whichever thread did which. A
// slice costs about 5 bytes and a block header more than one stream (under 0.1 % of a 1080p
// picture).
//
// Worked example: a 1 x 1 picture, one opaque pixel red 255, green 0, blue 0.
//   IHDR chunk: 00 00 00 0D  49 48 44 52  00 00 00 01  00 00 00 01  08 02 00 00 00  90 77 53 DE
//   filtered picture: 00 FF 00 00 (filter None: no neighbour, every other sum is the same)
//   then one IDAT chunk with 78 xx, the deflate data and the Adler-32 04 00 01 00, and IEND
//   00 00 00 00  49 45 4E 44  AE 42 60 82.
//
// Memory: the whole filtered picture is kept, because both deflate libraries compress best (and
// libdeflate only) from one buffer; the encoder keeps its buffers and compressor states between
// pictures. PngEncoderPeakBytes tells a memory budget what one picture costs.
#include "codecs/png/png_writer.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/png/vector_registers.h"
#include "errors/runtime_error.h"

namespace imgbatch::png {

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint32_t kLargestChunk = 0x7FFFFFFF;  // chunk lengths and pHYs values: 31 bits
constexpr std::size_t kChunkOverhead = 12;           // length, type, CRC
// IDAT pieces: large enough that their 12 bytes do not count, small enough for readers that
// take a chunk whole.
constexpr std::size_t kIdatChunkBytes = std::size_t{1} << 20;
constexpr std::uint8_t kBitDepth = 8;
constexpr std::uint8_t kColourTypeRgb = 2;
constexpr std::uint8_t kColourTypeRgba = 6;
constexpr std::uint8_t kUnitMetre = 1;
constexpr std::uint8_t kLargestSrgbIntent = 3;  // absolute colorimetric
constexpr std::size_t kLargestKeyword = 79;
constexpr std::uint8_t kZlibCmf = 0x78;  // method 8 (deflate), window 2^(7 + 8) bytes
constexpr int kProfileLevel = 9;         // profiles are a few KiB: strong and still quick
constexpr std::size_t kZlibHeaderBytes = 2;
constexpr std::size_t kAdlerBytes = 4;
constexpr int kLargestLibdeflateLevel = 12;
constexpr int kLargestIsalLevel = ISAL_DEF_MAX_LEVEL;
// ISA-L counts bytes in 32 bits; 3 GiB of input leaves its output bound room below 4 GiB.
// Larger pictures go to libdeflate at kIsalFallbackLevel, the level nearest ISA-L's size.
constexpr std::uint64_t kLargestIsalInput = std::uint64_t{3} << 30;
constexpr int kIsalFallbackLevel = 1;
// The sample that tells how well a picture compresses: 16 strips of 32 KiB (1/12 of a 1080p RGB
// picture), enough for ISA-L's 32 KiB window to find what repeats.
constexpr std::size_t kSampleStrips = 16;
constexpr std::size_t kSampleStripBytes = std::size_t{32} << 10;
// zlib's literal-only deflate ends a block, and makes a new code, every 16 Ki literals (its
// symbol buffer at memory level 8).
constexpr std::size_t kLiteralBlockBytes = std::size_t{16} << 10;
// A block's code as deflate stores it: the code lengths of up to 286 literals and lengths, packed
// by a code of their own; about 60 bytes for bytes of a spread of values.
constexpr double kLiteralCodeBits = 480;
// Pictures of at most this many filtered bytes (a 32 x 32 icon, a 128 x 72 thumbnail) take
// two strong deflates, a few milliseconds at most: ISA-L's sample says little of so few bytes,
// and what zlib's runs or literals lose there is most of such a file.
constexpr std::size_t kSmallPictureBytes = std::size_t{32} << 10;
// A second deflate runs only on a first stream below this share of the filtered bytes, so that
// its buffer stays under half of them.
constexpr double kLargestRetryShare = 0.5;
// The deflate libraries' compressor states, with room to spare (libdeflate 12 takes the most,
// about 1 MiB).
constexpr std::uint64_t kCompressorStateBytes = std::uint64_t{4} << 20;
// zlib's slices (see the top of the file): a 1080p RGB picture is 12 of them.
constexpr std::size_t kZlibSliceBytes = std::size_t{512} << 10;
constexpr std::size_t kZlibWindowBytes = std::size_t{32} << 10;
// What a sync flush adds at most: the end of the block, up to 7 bits of padding, an empty stored
// block (3 bits, padding, 00 00 FF FF).
constexpr std::size_t kSyncFlushBytes = 8;
// The most threads one deflate uses, and one zlib stream's state for each (window 32 KiB x 2,
// hash 64 KiB x 2, pending buffer 64 KiB at memory level 8: 320 KiB and a little).
constexpr std::size_t kMostDeflateThreads = 16;
constexpr std::uint64_t kZlibStateBytes = std::uint64_t{384} << 10;

enum FilterType : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };
constexpr std::size_t kFilterCount = 5;

// ---- Buffers -------------------------------------------------------------------------------

// An uninitialised byte array that grows and never shrinks: a worker that writes many pictures
// of one size allocates it once.
class Scratch {
 public:
  std::uint8_t* Reserve(std::size_t bytes) {
    if (bytes > capacity_) {
      data_.reset();
      capacity_ = 0;
      data_.reset(new (std::nothrow) std::uint8_t[bytes]);
      if (!data_) {
        throw RuntimeError(ErrorNumber::kOutOfMemory,
                           "PNG writer: " + std::to_string(bytes) + " bytes");
      }
      capacity_ = bytes;
    }
    return data_.get();
  }
  std::uint8_t* data() const { return data_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

void PutBig32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

void AppendBig32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  PutBig32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

void AppendChunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data,
                 std::size_t size) {
  if (size > kLargestChunk) {
    throw RuntimeError(ErrorNumber::kInvalidCall,
                       std::string("PNG ") + type + " chunk of " + std::to_string(size) + " bytes");
  }
  AppendBig32(out, static_cast<std::uint32_t>(size));
  const auto* typeBytes = reinterpret_cast<const std::uint8_t*>(type);
  out.insert(out.end(), typeBytes, typeBytes + 4);
  if (size > 0) out.insert(out.end(), data, data + size);
  std::uint32_t crc = libdeflate_crc32(0, typeBytes, 4);
  if (size > 0) crc = libdeflate_crc32(crc, data, size);
  AppendBig32(out, crc);
}

void AppendChunk(std::vector<std::uint8_t>& out, const char (&type)[5],
                 const std::vector<std::uint8_t>& data) {
  AppendChunk(out, type, data.data(), data.size());
}

// ---- Pixels to PNG bytes ---------------------------------------------------------------------

bool AllOpaque(ConstPixelView view) {
  for (std::int32_t row = 0; row < view.height(); ++row) {
    const Pixel* pixels = view.Row(row);
    std::uint8_t all = 255;
    for (std::int32_t x = 0; x < view.width(); ++x) all &= pixels[x].alpha;
    if (all != 255) return false;
  }
  return true;
}

void RowToRgba(const Pixel* pixels, std::int32_t width, std::uint8_t* out) {
  for (std::int32_t x = 0; x < width; ++x) {
    out[4 * x + 0] = pixels[x].red;
    out[4 * x + 1] = pixels[x].green;
    out[4 * x + 2] = pixels[x].blue;
    out[4 * x + 3] = pixels[x].alpha;
  }
}

// A 4-to-3 repacking: vector code only where there is a byte shuffle (SSSE3 and later, in the
// AVX2 clone of FilterPicture).
void RowToRgb(const Pixel* pixels, std::int32_t width, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(pixels);
  const auto count = static_cast<std::size_t>(width);
  for (std::size_t x = 0; x < count; ++x) {
    out[3 * x + 0] = in[4 * x + offsetof(Pixel, red)];
    out[3 * x + 1] = in[4 * x + offsetof(Pixel, green)];
    out[3 * x + 2] = in[4 * x + offsetof(Pixel, blue)];
  }
}

// ---- Filters -------------------------------------------------------------------------------

// |byte| read as signed: v for 0 .. 127, 256 - v for 128 .. 255. Written as the distance of
// v + 128 (mod 256) from 128, a sum of absolute differences of bytes, which the vectoriser turns
// into the processor's byte-difference sum (PSADBW).
inline std::uint32_t SignedMagnitude(std::uint8_t value) {
  const int shifted = static_cast<std::uint8_t>(value ^ 0x80u);
  return static_cast<std::uint32_t>(std::abs(shifted - 128));
}

// Paeth's predictor without branches: p = a + b - c, so |p - a| = |b - c|, |p - b| = |a - c| and
// |p - c| = |a + b - 2c|; the compares become selects.
inline std::uint8_t PaethPredictor(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const std::int16_t pa = static_cast<std::int16_t>(std::abs(b - c));
  const std::int16_t pb = static_cast<std::int16_t>(std::abs(a - c));
  const std::int16_t pc = static_cast<std::int16_t>(std::abs(a + b - 2 * c));
  const bool takeA = (pa <= pb) & (pa <= pc);
  const std::uint8_t bOrC = pb <= pc ? b : c;
  return takeA ? a : bOrC;
}

inline std::uint8_t AveragePredictor(std::uint8_t a, std::uint8_t b) {
  return static_cast<std::uint8_t>((static_cast<unsigned>(a) + b) >> 1);
}

// The sums of one row are taken in blocks whose magnitudes (at most 128 each) cannot wrap the
// 32-bit lanes of the inner loop.
constexpr std::size_t kSumBlock = std::size_t{1} << 24;

// The sum of magnitudes each of the five filters would give the row. `x` is the row, `a` the same
// row one pixel earlier, `b` the row above, `c` the row above one pixel earlier: the padded row
// buffers make all four plain arrays. One pass computes all five, storing nothing.
inline std::array<std::uint64_t, kFilterCount> FilterSums(const std::uint8_t* x,
                                                          const std::uint8_t* a,
                                                          const std::uint8_t* b,
                                                          const std::uint8_t* c, std::size_t n) {
  std::array<std::uint64_t, kFilterCount> totals{};
  for (std::size_t start = 0; start < n; start += kSumBlock) {
    const std::size_t end = std::min(n, start + kSumBlock);
    std::uint32_t none = 0, sub = 0, up = 0, average = 0, paeth = 0;
    for (std::size_t i = start; i < end; ++i) {
      none += SignedMagnitude(x[i]);
      sub += SignedMagnitude(static_cast<std::uint8_t>(x[i] - a[i]));
      up += SignedMagnitude(static_cast<std::uint8_t>(x[i] - b[i]));
      average += SignedMagnitude(static_cast<std::uint8_t>(x[i] - AveragePredictor(a[i], b[i])));
      paeth += SignedMagnitude(static_cast<std::uint8_t>(x[i] - PaethPredictor(a[i], b[i], c[i])));
    }
    totals[kNone] += none;
    totals[kSub] += sub;
    totals[kUp] += up;
    totals[kAverage] += average;
    totals[kPaeth] += paeth;
  }
  return totals;
}

// out[i] = x[i] - predict(a[i], b[i], c[i]) for the n bytes of a row.
template <typename Predict>
inline void ApplyFilter(const std::uint8_t* x, const std::uint8_t* a, const std::uint8_t* b,
                        const std::uint8_t* c, std::uint8_t* out, std::size_t n, Predict predict) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(x[i] - predict(a[i], b[i], c[i]));
  }
}

// The padded rows: `bpp` zero bytes, then the row's bytes, so that a[i] is x[i - bpp] with zeros
// at the left edge.
struct RowBuffers {
  std::uint8_t* current;   // padded
  std::uint8_t* previous;  // padded; all zero above the top row
};

// out[i] = x[i] - predictor of `type` for the n bytes of a row.
inline void ApplyFilterType(std::size_t type, const std::uint8_t* x, const std::uint8_t* a,
                            const std::uint8_t* b, const std::uint8_t* c, std::uint8_t* out,
                            std::size_t n) {
  switch (type) {
    case kNone:
      std::memcpy(out, x, n);
      break;
    case kSub:
      ApplyFilter(x, a, b, c, out, n,
                  [](std::uint8_t left, std::uint8_t, std::uint8_t) { return left; });
      break;
    case kUp:
      ApplyFilter(x, a, b, c, out, n,
                  [](std::uint8_t, std::uint8_t up, std::uint8_t) { return up; });
      break;
    case kAverage:
      ApplyFilter(x, a, b, c, out, n, [](std::uint8_t left, std::uint8_t up, std::uint8_t) {
        return AveragePredictor(left, up);
      });
      break;
    default:
      ApplyFilter(x, a, b, c, out, n, PaethPredictor);
      break;
  }
}

// Filters the row in `rows.current` into out (type byte first): the five sums in one pass, then
// the chosen filter once more into the output.
inline void FilterBestRow(const RowBuffers& rows, std::size_t bpp, std::size_t n,
                          std::uint8_t* out) {
  const std::uint8_t* x = rows.current + bpp;
  const std::uint8_t* a = rows.current;
  const std::uint8_t* b = rows.previous + bpp;
  const std::uint8_t* c = rows.previous;
  const std::array<std::uint64_t, kFilterCount> sums = FilterSums(x, a, b, c, n);
  std::size_t best = kNone;
  for (std::size_t type = 1; type < kFilterCount; ++type) {
    if (sums[type] < sums[best]) best = type;
  }
  out[0] = static_cast<std::uint8_t>(best);
  ApplyFilterType(best, x, a, b, c, out + 1, n);
}

// The kFewestSymbols choice's working memory, kept for the whole picture: up to three filtered
// candidates of a row, the pair table and the channel counts.
constexpr std::size_t kPairSlots = std::size_t{1} << 12;
constexpr std::size_t kCountLogTable = 2048;  // c log2 c looked up below this, computed above
constexpr std::size_t kMostCandidates = 3;

struct SymbolScratch {
  std::uint8_t* candidates = nullptr;  // kMostCandidates x n bytes
  std::array<std::uint8_t, kPairSlots> pairs{};
  std::uint8_t stamp = 0;  // pairs[k] == stamp: slot k seen in the row being scored
  // Two sets of counts, even and odd pixels, so that runs of one value do not wait on one counter.
  std::array<std::array<std::uint32_t, 256>, 8> counts{};
};

// How many of the 2^12 slots the row's neighbouring byte pairs fall into, the earlier byte
// shifted four bits over the later one: few slots means few different short strings, which
// deflate turns into matches and short codes. The table is not cleared between rows; a stamp
// that changes every row marks the slots of this one.
inline std::size_t DistinctPairs(const std::uint8_t* __restrict row, std::size_t n,
                                 SymbolScratch& scratch) {
  if (++scratch.stamp == 0) {
    scratch.pairs.fill(0);
    scratch.stamp = 1;
  }
  const std::uint8_t stamp = scratch.stamp;
  std::uint8_t* __restrict pairs = scratch.pairs.data();
#pragma GCC unroll 8
  for (std::size_t i = 1; i < n; ++i) {
    pairs[((static_cast<std::size_t>(row[i - 1]) << 4) + row[i]) & (kPairSlots - 1)] = stamp;
  }
  std::uint32_t count = 0;
  for (std::size_t k = 0; k < kPairSlots; ++k) count += pairs[k] == stamp ? 1u : 0u;
  return count;
}

// c log2 c for c below kCountLogTable.
inline const std::array<double, kCountLogTable>& CountLogTable() {
  static const std::array<double, kCountLogTable> table = [] {
    std::array<double, kCountLogTable> values{};
    for (std::size_t c = 1; c < kCountLogTable; ++c) {
      values[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    }
    return values;
  }();
  return table;
}

// c log2 c, from the table where it reaches.
inline double CountLog(std::uint32_t count) {
  if (count < kCountLogTable) return CountLogTable()[count];
  return static_cast<double>(count) * std::log2(static_cast<double>(count));
}

// About the bits a Huffman code of its own spends on bytes[0, n), n at most kLiteralBlockBytes:
// c x log2(n / c) for each byte value of count c, but at least c (a Huffman code gives every
// symbol a whole bit or more), and kLiteralCodeBits for the code itself. (Four count tables, so
// that a run of one value does not wait on its own count.)
double LiteralBits(const std::uint8_t* bytes, std::size_t n) {
  std::array<std::array<std::uint32_t, 256>, 4> counts{};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][bytes[i]];
    ++counts[1][bytes[i + 1]];
    ++counts[2][bytes[i + 2]];
    ++counts[3][bytes[i + 3]];
  }
  for (; i < n; ++i) ++counts[0][bytes[i]];
  const double logTotal = std::log2(static_cast<double>(n));
  double bits = kLiteralCodeBits;
  for (std::size_t value = 0; value < 256; ++value) {
    const std::uint32_t count =
        counts[0][value] + counts[1][value] + counts[2][value] + counts[3][value];
    const double spent = static_cast<double>(count) * logTotal - CountLog(count);
    bits += std::max(spent, static_cast<double>(count));
  }
  return bits;
}

// The bits an order-0 coder per channel would spend on an RGBA row: for each of red, green, blue
// and alpha, m log2 m - sum of c log2 c over the counts c of its byte values (m pixels).
inline double ChannelBits(const std::uint8_t* __restrict row, std::size_t n,
                          SymbolScratch& scratch) {
  for (auto& channel : scratch.counts) channel.fill(0);
  auto& counts = scratch.counts;
  const std::size_t pixels = n / 4;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    ++counts[0][row[i]];
    ++counts[1][row[i + 1]];
    ++counts[2][row[i + 2]];
    ++counts[3][row[i + 3]];
    ++counts[4][row[i + 4]];
    ++counts[5][row[i + 5]];
    ++counts[6][row[i + 6]];
    ++counts[7][row[i + 7]];
  }
  for (; i + 4 <= n; i += 4) {
    for (std::size_t channel = 0; channel < 4; ++channel) ++counts[channel][row[i + channel]];
  }
  const double total = CountLog(static_cast<std::uint32_t>(
      std::min<std::size_t>(pixels, std::numeric_limits<std::uint32_t>::max())));
  // One sum a channel, in registers: four independent chains of additions. A row of fewer
  // pixels than the table has no count beyond it.
  double red = 0, green = 0, blue = 0, alpha = 0;
  if (pixels < kCountLogTable) {
    const std::array<double, kCountLogTable>& table = CountLogTable();
    for (std::size_t value = 0; value < 256; ++value) {
      red += table[counts[0][value] + counts[4][value]];
      green += table[counts[1][value] + counts[5][value]];
      blue += table[counts[2][value] + counts[6][value]];
      alpha += table[counts[3][value] + counts[7][value]];
    }
    return 4 * total - (red + green + blue + alpha);
  }
  for (std::size_t value = 0; value < 256; ++value) {
    red += CountLog(counts[0][value] + counts[4][value]);
    green += CountLog(counts[1][value] + counts[5][value]);
    blue += CountLog(counts[2][value] + counts[6][value]);
    alpha += CountLog(counts[3][value] + counts[7][value]);
  }
  return 4 * total - (red + green + blue + alpha);
}

// Filters the row in `rows.current` into out (type byte first) by kFewestSymbols. The five sums of
// magnitudes (as kSmallestSum) pick the candidates: for an RGB row the smallest and Up, scored by
// DistinctPairs (Up alone when it is the smallest); for an RGBA row the three smallest, scored by
// ChannelBits. The lowest score wins, ties to the lower type. Too large to be inlined into
// FilterPicture, so with its own AVX2 clone.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void FilterFewestSymbolsRow(const RowBuffers& rows, std::size_t bpp, std::size_t n,
                                   SymbolScratch& scratch, std::uint8_t* out) {
  const std::uint8_t* x = rows.current + bpp;
  const std::uint8_t* a = rows.current;
  const std::uint8_t* b = rows.previous + bpp;
  const std::uint8_t* c = rows.previous;
  const std::array<std::uint64_t, kFilterCount> sums = FilterSums(x, a, b, c, n);
  // The types by their sums, ties to the lower type (an insertion sort of five).
  std::array<std::size_t, kFilterCount> order = {kNone, kSub, kUp, kAverage, kPaeth};
  for (std::size_t i = 1; i < kFilterCount; ++i) {
    for (std::size_t j = i; j > 0 && sums[order[j]] < sums[order[j - 1]]; --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  std::array<bool, kFilterCount> candidate{};
  if (bpp == 4) {
    for (std::size_t k = 0; k < kMostCandidates; ++k) candidate[order[k]] = true;
  } else {
    candidate[order[0]] = true;
    candidate[kUp] = true;
  }
  if (std::count(candidate.begin(), candidate.end(), true) == 1) {  // an RGB row best by Up
    out[0] = kUp;
    ApplyFilterType(kUp, x, a, b, c, out + 1, n);
    return;
  }
  std::size_t best = kFilterCount;
  double bestScore = 0;
  std::uint8_t* bestRow = nullptr;
  std::uint8_t* slot = scratch.candidates;
  for (std::size_t type = 0; type < kFilterCount; ++type) {
    if (!candidate[type]) continue;
    ApplyFilterType(type, x, a, b, c, slot, n);
    const double score = bpp == 4 ? ChannelBits(slot, n, scratch)
                                  : static_cast<double>(DistinctPairs(slot, n, scratch));
    if (best == kFilterCount || score < bestScore) {
      best = type;
      bestScore = score;
      bestRow = slot;
    }
    slot += n;
  }
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, bestRow, n);
}

// Rows [first, end) of the view, as RGB (`opaque`) or RGBA bytes, filtered by `choice` into their
// places in `filtered`. A row's filter depends only on it and the row above, so bands of rows can
// be filtered apart, in any order. `rowMemory` holds two padded rows and, for kFewestSymbols, the
// three candidates (RowMemoryBytes). The loops are plain byte loops for the vectoriser; the AVX2
// clone, chosen once when the program starts on a processor that has it, runs them 32 bytes at a
// time.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void FilterRows(ConstPixelView view, bool opaque, PngFilterChoice choice, std::uint8_t* rowMemory,
                std::int32_t first, std::int32_t end, std::uint8_t* filtered) {
  const std::size_t bpp = opaque ? 3 : 4;
  const std::size_t n = bpp * static_cast<std::size_t>(view.width());
  const std::size_t padded = bpp + n;
  RowBuffers rows{rowMemory, rowMemory + padded};
  std::memset(rows.current, 0, bpp);
  std::memset(rows.previous, 0, padded);
  const auto convert = [&](std::int32_t row, std::uint8_t* into) {
    if (opaque) {
      RowToRgb(view.Row(row), view.width(), into + bpp);
    } else {
      RowToRgba(view.Row(row), view.width(), into + bpp);
    }
  };
  if (first > 0) convert(first - 1, rows.previous);
  SymbolScratch scratch;
  scratch.candidates = rowMemory + 2 * padded;
  for (std::int32_t row = first; row < end; ++row) {
    convert(row, rows.current);
    std::uint8_t* out = filtered + static_cast<std::size_t>(row) * (n + 1);
    if (choice == PngFilterChoice::kFewestSymbols) {
      FilterFewestSymbolsRow(rows, bpp, n, scratch, out);
    } else {
      FilterBestRow(rows, bpp, n, out);
    }
    std::swap(rows.current, rows.previous);  // both keep their zero padding
  }
}

// The bytes FilterRows's `rowMemory` needs for rows of n bytes (bpp a pixel).
std::size_t RowMemoryBytes(std::size_t bpp, std::size_t n, PngFilterChoice choice) {
  return 2 * (bpp + n) + (choice == PngFilterChoice::kFewestSymbols ? kMostCandidates * n : 0);
}

// ---- Metadata ------------------------------------------------------------------------------

// A keyword as PNG allows it: printable Latin-1 (32 .. 126, 161 .. 255), no leading or trailing
// space, no two spaces in a row, at most 79 bytes. Empty when nothing is left.
std::string FixKeyword(std::string_view keyword) {
  std::string fixed;
  for (const char ch : keyword) {
    const auto byte = static_cast<unsigned char>(ch);
    const bool printable = (byte >= 32 && byte <= 126) || byte >= 161;
    if (!printable) continue;
    if (byte == ' ' && (fixed.empty() || fixed.back() == ' ')) continue;
    if (fixed.size() == kLargestKeyword) break;
    fixed.push_back(ch);
  }
  while (!fixed.empty() && fixed.back() == ' ') fixed.pop_back();
  return fixed;
}

[[noreturn]] void ThrowMetadata(const std::string& what) {
  throw RuntimeError(ErrorNumber::kInvalidCall, "PNG metadata: " + what);
}

// ---- Deflate -------------------------------------------------------------------------------

// The two high bits of FLG: 0 fastest, 1 fast, 2 default, 3 slowest (informative only).
std::uint8_t ZlibFlags(int levelClass) {
  const unsigned flags = static_cast<unsigned>(levelClass) << 6;
  const unsigned check = 31 - (kZlibCmf * 256u + flags) % 31;
  return static_cast<std::uint8_t>(flags + check % 31);
}

int LibdeflateLevelClass(int level) {
  return level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
}

// zlib's strategy for a zlib deflater; nothing for the other engines.
std::optional<int> ZlibStrategy(PngDeflater deflater) {
  switch (deflater) {
    case PngDeflater::kZlib:
      return Z_FILTERED;
    case PngDeflater::kZlibRuns:
      return Z_RLE;
    case PngDeflater::kZlibLiterals:
      return Z_HUFFMAN_ONLY;
    case PngDeflater::kIsal:
    case PngDeflater::kLibdeflate:
      break;
  }
  return std::nullopt;
}

// The output room of one zlib slice of `bytes` filtered bytes: the deflate bound and a sync flush.
std::size_t ZlibSliceRoom(std::size_t bytes) {
  return libdeflate_deflate_compress_bound(nullptr, bytes) + kSyncFlushBytes;
}

std::size_t ZlibSliceCount(std::size_t n) {
  return std::max<std::size_t>(1, (n + kZlibSliceBytes - 1) / kZlibSliceBytes);
}

// What zlib's slices of n filtered bytes may take in all, each in its own room.
std::size_t ZlibSlicedBound(std::size_t n) {
  const std::size_t slices = ZlibSliceCount(n);
  return slices == 1 ? ZlibSliceRoom(n) : slices * ZlibSliceRoom(kZlibSliceBytes);
}

// The bytes before a slice that its deflate takes as its dictionary, by strategy.
std::size_t ZlibDictionaryBytes(int strategy, std::size_t before) {
  if (strategy == Z_HUFFMAN_ONLY) return 0;
  return std::min(before, strategy == Z_RLE ? std::size_t{1} : kZlibWindowBytes);
}

// One zlib deflate state, kept from picture to picture and made again only for another level or
// strategy. zlib keeps a pointer to the z_stream, so the object stays where it was made.
class ZlibStream {
 public:
  ZlibStream() = default;
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
  ~ZlibStream() {
    if (ready_) deflateEnd(&zlib_);
  }

  // Raw deflate of in[0, n) at `level` with `strategy` into out[0, capacity), the `dictionary`
  // bytes just before `in` taken as already seen; the stream ends when `last`, else it stops at
  // a byte boundary after a sync flush. Returns the bytes written; 0 when they do not fit or zlib
  // fails.
  std::size_t Deflate(int level, int strategy, const std::uint8_t* in, std::size_t n,
                      std::size_t dictionary, bool last, std::uint8_t* out, std::size_t capacity) {
    if (!Reset(level, strategy)) return 0;
    if (dictionary > 0 &&
        deflateSetDictionary(&zlib_, in - dictionary, static_cast<uInt>(dictionary)) != Z_OK) {
      return 0;
    }
    // zlib counts the bytes of one call in 32 bits: input and output go in pieces of 1 GiB.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t given = 0;
    std::size_t room = 0;
    zlib_.avail_in = 0;
    zlib_.avail_out = 0;
    for (;;) {
      if (zlib_.avail_in == 0 && given < n) {
        const std::size_t take = std::min(kPiece, n - given);
        zlib_.next_in = const_cast<std::uint8_t*>(in + given);
        zlib_.avail_in = static_cast<uInt>(take);
        given += take;
      }
      if (zlib_.avail_out == 0) {
        if (room == capacity) return 0;
        const std::size_t take = std::min(kPiece, capacity - room);
        zlib_.next_out = out + room;
        zlib_.avail_out = static_cast<uInt>(take);
        room += take;
      }
      const int result = deflate(&zlib_, given == n ? flush : Z_NO_FLUSH);
      if (result == Z_STREAM_END) return static_cast<std::size_t>(zlib_.total_out);
      if (result != Z_OK && result != Z_BUF_ERROR) return 0;
      // A sync flush is complete once zlib returns with output room left.
      if (!last && given == n && zlib_.avail_in == 0 && zlib_.avail_out > 0 && result == Z_OK) {
        return static_cast<std::size_t>(zlib_.total_out);
      }
    }
  }

 private:
  bool Reset(int level, int strategy) {
    level = std::clamp(level, 1, 9);
    if (ready_ && (level != level_ || strategy != strategy_)) {
      deflateEnd(&zlib_);
      ready_ = false;
    }
    if (ready_) return deflateReset(&zlib_) == Z_OK;
    zlib_ = z_stream{};
    if (deflateInit2(&zlib_, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return false;
    ready_ = true;
    level_ = level;
    strategy_ = strategy;
    return true;
  }

  z_stream zlib_{};
  bool ready_ = false;
  int level_ = 0;
  int strategy_ = 0;
};

}  // namespace

struct PngEncoder::State {
  std::array<libdeflate_compressor*, kLargestLibdeflateLevel + 1> compressors{};
  std::array<std::vector<std::uint8_t>, kLargestIsalLevel + 1> isalLevelBuffers;
  isal_zstream isal{};
  Scratch filtered;
  Scratch rows;
  Scratch stream;  // zlib header, deflate data, Adler-32
  Scratch retry;
  Scratch sample;                                  // ISA-L's output for the sample strips
  std::vector<std::unique_ptr<ZlibStream>> zlibs;  // one for each thread of the helpers
  std::vector<std::size_t> sliceSizes;
  std::vector<std::uint8_t> head;     // the signature and the chunks before the image data
  std::vector<std::uint8_t> framing;  // each IDAT chunk's length, type and CRC, then IEND
  PngHelpers helpers;

  ~State() {
    for (libdeflate_compressor* compressor : compressors) libdeflate_free_compressor(compressor);
  }

  libdeflate_compressor* Compressor(int level) {
    const auto index = static_cast<std::size_t>(level);
    if (compressors[index] == nullptr) {
      compressors[index] = libdeflate_alloc_compressor(level);
      if (compressors[index] == nullptr) {
        throw RuntimeError(ErrorNumber::kOutOfMemory, "PNG writer: libdeflate compressor");
      }
    }
    return compressors[index];
  }

  // Raw deflate of in[0, n) into out (capacity bytes) by ISA-L; 0 when it did not fit.
  std::size_t IsalDeflate(int level, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                          std::size_t capacity) {
    static constexpr std::array<std::uint32_t, kLargestIsalLevel + 1> kLevelBufferBytes = {
        ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
    const auto index = static_cast<std::size_t>(level);
    std::vector<std::uint8_t>& levelBuffer = isalLevelBuffers[index];
    levelBuffer.resize(kLevelBufferBytes[index]);
    isal_deflate_init(&isal);
    isal.level = static_cast<std::uint32_t>(level);
    isal.level_buf = levelBuffer.empty() ? nullptr : levelBuffer.data();
    isal.level_buf_size = static_cast<std::uint32_t>(levelBuffer.size());
    isal.end_of_stream = 1;
    isal.flush = NO_FLUSH;
    isal.gzip_flag = IGZIP_DEFLATE;
    isal.next_in = const_cast<std::uint8_t*>(in);
    isal.avail_in = static_cast<std::uint32_t>(n);
    isal.next_out = out;
    isal.avail_out = static_cast<std::uint32_t>(
        std::min<std::size_t>(capacity, std::numeric_limits<std::uint32_t>::max()));
    const int result = isal_deflate(&isal);
    ClearUpperVectorHalves();
    if (result != COMP_OK || isal.internal_state.state != ZSTATE_END || isal.avail_in != 0) {
      return 0;
    }
    return static_cast<std::size_t>(isal.next_out - out);
  }

  // Every row filtered into `into`: in bands of about a zlib slice on the helpers' threads,
  // each with rows memory of its own, when there are helpers and several bands.
  void FilterPicture(ConstPixelView view, bool opaque, PngFilterChoice choice,
                     std::size_t rowMemoryBytes, std::uint8_t* into) {
    const auto rowBytes = static_cast<std::size_t>(view.width()) * (opaque ? 3 : 4) + 1;
    const auto bandRows =
        static_cast<std::int32_t>(std::clamp<std::size_t>(kZlibSliceBytes / rowBytes, 1, 1 << 20));
    const auto bands = static_cast<std::size_t>((view.height() + bandRows - 1) / bandRows);
    const std::size_t threads = HelperThreads(bands);
    std::uint8_t* rowMemory = rows.Reserve(threads * rowMemoryBytes);
    if (threads == 1) {
      FilterRows(view, opaque, choice, rowMemory, 0, view.height(), into);
      return;
    }
    helpers.run(bands, threads, [&](std::size_t band, std::size_t thread) {
      const auto first = static_cast<std::int32_t>(band) * bandRows;
      FilterRows(view, opaque, choice, rowMemory + thread * rowMemoryBytes, first,
                 std::min(view.height(), first + bandRows), into);
    });
  }

  // How many threads `pieces` pieces of work may ask the helpers for (1: no helpers).
  std::size_t HelperThreads(std::size_t pieces) const {
    if (!helpers.run || pieces < 2) return 1;
    return std::clamp<std::size_t>(helpers.threads, 1, std::min(kMostDeflateThreads, pieces));
  }

  // zlib's deflate at `level` with `strategy`, raw (the header and the Adler-32 are written
  // around it), slice by slice, into out[0, capacity), capacity being at least
  // ZlibSlicedBound(n); 0 when a slice does not fit or zlib fails. Each slice is deflated into a
  // room of its own, on the helpers' threads when there are several, and the rooms are then
  // closed up.
  std::size_t ZlibDeflate(int level, int strategy, const std::uint8_t* in, std::size_t n,
                          std::uint8_t* out, std::size_t capacity) {
    const std::size_t slices = ZlibSliceCount(n);
    const std::size_t room = slices == 1 ? capacity : ZlibSliceRoom(kZlibSliceBytes);
    if (slices * room > capacity) return 0;
    const std::size_t threads = HelperThreads(slices);
    while (zlibs.size() < threads) zlibs.push_back(std::make_unique<ZlibStream>());
    sliceSizes.assign(slices, 0);
    const auto deflateSlice = [&](std::size_t slice, std::size_t thread) {
      const std::size_t start = slice * kZlibSliceBytes;
      const std::size_t bytes = std::min(kZlibSliceBytes, n - start);
      sliceSizes[slice] = zlibs[thread]->Deflate(level, strategy, in + start, bytes,
                                                 ZlibDictionaryBytes(strategy, start),
                                                 slice + 1 == slices, out + slice * room, room);
    };
    if (threads > 1) {
      helpers.run(slices, threads, deflateSlice);
    } else {
      for (std::size_t slice = 0; slice < slices; ++slice) deflateSlice(slice, 0);
    }
    std::size_t size = 0;
    for (std::size_t slice = 0; slice < slices; ++slice) {
      if (sliceSizes[slice] == 0) return 0;
      std::memmove(out + size, out + slice * room, sliceSizes[slice]);
      size += sliceSizes[slice];
    }
    return size;
  }

  // The zlib stream of filtered[0, n) in `stream` (or `retry`); returns where it starts and its
  // length.
  std::pair<const std::uint8_t*, std::size_t> Compress(const PngCompression& compression,
                                                       std::size_t n) {
    const std::uint8_t* in = filtered.data();
    PngCompression chosen = compression;
    if (n <= compression.smallUpTo) {
      chosen.deflater = PngDeflater::kZlib;
      chosen.level = compression.smallLevel;
      chosen.retryBelow = kLargestRetryShare;
      chosen.retryLevel = compression.smallLevel;
    } else if (compression.sampleBelow > 0) {
      const SampleShares shares = Sample(n);
      const double share = shares.packed;
      // How much more the sample's bytes would take as literals alone than ISA-L makes of them:
      // what matches are worth.
      const double matches = shares.literals / share;
      if (share < compression.sampleBelow) {
        chosen.deflater = compression.sampleDeflater;
        chosen.level = compression.sampleLevel;
        if (share < compression.flatBelow) {
          chosen.deflater = PngDeflater::kLibdeflate;
          chosen.level = compression.flatLevel;
          if (matches < compression.literalsBelow) {
            chosen.deflater = PngDeflater::kZlibLiterals;
          } else if (compression.mixedFrom > 0 && matches >= compression.mixedFrom &&
                     matches < compression.mixedTo) {
            chosen = Mixed(compression);
          }
        } else if (share < compression.zlibBelow) {
          chosen.deflater = PngDeflater::kZlib;
          chosen.level = compression.zlibLevel;
        }
      }
    }
    return Compress(chosen, in, n);
  }

  // Mixed content: zlib's run-only deflate, then libdeflate at `flatLevel` on the same bytes,
  // the smaller kept.
  static PngCompression Mixed(const PngCompression& compression) {
    PngCompression mixed = compression;
    mixed.deflater = PngDeflater::kZlibRuns;
    mixed.retryBelow = kLargestRetryShare;
    mixed.retryLevel = compression.flatLevel;
    return mixed;
  }

  // What a sample of filtered[0, n) comes to, as shares of its bytes: `packed` is what ISA-L
  // level 1 leaves of it, `literals` what literals alone under a code made afresh for every
  // kLiteralBlockBytes would take (LiteralBits; zlib's literal-only deflate makes a code that
  // often). The sample is kSampleStrips strips of kSampleStripBytes spread evenly, or the whole
  // when that is not much more.
  struct SampleShares {
    double packed = 1;
    double literals = 1;
  };
  SampleShares Sample(std::size_t n) {
    const std::uint8_t* in = filtered.data();
    const std::size_t strips = n > 2 * kSampleStrips * kSampleStripBytes ? kSampleStrips : 1;
    const std::size_t stripBytes = strips == 1 ? n : kSampleStripBytes;
    const std::size_t capacity = libdeflate_deflate_compress_bound(nullptr, stripBytes);
    std::uint8_t* out = sample.Reserve(capacity);
    std::size_t packed = 0;
    double literalBits = 0;
    for (std::size_t strip = 0; strip < strips; ++strip) {
      const std::size_t start = strips == 1 ? 0 : (n - stripBytes) / (strips - 1) * strip;
      const std::size_t size = IsalDeflate(1, in + start, stripBytes, out, capacity);
      packed += size == 0 ? stripBytes : size;
      for (std::size_t block = 0; block < stripBytes; block += kLiteralBlockBytes) {
        const std::size_t blockBytes = std::min(kLiteralBlockBytes, stripBytes - block);
        literalBits += LiteralBits(in + start + block, blockBytes);
      }
    }
    const auto sampled = static_cast<double>(strips * stripBytes);
    return {static_cast<double>(packed) / sampled, literalBits / 8 / sampled};
  }

  std::pair<const std::uint8_t*, std::size_t> Compress(const PngCompression& compression,
                                                       const std::uint8_t* in, std::size_t n) {
    const std::size_t bound = libdeflate_deflate_compress_bound(nullptr, n);
    const std::optional<int> strategy = ZlibStrategy(compression.deflater);
    const std::size_t room = strategy ? std::max(bound, ZlibSlicedBound(n)) : bound;
    std::uint8_t* out = stream.Reserve(kZlibHeaderBytes + room + kAdlerBytes);
    std::uint8_t* deflateOut = out + kZlibHeaderBytes;
    std::size_t size = 0;
    int levelClass = 0;
    if (strategy) {
      size = ZlibDeflate(compression.level, *strategy, in, n, deflateOut, room);
      levelClass = *strategy != Z_FILTERED || compression.level < 2 ? 0
                   : compression.level < 6                          ? 1
                                                                    : 2;
    }
    const bool useIsal = compression.deflater == PngDeflater::kIsal && n <= kLargestIsalInput;
    if (useIsal) {
      size = IsalDeflate(std::clamp(compression.level, 0, kLargestIsalLevel), in, n, deflateOut,
                         bound);
    }
    if (size == 0) {
      const int level = useIsal || compression.deflater != PngDeflater::kLibdeflate
                            ? kIsalFallbackLevel
                            : std::clamp(compression.level, 0, kLargestLibdeflateLevel);
      size = libdeflate_deflate_compress(Compressor(level), in, n, deflateOut, bound);
      levelClass = LibdeflateLevelClass(level);
      if (size == 0) {
        throw RuntimeError(ErrorNumber::kOutOfMemory, "PNG writer: deflate beyond its bound");
      }
    }
    if (compression.retryBelow > 0 &&
        static_cast<double>(size) <
            std::min(compression.retryBelow, kLargestRetryShare) * static_cast<double>(n)) {
      const int level = std::clamp(compression.retryLevel, 0, kLargestLibdeflateLevel);
      // One byte shorter than the first stream: libdeflate gives 0 unless it does better.
      std::uint8_t* second = retry.Reserve(kZlibHeaderBytes + size + kAdlerBytes);
      const std::size_t secondSize = libdeflate_deflate_compress(
          Compressor(level), in, n, second + kZlibHeaderBytes, size - 1);
      if (secondSize != 0) {
        out = second;
        size = secondSize;
        levelClass = LibdeflateLevelClass(level);
      }
    }
    out[0] = kZlibCmf;
    out[1] = ZlibFlags(levelClass);
    PutBig32(out + kZlibHeaderBytes + size, libdeflate_adler32(1, in, n));
    return {out, kZlibHeaderBytes + size + kAdlerBytes};
  }
};

std::optional<PngLevel> PngLevelFromName(std::string_view name) {
  for (const PngLevel level : {PngLevel::kFast, PngLevel::kDefault, PngLevel::kSmall}) {
    if (name == PngLevelName(level)) return level;
  }
  return std::nullopt;
}

std::string_view PngLevelName(PngLevel level) {
  switch (level) {
    case PngLevel::kFast:
      return "fast";
    case PngLevel::kDefault:
      return "default";
    case PngLevel::kSmall:
      return "small";
  }
  return "default";
}

PngCompression PngCompressionOf(PngLevel level) {
  switch (level) {
    case PngLevel::kFast:
      // Within 1.25 x on every class alone; libdeflate behind it for flat pictures only costs
      // time (screenshots 2.3 x slower for 0.9 x the size), and so do the kFewestSymbols filters
      // (at most 1.19 x a class instead of 1.21 x, for a quarter less speed).
      return {PngDeflater::kIsal, 1, 0, 0, 0, 0, 0, 0};
    case PngLevel::kDefault:
      // ISA-L 1 is under the library's size where little repeats (noisy photographs, samples
      // above 60 %: 0.96 to 0.97 x) and 1.01 to 1.19 x above it elsewhere. Between 30 and 60 %
      // lie decoded JPEGs and the noisier photographs: there the matches worth having are runs
      // (flat stretches of filtered bytes, which the kFewestSymbols filters make longer), and
      // zlib's run-only deflate, which looks for nothing else, is under the library on both
      // (0.94 to 0.95 x) at 7 to 15 x its speed; libdeflate needs level 9 to get under it on
      // the quality-90 JPEGs of bench/batch.sh, zlib's filtered strategy level 4 (4 x).
      // Below 30 % lie smooth alpha and screenshots. Screenshots need a real match search:
      // libdeflate 4 with the kFewestSymbols filters gives 0.954 x (level 2 as small on pure
      // screenshots, 1.05 x on mixed ones). Smooth alpha is noise under a gradient, where
      // libdeflate needs level 4 to get under the library (0.995 x; level 3 1.033 x): its sample
      // as literals alone takes 0.8 x what ISA-L makes of it (screenshots 6 x), and zlib's
      // literal-only deflate gives 0.91 x at 11 x the library's speed. Between those lies mixed
      // content (screenshots with photographs or decoded JPEGs in them, 1.2 to 1.3 x): neither
      // engine stays under the library on all of it (libdeflate 4 1.03 x where the photograph
      // came from a JPEG, even level 9 1.03 x; zlib's runs 0.96 x there, but 1.02 x beside
      // smooth colours, where libdeflate 4 gives 0.99 x), so both run and the smaller is kept.
      // A mix with more photograph in it samples above 30 %, where the runs did well (0.98 x).
      return {.deflater = PngDeflater::kIsal,
              .level = 1,
              .sampleBelow = 0.60,
              .sampleLevel = 1,
              .flatBelow = 0.30,
              .flatLevel = 4,
              .filters = PngFilterChoice::kFewestSymbols,
              .sampleDeflater = PngDeflater::kZlibRuns,
              .literalsBelow = 1.0,
              .mixedFrom = 1.15,
              .mixedTo = 3.0,
              .smallUpTo = kSmallPictureBytes,
              .smallLevel = 6};
    case PngLevel::kSmall:
      return {PngDeflater::kLibdeflate, 12, 0, 0, 0, 0, 0, 0};
  }
  return {};
}

std::uint64_t PngEncoderPeakBytes(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  const std::uint64_t rowBytes = 1 + 4 * static_cast<std::uint64_t>(width);
  const std::uint64_t filtered = rowBytes * static_cast<std::uint64_t>(height);
  const std::uint64_t deflated = std::max<std::uint64_t>(
      libdeflate_deflate_compress_bound(nullptr, filtered), ZlibSlicedBound(filtered));
  const std::uint64_t stream = kZlibHeaderBytes + deflated + kAdlerBytes;
  // The zlib states of the threads beside this one, one for each slice at most.
  const std::uint64_t helpers =
      std::min<std::uint64_t>(ZlibSliceCount(filtered), kMostDeflateThreads) * kZlibStateBytes;
  const std::uint64_t retry = filtered / 2;  // kLargestRetryShare
  const std::uint64_t file = stream + (stream / kIdatChunkBytes + 16) * kChunkOverhead;
  // The rows memory of each thread that filters a band (one band: one thread).
  const std::uint64_t rowThreads = filtered > kZlibSliceBytes ? kMostDeflateThreads : 1;
  const std::uint64_t rows = rowThreads * (2 * (rowBytes + 4) + kMostCandidates * rowBytes);
  const std::uint64_t sample = libdeflate_deflate_compress_bound(
      nullptr, std::min<std::uint64_t>(filtered, 2 * kSampleStrips * kSampleStripBytes));
  return filtered + stream + retry + sample + file + rows + kCompressorStateBytes + helpers;
}

PngEncoder::PngEncoder() : state_(std::make_unique<State>()) {}
PngEncoder::~PngEncoder() = default;

void PngEncoder::SetHelpers(PngHelpers helpers) {
  state_->helpers = std::move(helpers);
}

std::vector<std::uint8_t> PngEncoder::Encode(ConstPixelView view, const PngMetadata& metadata,
                                             PngLevel level) {
  return Encode(view, metadata, PngCompressionOf(level));
}

PngFile PngEncoder::EncodeInPieces(ConstPixelView view, const PngMetadata& metadata,
                                   PngLevel level) {
  return EncodeInPieces(view, metadata, PngCompressionOf(level));
}

PngFile PngEncoder::EncodeInPieces(ConstPixelView view, const PngMetadata& metadata,
                                   const PngCompression& compression) try {
  if (view.empty()) throw RuntimeError(ErrorNumber::kInvalidCall, "PNG writer: empty picture");
  if (metadata.gamma && *metadata.gamma == 0) ThrowMetadata("gamma 0");
  if (metadata.srgbIntent && *metadata.srgbIntent > kLargestSrgbIntent) {
    ThrowMetadata("sRGB intent " + std::to_string(*metadata.srgbIntent));
  }
  if (metadata.pixelsPerMetre && (metadata.pixelsPerMetre->first > kLargestChunk ||
                                  metadata.pixelsPerMetre->second > kLargestChunk)) {
    ThrowMetadata("pixels per metre above 2^31 - 1");
  }

  const bool opaque = AllOpaque(view);
  const std::size_t bpp = opaque ? 3 : 4;
  const auto width = static_cast<std::size_t>(view.width());
  const auto height = static_cast<std::size_t>(view.height());
  const std::size_t n = bpp * width;  // bytes of a row, the type byte not counted
  if (n + 1 > std::numeric_limits<std::size_t>::max() / height) {
    throw RuntimeError(ErrorNumber::kOutOfMemory, "PNG writer: picture beyond the address space");
  }
  const std::size_t filteredBytes = (n + 1) * height;

  // Filter every row into the whole filtered picture.
  State& state = *state_;
  std::uint8_t* filtered = state.filtered.Reserve(filteredBytes);
  state.FilterPicture(view, opaque, compression.filters,
                      RowMemoryBytes(bpp, n, compression.filters), filtered);
  const auto [zlib, zlibBytes] = state.Compress(compression, filteredBytes);

  // The chunks before the image data, chunk by chunk.
  std::vector<std::uint8_t>& file = state.head;
  file.clear();
  file.insert(file.end(), kSignature.begin(), kSignature.end());

  std::vector<std::uint8_t> data(13);
  PutBig32(data.data(), static_cast<std::uint32_t>(view.width()));
  PutBig32(data.data() + 4, static_cast<std::uint32_t>(view.height()));
  data[8] = kBitDepth;
  data[9] = opaque ? kColourTypeRgb : kColourTypeRgba;
  data[10] = data[11] = data[12] = 0;  // deflate, adaptive filters, not interlaced
  AppendChunk(file, "IHDR", data);

  if (metadata.chromaticities) {
    data.resize(32);
    for (std::size_t i = 0; i < 8; ++i)
      PutBig32(data.data() + 4 * i, (*metadata.chromaticities)[i]);
    AppendChunk(file, "cHRM", data);
  }
  if (metadata.gamma) {
    data.resize(4);
    PutBig32(data.data(), *metadata.gamma);
    AppendChunk(file, "gAMA", data);
  }
  if (!metadata.iccProfile.empty()) {
    std::string name = FixKeyword(metadata.iccName);
    if (name.empty()) name = "ICC profile";
    data.assign(name.begin(), name.end());
    data.push_back(0);  // end of the name
    data.push_back(0);  // compression method: zlib
    libdeflate_compressor* compressor = state.Compressor(kProfileLevel);
    const std::size_t start = data.size();
    data.resize(start + libdeflate_zlib_compress_bound(compressor, metadata.iccProfile.size()));
    const std::size_t size =
        libdeflate_zlib_compress(compressor, metadata.iccProfile.data(), metadata.iccProfile.size(),
                                 data.data() + start, data.size() - start);
    if (size == 0) throw RuntimeError(ErrorNumber::kOutOfMemory, "PNG writer: ICC profile");
    data.resize(start + size);
    AppendChunk(file, "iCCP", data);
  } else if (metadata.srgbIntent) {
    AppendChunk(file, "sRGB", &*metadata.srgbIntent, 1);
  }
  if (metadata.pixelsPerMetre) {
    data.resize(9);
    PutBig32(data.data(), metadata.pixelsPerMetre->first);
    PutBig32(data.data() + 4, metadata.pixelsPerMetre->second);
    data[8] = kUnitMetre;
    AppendChunk(file, "pHYs", data);
  }
  if (!metadata.exif.empty()) {
    static constexpr std::string_view kJpegExifPrefix{"Exif\0\0", 6};
    std::size_t skip = 0;
    if (metadata.exif.size() >= kJpegExifPrefix.size() &&
        std::equal(kJpegExifPrefix.begin(), kJpegExifPrefix.end(), metadata.exif.begin())) {
      skip = kJpegExifPrefix.size();
    }
    AppendChunk(file, "eXIf", metadata.exif.data() + skip, metadata.exif.size() - skip);
  }
  for (const auto& [keyword, text] : metadata.texts) {
    const std::string fixed = FixKeyword(keyword);
    if (fixed.empty()) continue;
    data.assign(fixed.begin(), fixed.end());
    data.push_back(0);
    // Texts come as UTF-8: plain ASCII is the same in tEXt's Latin-1, anything else goes into
    // iTXt (not compressed, no language tag, no translated keyword), which holds UTF-8.
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (!ascii) data.insert(data.end(), {0, 0, 0, 0});
    for (const char ch : text) {
      if (ch != '\0') data.push_back(static_cast<std::uint8_t>(ch));
    }
    AppendChunk(file, ascii ? "tEXt" : "iTXt", data);
  }

  // The image data stays where the deflate left it: only each IDAT chunk's length and type before
  // it and its CRC after it are made here, then IEND.
  const std::size_t idatChunks = (zlibBytes + kIdatChunkBytes - 1) / kIdatChunkBytes;
  std::vector<std::uint8_t>& framing = state.framing;
  framing.resize((idatChunks + 1) * kChunkOverhead);
  PngFile out;
  out.pieces.reserve(3 * idatChunks + 2);
  out.pieces.emplace_back(file.data(), file.size());
  std::uint8_t* frame = framing.data();
  const auto chunkStart = [&frame](const char(&type)[5], std::size_t size) {
    PutBig32(frame, static_cast<std::uint32_t>(size));
    std::memcpy(frame + 4, type, 4);
    return libdeflate_crc32(0, frame + 4, 4);
  };
  for (std::size_t offset = 0; offset < zlibBytes; offset += kIdatChunkBytes) {
    const std::size_t size = std::min(kIdatChunkBytes, zlibBytes - offset);
    const std::uint32_t crc = libdeflate_crc32(chunkStart("IDAT", size), zlib + offset, size);
    PutBig32(frame + 8, crc);
    out.pieces.emplace_back(frame, 8);
    out.pieces.emplace_back(zlib + offset, size);
    out.pieces.emplace_back(frame + 8, 4);
    frame += kChunkOverhead;
  }
  PutBig32(frame + 8, chunkStart("IEND", 0));
  out.pieces.emplace_back(frame, kChunkOverhead);
  return out;
} catch (const std::bad_alloc&) {
  throw RuntimeError(ErrorNumber::kOutOfMemory, "PNG writer");
}

std::vector<std::uint8_t> PngEncoder::Encode(ConstPixelView view, const PngMetadata& metadata,
                                             const PngCompression& compression) {
  return EncodeInPieces(view, metadata, compression).Bytes();
}

std::size_t PngFile::Size() const {
  std::size_t size = 0;
  for (const std::span<const std::uint8_t> piece : pieces) size += piece.size();
  return size;
}

std::vector<std::uint8_t> PngFile::Bytes() const try {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(Size());
  for (const std::span<const std::uint8_t> piece : pieces) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  return bytes;
} catch (const std::bad_alloc&) {
  throw RuntimeError(ErrorNumber::kOutOfMemory, "PNG writer");
}

}  // namespace imgbatch::png
