// TGF: a run-length picture with 15-bit colour and a 5-bit transparency level per run.
//
// The file, byte by byte (all 16-bit values little-endian, low byte first; no signature, no
// version, no checksum: a file is TGF because its job line says so):
//
//   offset 0   width   2 bytes  0..32767 (16-bit signed: a high byte of 0x80 or more is refused)
//   offset 2   height  2 bytes  0..32767 (likewise)
//   offset 4   runs    row after row, top row first, each row left to right
//   last       0x00    one trailing byte after the last run; the reader never looks at it
//
// A run is a level byte, a count byte and, unless the level is 31, one pixel word per pixel:
//
//   +-------+-------+--------+--------+-----+
//   | level | count | word 0 | word 1 | ... |   2 bytes, plus 2 x count when level < 31
//   +-------+-------+--------+--------+-----+
//
//   level  0 (opaque) .. 31 (fully transparent); a level-31 run stores no colour at all
//   count  0..255 pixels; a run of count 0 covers nothing and is harmless
//
// The writer starts a new run at every row start, at every change of level and after 255 pixels,
// and never writes a count of 0. The reader is more forgiving: it reads runs until they have
// covered the row, and a run that passes the row end simply goes on into the first pixels of the
// next row; that row still starts at its own first pixel with the next run of the stream, so its
// runs write over what spilled into it. There is no end-of-row marker and no run count.
//
// The pixel word (bit 15 is set by the writer and ignored by the reader):
//
//   bit  15  14 13 12 11 10   9 8 7 6 5   4 3 2 1 0
//        1   b  b  b  b  b    g g g g g   r r r r r
//
// Levels and premultiplication. Level L has the opacity (31 - L) / 31 and the alpha 8 x (31 - L)
// when read: level 0 reads as alpha 248, 15 as 128, 30 as 8, 31 as 0. Writing, a pixel of alpha a
// gets the level (255 - a) \ 8 (alpha 248..255 -> 0, 0..7 -> 31), unless the caller fixes one
// level for the whole picture. Each 8-bit channel is cut to 5 bits (c = channel >> 3) and stored
// premultiplied by the opacity, rounding down: c' = (c x (31 - L)) \ 31. So every field of a word
// at level L is at most d = 31 - L, and the reader refuses a larger one (error 6). The reader
// undoes the premultiplication with round-half-to-even(c' x 31 / d), computed once into a table,
// and scales by 8: a channel never reads back above 248, and a 5-bit 16 stored at level 16 (as 7)
// reads back as round(14.47) = 14, i.e. 112. (For a legal field the only exact tie is 15.5, at
// field = d / 2, which goes to 16.) A pixel that no coloured run reached reads as transparent
// white (255, 255, 255, alpha 0); a level-31 run over a pixel that a coloured run spilled into
// keeps that colour and sets only its alpha to 0.
//
// The reader sees the file followed by one 0 byte, so a count byte or the high byte of the last
// word may come from that 0. It refuses, with run-time error 6, a
// side above 32767, a field above 31 - L, and a run of level 32..255 that has pixels (with count
// 0 it is skipped); with error 9, a run or word that needs bytes past the file and its 0,
// and a run that goes past the last pixel of the picture. A side of 0 is no picture at all. The
// writer refuses (error 6) a level outside 0..31, a side above 32767, and a picture whose
// worst-case file, width x height x 4 + 5 bytes, would not fit a 32-bit signed size.
//
// Worked example, 3 x 2 pixels, 23 bytes:
//
//   03 00 02 00              width 3, height 2
//   00 01 1F 82              level 0, 1 pixel: 0x821F = blue 0, green 16, red 31
//                              -> (248, 128, 0), alpha 248
//   0F 01 00 C0              level 15, 1 pixel: 0xC000 = blue 16: 16 x 31 / 16 = 31
//                              -> (0, 0, 248), alpha 128
//   1F 01                    level 31, 1 pixel, no word -> (255, 255, 255), alpha 0
//   00 03 FF FF FF FF FF FF  row 1: level 0, 3 pixels of 0xFFFF -> (248, 248, 248), alpha 248
//   00                       the trailing byte
//
// The reader walks the whole run stream once before it allocates anything, raising the first
// error a decode would meet (same number, same order), so a short file that announces a huge
// picture costs nothing. Only then does it allocate the picture and decode straight into it.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codecs/own_format_vector.h"
#include "codecs/tgf/tgf_codec.h"
#include "errors/runtime_error.h"

namespace imgbatch::tgf {

// Pixel words go to and come from the buffer with memcpy, and 32-bit pixels are assembled with
// shifts by their bytes' places; both assume a little-endian machine.
static_assert(std::endian::native == std::endian::little, "TGF words are copied as they lie");

namespace {

constexpr std::int64_t kHeaderBytes = 4;
constexpr std::int64_t kWordBytes = 2;
constexpr std::int32_t kLongestRun = 255;  // a run's count is one byte
constexpr std::size_t kLevels = 32;        // levels 0..31
constexpr std::uint16_t kWordMarker = own_format::kWordMarker;
constexpr std::uint16_t kFieldMask = own_format::kFieldMask;
constexpr int kRedShift = own_format::kRedShift;
constexpr int kGreenShift = own_format::kGreenShift;
constexpr int kBlueShift = own_format::kBlueShift;
constexpr std::uint16_t kNoColour = 0xFFFF;  // unused row of the un-premultiply table

// The places of a pixel's bytes in the 32-bit value it loads as (bytes blue, green, red, alpha).
static_assert(offsetof(Pixel, blue) == 0 && offsetof(Pixel, green) == 1 &&
              offsetof(Pixel, red) == 2 && offsetof(Pixel, alpha) == 3);
constexpr int kPixelBlueShift = 0;
constexpr int kPixelGreenShift = 8;
constexpr int kPixelRedShift = 16;
constexpr int kPixelAlphaShift = 24;

// round-half-to-even(numerator / denominator) for non-negative integers. Equal to rounding the
// double quotient with std::nearbyint: a tie is exactly representable, and no other quotient of
// such small integers lies close enough to a tie for the double division to cross it.
constexpr std::uint16_t RoundHalfEven(int numerator, int denominator) {
  int quotient = numerator / denominator;
  const int twiceRemainder = 2 * (numerator % denominator);
  if (twiceRemainder > denominator || (twiceRemainder == denominator && quotient % 2 == 1)) {
    ++quotient;
  }
  return static_cast<std::uint16_t>(quotient);
}

constexpr UnpremultiplyTable MakeUnpremultiplyTable() {
  UnpremultiplyTable table{};
  table[0].fill(kNoColour);
  for (std::size_t d = 1; d < kLevels; ++d) {
    for (std::size_t field = 0; field < kLevels; ++field) {
      table[d][field] = RoundHalfEven(static_cast<int>(field) * 31, static_cast<int>(d));
    }
  }
  return table;
}

constexpr PremultiplyTable MakePremultiplyTable() {
  PremultiplyTable table{};
  for (std::size_t level = 0; level < kLevels; ++level) {
    for (std::size_t c = 0; c < kLevels; ++c) {
      table[level][c] = static_cast<std::uint8_t>(c * (kTransparentLevel - level) / 31);
    }
  }
  return table;
}

// The decoder's channel bytes: [d][field] = 8 x the un-premultiplied value for the fields that
// the walk lets through (field <= d); 0 for the others, which never reach it.
using ChannelTable = std::array<std::array<std::uint8_t, 32>, 32>;
constexpr ChannelTable MakeChannelTable(const UnpremultiplyTable& values) {
  ChannelTable table{};
  for (std::size_t d = 1; d < kLevels; ++d) {
    for (std::size_t field = 0; field <= d; ++field) {
      table[d][field] = static_cast<std::uint8_t>(8 * values[d][field]);
    }
  }
  return table;
}

constexpr UnpremultiplyTable kUnpremultiplyValues = MakeUnpremultiplyTable();
constexpr PremultiplyTable kPremultiplyValues = MakePremultiplyTable();
constexpr ChannelTable kChannelBytes = MakeChannelTable(kUnpremultiplyValues);

// Level 0 (d = 31) is the common opaque case and has loops of its own that rely on this.
static_assert([] {
  for (std::size_t c = 0; c < kLevels; ++c) {
    if (kUnpremultiplyValues[31][c] != c || kPremultiplyValues[0][c] != c) return false;
  }
  return true;
}());

constexpr std::uint8_t AlphaOfLevel(int level) {
  return static_cast<std::uint8_t>(8 * (kTransparentLevel - level));
}

constexpr std::uint32_t PackPixel(std::uint32_t red, std::uint32_t green, std::uint32_t blue,
                                  std::uint32_t alpha) {
  return red << kPixelRedShift | green << kPixelGreenShift | blue << kPixelBlueShift |
         alpha << kPixelAlphaShift;
}
constexpr std::uint32_t kTransparentWhite = PackPixel(255, 255, 255, 0);

inline std::uint32_t LoadPixel(const Pixel* pixel) {
  std::uint32_t value;
  std::memcpy(&value, pixel, sizeof value);
  return value;
}
inline void StorePixel(Pixel* pixel, std::uint32_t value) {
  std::memcpy(static_cast<void*>(pixel), &value, sizeof value);
}
inline std::uint16_t LoadWord(const std::uint8_t* at) {
  return own_format::LoadLittle16(at);
}
inline void StoreWord(std::uint8_t* at, std::uint16_t word) {
  own_format::StoreLittle16(at, word);
}

inline std::uint32_t Field(std::uint32_t word, int shift) {
  return (word >> shift) & kFieldMask;
}

// value moved up by `by` bits, or down when `by` is negative: one shift, as `by` is a constant.
constexpr std::uint32_t Shifted(std::uint32_t value, int by) {
  return by >= 0 ? value << by : value >> -by;
}
// How far a 5-bit field of the word moves to become the top 5 bits of its 8-bit channel in a
// pixel; the opposite way takes the top 5 bits of a channel to its field.
constexpr int kRedTo8 = kPixelRedShift + 3 - kRedShift;
constexpr int kGreenTo8 = kPixelGreenShift + 3 - kGreenShift;
constexpr int kBlueTo8 = kPixelBlueShift + 3 - kBlueShift;
constexpr std::uint32_t kTop5 = 0xF8;  // the bits of an 8-bit channel that a field keeps

// ---------------------------------------------------------------------------------------------
// Reading

[[noreturn]] void ThrowPastFileEnd(std::int64_t index, std::int64_t size, const char* what) {
  throw RuntimeError(ErrorNumber::kSubscriptOutOfRange,
                     std::string(what) + " at byte " + std::to_string(index) +
                         " lies past the file's end (bytes 0.." + std::to_string(size - 1) + ")");
}

[[noreturn]] void ThrowPastLastRow(std::int64_t record, std::int64_t records) {
  throw RuntimeError(ErrorNumber::kSubscriptOutOfRange,
                     "a run reaches pixel " + std::to_string(record) + " of a picture of " +
                         std::to_string(records) + " pixels");
}

std::string Hex(std::uint16_t word) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(word >> shift) & 0xF];
  return text;
}

[[noreturn]] void ThrowFieldTooLarge(std::uint16_t word, int level, std::int64_t at) {
  throw RuntimeError(ErrorNumber::kOverflow, "pixel word " + Hex(word) + " at byte " +
                                                 std::to_string(at) + " has a colour above " +
                                                 std::to_string(kTransparentLevel - level) +
                                                 ", the largest at level " + std::to_string(level));
}

[[noreturn]] void ThrowLevelTooLarge(int level, std::int64_t at) {
  throw RuntimeError(ErrorNumber::kOverflow, "a run of level " + std::to_string(level) +
                                                 " (above 31) at byte " + std::to_string(at));
}

// One side from the header: low byte, then high byte; a high byte of 0x80 or more would be a
// negative 16-bit value.
std::int32_t ReadSide(std::span<const std::uint8_t> file, std::size_t at, const char* name) {
  return own_format::ReadSide(file, at, [name](std::int32_t value) {
    throw RuntimeError(ErrorNumber::kOverflow, std::string("the ") + name + " " +
                                                   std::to_string(value) + " is above " +
                                                   std::to_string(kLargestSide));
  });
}

// The file image the run stream is read from: the file's n bytes and the 0 at index n. Runs are
// read in place, except near the end: every read that reaches index n starts within the last
// kTailBytes of the file (a run is at most 2 + 2 x 255 bytes), so those bytes are read from a copy
// that carries the 0. A read starting before them ends before the file's last byte.
class RunStream {
 public:
  explicit RunStream(std::span<const std::uint8_t> file)
      : file_(file.data()), size_(own_format::ImageSize(file)) {
    const std::size_t split = file.size() > kTailBytes ? file.size() - kTailBytes : 0;
    split_ = static_cast<std::int64_t>(split);
    if (file.size() > split) std::memcpy(tail_.data(), file.data() + split, file.size() - split);
  }
  // The bytes of the image from index p on (p < size()), readable up to index size() - 1.
  const std::uint8_t* At(std::int64_t p) const {
    return p < split_ ? file_ + p : tail_.data() + (p - split_);
  }
  // n + 1: the file and its 0.
  std::int64_t size() const { return size_; }

 private:
  static constexpr std::size_t kTailBytes = 1024;
  const std::uint8_t* file_;
  std::int64_t size_;
  std::int64_t split_ = 0;
  std::array<std::uint8_t, kTailBytes + 1> tail_{};
};

// True when a field of the word is above d, the largest that level 31 - d can store: its
// un-premultiplied value would be 32 or more.
inline bool HasFieldAbove(std::uint16_t word, int d) {
  const std::uint32_t largest =
      std::max({Field(word, kRedShift), Field(word, kGreenShift), Field(word, kBlueShift)});
  return largest > static_cast<std::uint32_t>(d);
}

// The largest field of `count` words: one pass the compiler turns into vector code. Kept out of
// line so that the short-run path of FirstWordAbove stays small enough to inline into the walk.
[[gnu::noinline]] std::uint16_t LargestField(const std::uint8_t* words, std::int64_t count) {
  std::uint16_t largest = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint16_t word = LoadWord(words + kWordBytes * i);
    const std::uint16_t red = word & kFieldMask;
    const std::uint16_t green = (word >> kGreenShift) & kFieldMask;
    const std::uint16_t blue = (word >> kBlueShift) & kFieldMask;
    largest = std::max(largest, std::max(red, std::max(green, blue)));
  }
  return largest;
}

// Index of the first of `count` words with a field above d; count when there is none.
inline std::int64_t FirstWordAbove(const std::uint8_t* words, std::int64_t count, int d) {
  constexpr std::int64_t kShortRun = 16;  // below this, a plain loop beats the vector setup
  if (count >= kShortRun && LargestField(words, count) <= d) return count;
  std::int64_t i = 0;
  while (i < count && !HasFieldAbove(LoadWord(words + kWordBytes * i), d)) ++i;
  return i;
}

// Raises the first error of a coloured run (level 0..30, count >= 1, words from byte p, first
// pixel `first`) that lacks some of its words or passes the last pixel: such a run always
// raises one. Per pixel the decode reads the word (error 9 past the file image), then converts
// its fields (error 6 for one above 31 - level), and only then stores the pixel (error 9 past
// the last pixel of the picture).
[[noreturn]] void ThrowForIncompleteRun(const std::uint8_t* words, std::int64_t size,
                                        std::int64_t p, int level, std::int64_t count,
                                        std::int64_t first, std::int64_t records) {
  const int d = kTransparentLevel - level;
  const std::int64_t readable = std::min(count, (size - p) / kWordBytes);
  const std::int64_t inPicture = std::min(count, records - first);
  const std::int64_t clean = std::min(readable, inPicture);
  const std::int64_t bad = FirstWordAbove(words, clean, d);
  if (bad < clean) {
    ThrowFieldTooLarge(LoadWord(words + kWordBytes * bad), level, p + kWordBytes * bad);
  }
  const std::int64_t at = p + kWordBytes * clean;
  if (clean == readable) ThrowPastFileEnd(at + (at < size ? 1 : 0), size, "a pixel word");
  const std::uint16_t word = LoadWord(words + kWordBytes * clean);
  if (HasFieldAbove(word, d)) ThrowFieldTooLarge(word, level, at);
  ThrowPastLastRow(first + clean, records);
}

// The walk reads two bytes of each run and jumps over its words, so that with long runs each run
// would wait for memory (a file just read from the page cache is in no processor cache): asking
// for the bytes some runs ahead keeps the walk at the speed of the stream. A prefetch never
// faults, so the address may lie past the file.
inline void PrefetchRunsAhead(const std::uint8_t* run) {
  constexpr std::uintptr_t kAhead = 4096;
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(run) + kAhead));
}

// Walks the run stream exactly as DecodeRuns will, storing nothing, and raises the first error
// that the decode would raise, so that nothing is allocated for a file that cannot be read.
// A pixel of a level-31 run reads nothing and is only stored (error 9 past the last pixel); a
// run above level 31 fails at its first pixel, once its word is read, since its level has no
// alpha (error 6).
void CheckRunStream(const RunStream& stream, std::int32_t width, std::int32_t height) {
  const std::int64_t size = stream.size();
  const std::int64_t records = std::int64_t{width} * height;
  std::int64_t p = kHeaderBytes;
  for (std::int64_t y = 0; y < height; ++y) {
    const std::int64_t rowStart = y * width;
    std::int64_t x = 0;
    while (x < width) {
      if (p + 1 >= size) {
        ThrowPastFileEnd(p < size ? p + 1 : p, size,
                         p < size ? "the count byte of a run" : "the level byte of a run");
      }
      const std::uint8_t* run = stream.At(p);
      PrefetchRunsAhead(run);
      const int level = run[0];
      const std::int64_t count = run[1];
      const std::uint8_t* words = run + 2;
      const std::int64_t runAt = p;
      p += 2;
      const std::int64_t first = rowStart + x;  // the record index of the run's first pixel
      if (level < kTransparentLevel) {
        if (count == 1 && p + kWordBytes <= size && first < records) {
          // One pixel, the usual run where alpha varies: a branch of its own, so that the next
          // run's position does not wait for this run's count to be loaded.
          const std::uint16_t word = LoadWord(words);
          if (HasFieldAbove(word, kTransparentLevel - level)) ThrowFieldTooLarge(word, level, p);
          p += kWordBytes;
          x += 1;
          continue;
        }
        const std::int64_t end = p + kWordBytes * count;
        if (end > size || first + count > records) {
          ThrowForIncompleteRun(words, size, p, level, count, first, records);
        }
        // Every field fits at level 0; elsewhere the first word with a field too large stops.
        if (level != 0) {
          const std::int64_t bad = FirstWordAbove(words, count, kTransparentLevel - level);
          if (bad < count) {
            ThrowFieldTooLarge(LoadWord(words + kWordBytes * bad), level, p + kWordBytes * bad);
          }
        }
        p = end;
      } else if (level == kTransparentLevel) {
        if (first + count > records) ThrowPastLastRow(records, records);
      } else if (count > 0) {
        if (p + 1 >= size) ThrowPastFileEnd(p < size ? p + 1 : p, size, "a pixel word");
        ThrowLevelTooLarge(level, runAt);
      }
      x += count;
    }
  }
}

#if IMGBATCH_OWN_FORMAT_AVX2
// Level 0, 16 pixels at a time (codecs/own_format_vector.h): each channel is its field times 8,
// alpha 248. The loops take count >= 16 and do them all.
__attribute__((target("avx2"))) inline void DecodeLevel0Block(const std::uint8_t* words,
                                                              Pixel* pixels) {
  const __m256i alpha = _mm256_set1_epi16(static_cast<short>(AlphaOfLevel(0) << 8));
  const own_format::FieldPairs fields =
      own_format::FieldPairsOfWords(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words)));
  own_format::StorePixels(_mm256_slli_epi16(fields.blueGreen, 3),
                          _mm256_or_si256(_mm256_slli_epi16(fields.red, 3), alpha), pixels);
}

__attribute__((target("avx2"))) void DecodeLevel0Avx2(const std::uint8_t* words, std::int64_t count,
                                                      Pixel* pixels) {
  std::int64_t i = 0;
  for (; i + 16 <= count; i += 16) DecodeLevel0Block(words + kWordBytes * i, pixels + i);
  // The last few pixels as the run's last 16: those done twice get the same bytes.
  if (i < count) DecodeLevel0Block(words + kWordBytes * (count - 16), pixels + count - 16);
}

// The words of 16 pixels as level 0: each field is the top 5 bits of its channel. Returns the
// AND of the pixels.
__attribute__((target("avx2"))) inline __m256i PutLevel0Block(const Pixel* pixels,
                                                              std::uint8_t* out) {
  const auto* in = reinterpret_cast<const __m256i*>(pixels);
  const __m256i a = _mm256_loadu_si256(in);
  const __m256i b = _mm256_loadu_si256(in + 1);
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(out),
      own_format::WordsOfLevels(own_format::LevelBytes(a), own_format::LevelBytes(b)));
  return _mm256_and_si256(a, b);
}

__attribute__((target("avx2"))) std::uint32_t PutLevel0Avx2(const Pixel* pixels, std::int64_t count,
                                                            std::uint8_t* out) {
  __m256i together = _mm256_set1_epi32(-1);
  std::int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    together = _mm256_and_si256(together, PutLevel0Block(pixels + i, out + kWordBytes * i));
  }
  // The last few pixels as the run's last 16: those done twice get the same words.
  if (i < count) {
    together = _mm256_and_si256(
        together, PutLevel0Block(pixels + count - 16, out + kWordBytes * (count - 16)));
  }
  __m128i half =
      _mm_and_si128(_mm256_castsi256_si128(together), _mm256_extracti128_si256(together, 1));
  half = _mm_and_si128(half, _mm_shuffle_epi32(half, 0x4E));
  half = _mm_and_si128(half, _mm_shuffle_epi32(half, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(half));
}
#endif

// Decodes `count` pixel words of level `level` (0..30) into `count` consecutive pixels.
void DecodeColours(const std::uint8_t* words, std::int64_t count, int level, Pixel* pixels) {
  const std::uint32_t alpha = AlphaOfLevel(level);
  if (level == 0) {
    // At level 0 the table is the identity: each channel is its field times 8, so the fields
    // move straight to the top of their bytes.
#if IMGBATCH_OWN_FORMAT_AVX2
    if (count >= 16 && own_format::HasAvx2()) {
      DecodeLevel0Avx2(words, count, pixels);
      return;
    }
#endif
    for (std::int64_t i = 0; i < count; ++i) {
      const std::uint32_t word = LoadWord(words + kWordBytes * i);
      StorePixel(pixels + i, Shifted(word & (kFieldMask << kRedShift), kRedTo8) |
                                 Shifted(word & (kFieldMask << kGreenShift), kGreenTo8) |
                                 Shifted(word & (kFieldMask << kBlueShift), kBlueTo8) |
                                 alpha << kPixelAlphaShift);
    }
    return;
  }
  const std::uint8_t* channel =
      kChannelBytes[static_cast<std::size_t>(kTransparentLevel - level)].data();
  if (count == 1) {  // the usual run where alpha varies from pixel to pixel
    const std::uint32_t word = LoadWord(words);
    StorePixel(pixels, PackPixel(channel[Field(word, kRedShift)], channel[Field(word, kGreenShift)],
                                 channel[Field(word, kBlueShift)], alpha));
    return;
  }
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint32_t word = LoadWord(words + kWordBytes * i);
    StorePixel(pixels + i,
               PackPixel(channel[Field(word, kRedShift)], channel[Field(word, kGreenShift)],
                         channel[Field(word, kBlueShift)], alpha));
  }
}

// The pixels of one run that lie in one row. `kept` of them (the leading ones) were written by
// an earlier run: a level-31 run clears only their alpha, so a colour that spilled there stays.
void DecodeSegment(const std::uint8_t* words, std::int64_t count, int level, std::int64_t kept,
                   Pixel* pixels) {
  if (level != kTransparentLevel) {
    DecodeColours(words, count, level, pixels);
    return;
  }
  for (std::int64_t i = 0; i < kept; ++i) pixels[i].alpha = 0;
  for (std::int64_t i = kept; i < count; ++i) StorePixel(pixels + i, kTransparentWhite);
}

// Decodes a stream that CheckRunStream accepted into the picture, file row r into its row r.
// Every pixel of the picture is written by some run (each row's runs cover the row), so the
// picture needs no clearing first. Runs write the pixels from the first on without gaps, so the
// pixels written so far are exactly the first `written` ones.
void DecodeRuns(const RunStream& stream, PixelView into) {
  const std::int32_t width = into.width();
  const std::int32_t height = into.height();
  std::int64_t p = kHeaderBytes;
  std::int64_t written = 0;
  for (std::int32_t y = 0; y < height; ++y) {
    Pixel* row = into.Row(y);
    std::int64_t x = 0;
    while (x < width) {
      const std::uint8_t* run = stream.At(p);
      const int level = run[0];
      const std::int64_t count = run[1];
      p += 2;
      if (count == 0) continue;  // also the only count a level above 31 can have here
      const std::uint8_t* words = run + 2;
      const std::int64_t first = std::int64_t{y} * width + x;
      if (count == 1 && level != kTransparentLevel) {
        // One coloured pixel (x < width, so it stays in the row): a branch of its own, as in
        // the walk, so that the next run's position does not wait for this count.
        DecodeColours(words, 1, level, row + x);
        written = std::max(written, first + 1);
        p += kWordBytes;
        x += 1;
        continue;
      }
      if (x + count <= width) {
        DecodeSegment(words, count, level, std::clamp(written - first, std::int64_t{0}, count),
                      row + x);
      } else {
        // The run goes on into the following rows.
        std::int64_t record = first;
        std::int64_t left = count;
        const std::uint8_t* segmentWords = words;
        while (left > 0) {
          const auto fileRow = static_cast<std::int32_t>(record / width);
          const std::int64_t column = record % width;
          const std::int64_t length = std::min(left, width - column);
          DecodeSegment(segmentWords, length, level,
                        std::clamp(written - record, std::int64_t{0}, length),
                        into.Row(fileRow) + column);
          record += length;
          left -= length;
          segmentWords += kWordBytes * length;
        }
      }
      written = std::max(written, first + count);
      if (level != kTransparentLevel) p += kWordBytes * count;
      x += count;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

// The word of one pixel at `level` (0..30), from its 8-bit channels.
inline std::uint16_t PremultipliedWord(std::uint32_t pixel, const std::uint8_t* premultiply) {
  const std::uint32_t red = premultiply[(pixel >> (kPixelRedShift + 3)) & kFieldMask];
  const std::uint32_t green = premultiply[(pixel >> (kPixelGreenShift + 3)) & kFieldMask];
  const std::uint32_t blue = premultiply[(pixel >> (kPixelBlueShift + 3)) & kFieldMask];
  return static_cast<std::uint16_t>(kWordMarker | blue << kBlueShift | green << kGreenShift |
                                    red << kRedShift);
}

// The words of `count` pixels at level 0, which stores the 5-bit channels unchanged: the top 5
// bits of each channel move to their field (bit 15 added last, so that every step stays within
// 15 bits). `all` gets the AND of the pixels, from which a caller can tell their levels.
void PutLevel0(const Pixel* pixels, std::int64_t count, std::uint8_t* out, std::uint32_t& all) {
#if IMGBATCH_OWN_FORMAT_AVX2
  if (count >= 16 && own_format::HasAvx2()) {
    all = PutLevel0Avx2(pixels, count, out);
    return;
  }
#endif
  all = ~std::uint32_t{0};
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint32_t pixel = LoadPixel(pixels + i);
    all &= pixel;
    const std::uint32_t word = Shifted(pixel & (kTop5 << kPixelRedShift), -kRedTo8) |
                               Shifted(pixel & (kTop5 << kPixelGreenShift), -kGreenTo8) |
                               Shifted(pixel & (kTop5 << kPixelBlueShift), -kBlueTo8);
    StoreWord(out + kWordBytes * i, static_cast<std::uint16_t>(word) | kWordMarker);
  }
}

// The words of `count` pixels at `level` (0..30); returns the position after them.
std::uint8_t* PutColours(const Pixel* pixels, std::int64_t count, int level, std::uint8_t* out) {
  if (level == 0) {
    std::uint32_t all;
    PutLevel0(pixels, count, out, all);
  } else {
    const std::uint8_t* premultiply = kPremultiplyValues[static_cast<std::size_t>(level)].data();
    for (std::int64_t i = 0; i < count; ++i) {
      StoreWord(out + kWordBytes * i, PremultipliedWord(LoadPixel(pixels + i), premultiply));
    }
  }
  return out + kWordBytes * count;
}

// One run: level, count and (below level 31) the words; returns the position after it. The two
// header bytes are plain stores like the words: the worst-case size of the buffer bounds them all
// (checked stores made a picture whose alpha changes at every pixel 2.7 times slower to write).
inline std::uint8_t* PutRun(const Pixel* pixels, std::int64_t count, int level, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(level);
  out[1] = static_cast<std::uint8_t>(count);
  out += 2;
  if (level == kTransparentLevel) return out;
  if (count == 1) {  // the usual run where alpha varies from pixel to pixel
    StoreWord(out, PremultipliedWord(LoadPixel(pixels),
                                     kPremultiplyValues[static_cast<std::size_t>(level)].data()));
    return out + kWordBytes;
  }
  return PutColours(pixels, count, level, out);
}

// The level of each pixel of a row from its alpha: (255 - alpha) \ 8.
void LevelsFromAlpha(const Pixel* pixels, std::int32_t width, std::uint8_t* levels) {
  for (std::int32_t x = 0; x < width; ++x) {
    const std::uint32_t alpha = (LoadPixel(pixels + x) >> kPixelAlphaShift) & 0xFF;
    levels[x] = static_cast<std::uint8_t>((255 - alpha) >> 3);
  }
}

// The level that every pixel of the row has (the picture is opaque more often than not), or -1
// when their levels differ: the alphas share their top 5 bits exactly when the AND and the OR of
// all pixels agree in those bits.
int CommonLevel(const Pixel* pixels, std::int32_t width) {
  std::uint32_t all = ~std::uint32_t{0};
  std::uint32_t any = 0;
  for (std::int32_t x = 0; x < width; ++x) {
    const std::uint32_t pixel = LoadPixel(pixels + x);
    all &= pixel;
    any |= pixel;
  }
  constexpr std::uint32_t kLevelBits = kTop5 << kPixelAlphaShift;
  if (((all ^ any) & kLevelBits) != 0) return -1;
  return static_cast<int>((255 - ((all >> kPixelAlphaShift) & 0xFF)) >> 3);
}

// How many of the first `limit` levels (limit >= 1) equal the first one, eight at a time.
std::int64_t RunLength(const std::uint8_t* levels, std::int64_t limit) {
  constexpr std::uint64_t kEveryByte = 0x0101010101010101;
  // A run of one (alpha varying from pixel to pixel) is found by a branch, not by the count
  // computed below, so that the next run can start before this one's count is known.
  if (limit == 1 || levels[1] != levels[0]) return 1;
  const std::uint64_t pattern = levels[0] * kEveryByte;
  std::int64_t n = 1;
  while (n + 8 <= limit) {
    std::uint64_t chunk;
    std::memcpy(&chunk, levels + n, sizeof chunk);
    const std::uint64_t differ = chunk ^ pattern;
    if (differ != 0) return n + std::countr_zero(differ) / 8;
    n += 8;
  }
  while (n < limit && levels[n] == levels[0]) ++n;
  return n;
}

// A row whose pixels carry their own levels: maximal stretches of one level, cut every 255.
std::uint8_t* PutRowByLevels(const Pixel* pixels, const std::uint8_t* levels, std::int32_t width,
                             std::uint8_t* out) {
  std::int64_t x = 0;
  while (x < width) {
    const std::int64_t count =
        RunLength(levels + x, std::min<std::int64_t>(kLongestRun, width - x));
    out = PutRun(pixels + x, count, levels[x], out);
    x += count;
  }
  return out;
}

// A row at one level: runs of 255 and the rest.
std::uint8_t* PutRowAtLevel(const Pixel* pixels, std::int32_t width, int level, std::uint8_t* out) {
  for (std::int64_t x = 0; x < width; x += kLongestRun) {
    out = PutRun(pixels + x, std::min<std::int64_t>(kLongestRun, width - x), level, out);
  }
  return out;
}

// The row as level-0 runs of 255 and the rest, in one pass, when every pixel has level 0 (alpha
// 248 .. 255: the opaque rows of most pictures); returns the position after it, or nullptr as
// soon as a run holds a pixel of another level (its bytes are then to be written over).
std::uint8_t* PutOpaqueRow(const Pixel* pixels, std::int32_t width, std::uint8_t* out) {
  constexpr std::uint32_t kLevel0Alpha = kTop5 << kPixelAlphaShift;
  for (std::int64_t x = 0; x < width; x += kLongestRun) {
    const std::int64_t count = std::min<std::int64_t>(kLongestRun, width - x);
    out[0] = 0;
    out[1] = static_cast<std::uint8_t>(count);
    std::uint32_t all;
    PutLevel0(pixels + x, count, out + 2, all);
    if ((all & kLevel0Alpha) != kLevel0Alpha) return nullptr;
    out += 2 + kWordBytes * count;
  }
  return out;
}

std::vector<std::uint8_t> RowOfLevels(std::int32_t width) {
  try {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(width));
  } catch (const std::bad_alloc&) {
    throw RuntimeError(ErrorNumber::kOutOfMemory, "the levels of a row");
  }
}

}  // namespace

const UnpremultiplyTable kUnpremultiplied = kUnpremultiplyValues;
const PremultiplyTable kPremultiplied = kPremultiplyValues;

std::optional<PictureSize> ReadTgfHeader(std::span<const std::uint8_t> file) {
  const std::int32_t width = ReadSide(file, own_format::kWidthOffset, "width");
  const std::int32_t height = ReadSide(file, own_format::kHeightOffset, "height");
  if (width == 0 || height == 0) return std::nullopt;
  CheckRunStream(RunStream(file), width, height);
  return PictureSize{width, height};
}

bool CheckTGF(const ByteBuffer& file) {
  return ReadTgfHeader(file.bytes()).has_value();
}

void DecodeTGF(std::span<const std::uint8_t> file, PixelView into) {
  const std::int32_t width = ReadSide(file, own_format::kWidthOffset, "width");
  const std::int32_t height = ReadSide(file, own_format::kHeightOffset, "height");
  if ((width == 0 || height == 0) && into.empty()) return;
  if (width != into.width() || height != into.height() || into.empty()) {
    throw RuntimeError(ErrorNumber::kInvalidCall, "the picture does not have the file's size");
  }
  // The walk of ReadTgfHeader, which the caller made, is not repeated: it costs a fifth of a
  // decode.
  DecodeRuns(RunStream(file), into);
}

ByteBuffer EncodeTGF(ConstPixelView picture, TgfLevel level) {
  const std::int32_t width = picture.width();
  const std::int32_t height = picture.height();
  if (width <= 0 || height <= 0) return {};
  if (!level.fromAlpha() && (level.level() < 0 || level.level() > kTransparentLevel)) {
    throw RuntimeError(ErrorNumber::kOverflow,
                       "transparency level " + std::to_string(level.level()) + " is outside 0..31");
  }
  if (width > kLargestSide || height > kLargestSide) {
    throw RuntimeError(ErrorNumber::kOverflow,
                       "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                           " pixels has a side above " + std::to_string(kLargestSide));
  }
  // The worst case: the header, 4 bytes per pixel (a one-pixel run with its word) and the
  // trailing byte. Every run of n >= 1 pixels takes at most 4n bytes, so the writes below
  // never pass it and need no checks of their own.
  const std::int64_t worstCase = std::int64_t{width} * height * 4 + kHeaderBytes + 1;
  if (worstCase > kLargestFileBytes) {
    throw RuntimeError(ErrorNumber::kOverflow, "a picture of " + std::to_string(width) + " x " +
                                                   std::to_string(height) + " pixels may need " +
                                                   std::to_string(worstCase) + " bytes");
  }
  if (picture.empty()) return {};

  // Not zero-filled: every byte up to `out` is stored below, and the trailing 0 at the end.
  ByteBuffer buffer = ByteBuffer::ForOverwrite(static_cast<std::size_t>(worstCase));
  PutWord(buffer, static_cast<std::int32_t>(own_format::kWidthOffset), width);
  PutWord(buffer, static_cast<std::int32_t>(own_format::kHeightOffset), height);
  std::uint8_t* const start = buffer.data();
  std::uint8_t* out = start + kHeaderBytes;
  if (level.fromAlpha()) {
    std::vector<std::uint8_t> levels = RowOfLevels(width);
    for (std::int32_t y = 0; y < height; ++y) {
      const Pixel* pixels = picture.Row(y);
      if (std::uint8_t* end = PutOpaqueRow(pixels, width, out)) {
        out = end;
        continue;
      }
      const int rowLevel = CommonLevel(pixels, width);
      if (rowLevel >= 0) {
        out = PutRowAtLevel(pixels, width, rowLevel, out);
      } else {
        LevelsFromAlpha(pixels, width, levels.data());
        out = PutRowByLevels(pixels, levels.data(), width, out);
      }
    }
  } else {
    for (std::int32_t y = 0; y < height; ++y) {
      out = PutRowAtLevel(picture.Row(y), width, level.level(), out);
    }
  }
  *out = 0;  // the trailing byte
  buffer.Truncate(static_cast<std::size_t>(out - start) + 1);
  return buffer;
}

}  // namespace imgbatch::tgf
