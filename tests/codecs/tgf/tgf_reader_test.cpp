// The TGF reader: header, runs, un-premultiplication, spills across rows, and the errors 6 and 9
// raised at the moment a decode meets them.
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "codecs/tgf/tgf.h"
#include "tgf_files.h"

namespace imgbatch::tgf::testing {
namespace {

using imgbatch::testing::Pixels;

constexpr Rgba kTransparentWhite{255, 255, 255, 0};

// The pixels of a decoded file, or the error number it stops with.
struct Decoded {
  int error = 0;
  int width = 0;
  int height = 0;
  std::vector<Rgba> pixels;
};

Decoded Decode(const Bytes& file) {
  Decoded decoded;
  decoded.error = ErrorNumberOf([&] {
    Bitmap bitmap = DecodeFile(FileImage(file));
    if (!bitmap) return;
    decoded.width = Width(bitmap.get());
    decoded.height = Height(bitmap.get());
    decoded.pixels = Pixels(bitmap.get());
  });
  return decoded;
}

// A 1 x 1 file holding one run of one pixel word.
Bytes OneWordFile(int level, std::uint16_t word) {
  return TgfFile(1, 1,
                 {static_cast<std::uint8_t>(level), 1, static_cast<std::uint8_t>(word),
                  static_cast<std::uint8_t>(word >> 8)});
}

// Level-0 words used as recognisable colours: red = 8 x the red field, and so on.
constexpr std::uint16_t kWordA = 0x8001;  // red 1
constexpr std::uint16_t kWordB = 0x8020;  // green 1
constexpr std::uint16_t kWordC = 0x8400;  // blue 1
constexpr std::uint16_t kWordD = 0x8003;  // red 3
constexpr Rgba kA{8, 0, 0, 248};
constexpr Rgba kB{0, 8, 0, 248};
constexpr Rgba kC{0, 0, 8, 248};
constexpr Rgba kD{24, 0, 0, 248};
constexpr std::uint8_t Lo(std::uint16_t word) {
  return word & 0xFF;
}
constexpr std::uint8_t Hi(std::uint16_t word) {
  return word >> 8;
}

const Bytes kWorkedExample{0x03, 0x00, 0x02, 0x00, 0x00, 0x01, 0x1F, 0x82, 0x0F, 0x01, 0x00, 0xC0,
                           0x1F, 0x01, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
const std::vector<Rgba> kWorkedExamplePixels{{248, 128, 0, 248},   {0, 0, 248, 128},
                                             kTransparentWhite,    {248, 248, 248, 248},
                                             {248, 248, 248, 248}, {248, 248, 248, 248}};

TEST(TgfReader, DecodesTheWorkedExampleTopRowFirst) {
  const Decoded decoded = Decode(kWorkedExample);
  ASSERT_EQ(decoded.error, 0);
  EXPECT_EQ(decoded.width, 3);
  EXPECT_EQ(decoded.height, 2);
  EXPECT_EQ(decoded.pixels, kWorkedExamplePixels);
}

TEST(TgfReader, IgnoresEverythingAfterTheLastRun) {
  Bytes file = kWorkedExample;
  file.insert(file.end(), 100, 0xFF);
  EXPECT_EQ(Decode(file).pixels, kWorkedExamplePixels);
  file = kWorkedExample;
  file.pop_back();  // without the trailing byte
  EXPECT_EQ(Decode(file).pixels, kWorkedExamplePixels);
}

TEST(TgfReader, LoadReadsTheFile) {
  imgbatch::testing::TempDir dir;
  imgbatch::testing::WriteBytes(dir / "example.tgf", kWorkedExample);
  Bitmap bitmap = LoadTGF((dir / "example.tgf").string());
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(Pixels(bitmap.get()), kWorkedExamplePixels);
}

struct OneWordCase {
  const char* name;
  int level;
  std::uint16_t word;
  int error;
  Rgba expected;
};

TEST(TgfReader, DecodesOneWord) {
  const OneWordCase cases[] = {
      {"level 0 white", 0, 0xFFFF, 0, {248, 248, 248, 248}},
      {"bit 15 clear reads like bit 15 set", 0, 0x7FFF, 0, {248, 248, 248, 248}},
      {"level 30 red 1", 30, 0x8001, 0, {248, 0, 0, 8}},
      {"level 30 red 2 is above 1", 30, 0x8002, 6, {}},
      {"level 30 green 2 is above 1", 30, 0x8040, 6, {}},
      {"level 30 blue 2 is above 1", 30, 0x8800, 6, {}},
      {"level 15 blue 16", 15, 0xC000, 0, {0, 0, 248, 128}},
      {"level 15 blue 17 rounds to 33", 15, 0xC400, 6, {}},
      {"level 1 red 19 rounds 19.63 up", 1, 0x8013, 0, {160, 0, 0, 240}},
      {"level 16 red 7 rounds 14.47 down", 16, 0x8007, 0, {112, 0, 0, 120}},
      {"level 29 red 1 is a tie, 15.5 goes to 16", 29, 0x8001, 0, {128, 0, 0, 16}},
      {"level 32 has no divisor", 32, 0x8000, 6, {}},
      {"level 255 has no divisor", 255, 0x8000, 6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = Decode(OneWordFile(c.level, c.word));
    EXPECT_EQ(decoded.error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(decoded.pixels, std::vector<Rgba>{c.expected});
    }
  }
}

TEST(TgfReader, UnpremultiplyTableIsTheRoundedDoubleQuotient) {
  for (int d = 1; d <= 31; ++d) {
    for (int field = 0; field <= 31; ++field) {
      EXPECT_EQ(kUnpremultiplied[d][field], std::nearbyint(field * 31.0 / d))
          << "d " << d << ", field " << field;
    }
  }
}

// Every field 0..31 - level in every channel position decodes by the rounding rule, and the
// first field above that bound is error 6 in each position.
TEST(TgfReader, EveryFieldAtEveryLevel) {
  for (int level = 0; level <= 30; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const int d = 31 - level;
    Bytes stream{static_cast<std::uint8_t>(level), static_cast<std::uint8_t>(d + 1)};
    std::vector<Rgba> expected;
    const auto channel = [d](int field) {
      return static_cast<std::uint8_t>(8 * std::nearbyint(field * 31.0 / d));
    };
    for (int red = 0; red <= d; ++red) {
      const int green = d - red;
      const int blue = red / 2;
      const auto word = static_cast<std::uint16_t>(0x8000 | blue << 10 | green << 5 | red);
      stream.push_back(Lo(word));
      stream.push_back(Hi(word));
      expected.push_back(
          Rgba{channel(red), channel(green), channel(blue), static_cast<std::uint8_t>(8 * d)});
    }
    const Decoded decoded = Decode(TgfFile(static_cast<std::uint16_t>(d + 1), 1, stream));
    ASSERT_EQ(decoded.error, 0);
    EXPECT_EQ(decoded.pixels, expected);
    if (d == 31) continue;  // at level 0 every 5-bit field is allowed
    for (int shift : {0, 5, 10}) {
      const auto word = static_cast<std::uint16_t>((d + 1) << shift);
      EXPECT_EQ(Decode(OneWordFile(level, word)).error, 6) << "field shift " << shift;
    }
  }
}

TEST(TgfReader, LevelThirtyOneRunsReadNoWords) {
  EXPECT_EQ(Decode(TgfFile(5, 1, {0x1F, 0x05})).pixels, std::vector<Rgba>(5, kTransparentWhite));
  std::vector<Rgba> expected(5, kTransparentWhite);
  expected.push_back(kA);
  EXPECT_EQ(Decode(TgfFile(6, 1, {0x1F, 0x05, 0x00, 0x01, Lo(kWordA), Hi(kWordA)})).pixels,
            expected);
}

TEST(TgfReader, CountZeroRunsCoverNothingAtAnyLevel) {
  for (int level : {0, 15, 30, 31, 32, 200, 255}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const Decoded decoded =
        Decode(TgfFile(1, 1, {static_cast<std::uint8_t>(level), 0x00, 0x00, 0x01, 0xFF, 0xFF}));
    EXPECT_EQ(decoded.error, 0);
    EXPECT_EQ(decoded.pixels, (std::vector<Rgba>{Rgba{248, 248, 248, 248}}));
  }
}

TEST(TgfReader, ARowOf600InRunsOf255_255_90) {
  Bytes stream;
  std::vector<Rgba> expected;
  int x = 0;
  for (int count : {255, 255, 90}) {
    stream.push_back(0);
    stream.push_back(static_cast<std::uint8_t>(count));
    for (int i = 0; i < count; ++i, ++x) {
      const int red = x % 32;
      const int blue = (x / 32) % 32;
      const auto word = static_cast<std::uint16_t>(0x8000 | blue << 10 | red);
      stream.push_back(Lo(word));
      stream.push_back(Hi(word));
      expected.push_back(
          Rgba{static_cast<std::uint8_t>(8 * red), 0, static_cast<std::uint8_t>(8 * blue), 248});
    }
  }
  EXPECT_EQ(Decode(TgfFile(600, 1, stream)).pixels, expected);
}

struct SpillCase {
  const char* name;
  std::uint16_t width;
  std::uint16_t height;
  Bytes stream;
  std::vector<Rgba> expected;
};

// A run that passes the row end writes on into the next row, which still starts at its own
// first pixel with the stream's next run.
TEST(TgfReader, RunsSpillIntoTheFollowingRows) {
  constexpr auto a = Lo(kWordA), A = Hi(kWordA), b = Lo(kWordB), B = Hi(kWordB);
  constexpr auto c = Lo(kWordC), C = Hi(kWordC), d = Lo(kWordD), D = Hi(kWordD);
  const Rgba cCleared{0, 0, 8, 0};
  const Rgba bCleared{0, 8, 0, 0};
  const SpillCase cases[] = {
      {"level-31 run over a spilled pixel keeps its colour",
       2,
       2,
       {0, 3, a, A, b, B, c, C, /* row 1 */ 31, 1, 0, 1, d, D},
       {kA, kB, cCleared, kD}},
      {"level-31 run over a fresh pixel gives transparent white",
       2,
       2,
       {0, 3, a, A, b, B, c, C, /* row 1 */ 31, 2},
       {kA, kB, cCleared, kTransparentWhite}},
      {"a coloured run overwrites the spill",
       2,
       2,
       {0, 3, a, A, b, B, c, C, /* row 1 */ 0, 1, d, D, 31, 1},
       {kA, kB, kD, kTransparentWhite}},
      {"a spill over two rows, then each row starts again",
       1,
       3,
       {0, 3, a, A, b, B, c, C, /* row 1 */ 31, 1, /* row 2 */ 0, 1, d, D},
       {kA, bCleared, kD}},
      {"a level-31 run spills and a coloured run follows",
       2,
       2,
       {0, 1, a, A, 31, 2, /* row 1 */ 0, 2, c, C, d, D},
       {kA, kTransparentWhite, kC, kD}},
      {"the next row's runs start at its first pixel, not after the spill",
       3,
       2,
       {0, 1, a, A, 0, 4, b, B, b, B, c, C, c, C, /* row 1 */ 0, 1, d, D, 31, 2},
       {kA, kB, kB, kD, {0, 0, 8, 0}, kTransparentWhite}},
  };
  for (const auto& spill : cases) {
    SCOPED_TRACE(spill.name);
    const Decoded decoded = Decode(TgfFile(spill.width, spill.height, spill.stream));
    EXPECT_EQ(decoded.error, 0);
    EXPECT_EQ(decoded.pixels, spill.expected);
  }
}

TEST(TgfReader, TheExtraZeroCanCompleteTheLastWord) {
  // Level 0, one pixel, word 0x??FF whose high byte is the 0 that follows the file.
  EXPECT_EQ(Decode(TgfFile(1, 1, {0x00, 0x01, 0xFF})).pixels,
            (std::vector<Rgba>{Rgba{248, 56, 0, 248}}));
}

struct HeaderCase {
  const char* name;
  Bytes file;
};

TEST(TgfReader, AHeaderWithoutPixelsIsNoPicture) {
  const HeaderCase cases[] = {
      {"width 0", {0x00, 0x00, 0x05, 0x00}},
      {"height 0", {0x05, 0x00, 0x00, 0x00}},
      {"both 0", {0x00, 0x00, 0x00, 0x00, 0x00}},
      {"width 0, 3 bytes", {0x00, 0x00, 0x05}},
      {"height 0, its high byte the extra 0", {0x05, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap bitmap;
    EXPECT_EQ(ErrorNumberOf([&] { bitmap = DecodeFile(FileImage(c.file)); }), 0);
    EXPECT_FALSE(bitmap);
  }
}

struct ErrorCase {
  const char* name;
  Bytes file;
  int error;
};

TEST(TgfReader, StopsAtTheFirstError) {
  const ErrorCase cases[] = {
      {"empty file", {}, 9},
      {"one byte", {0x01}, 9},
      {"two bytes", {0x01, 0x00}, 9},
      {"two bytes, the negative width comes first", {0x00, 0x80}, 6},
      {"three bytes: a height of 1, then no run", {0x01, 0x00, 0x01}, 9},
      {"width high byte 0x80", {0x00, 0x80, 0x01, 0x00}, 6},
      {"height high byte 0xFF", {0x01, 0x00, 0x00, 0xFF}, 6},
      {"width 0 does not hide a negative height", {0x00, 0x00, 0x00, 0x80}, 6},
      {"no run", {0x01, 0x00, 0x01, 0x00}, 9},
      {"count byte missing: count 0 from the extra byte, then nothing",
       {0x01, 0x00, 0x01, 0x00, 0x00},
       9},
      {"word missing", TgfFile(1, 1, {0x00, 0x01}), 9},
      {"second word missing", TgfFile(2, 1, {0x00, 0x02, 0xFF, 0xFF}), 9},
      {"a coloured run passes the last pixel", TgfFile(1, 1, {0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}),
       9},
      {"a level-31 run passes the last pixel", TgfFile(2, 1, {0x1F, 0x03}), 9},
      {"a field too large past the last pixel: the word is read first",
       TgfFile(1, 1, {0x1E, 0x02, 0x01, 0x80, 0x02, 0x80}), 6},
      {"a field too large, then the words run out", TgfFile(1, 1, {0x1E, 0x02, 0x02, 0x80}), 6},
      {"level 32 without its word", TgfFile(1, 1, {0x20, 0x01}), 9},
      {"level 32 with a word", TgfFile(1, 1, {0x20, 0x01, 0x00, 0x80}), 6},
      {"level 255 past the last pixel", TgfFile(1, 1, {0xFF, 0x02, 0x00, 0x80, 0x00, 0x80}), 6},
      {"an error in row 0 beats a missing row 1", TgfFile(1, 2, {0x1E, 0x01, 0x02, 0x80}), 6},
      {"row 1 missing", TgfFile(1, 2, {0x00, 0x01, 0xFF, 0xFF}), 9},
      {"a spill that passes the last pixel", TgfFile(2, 2, {0x1F, 0x05}), 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.file).error, c.error);
  }
}

TEST(TgfReader, AcceptsTheWidestPicture) {
  Bytes stream;
  for (int i = 0; i < 128; ++i) stream.insert(stream.end(), {0x1F, 0xFF});
  stream.insert(stream.end(), {0x1F, 0x7F});  // 128 x 255 + 127 = 32767
  const Decoded decoded = Decode(TgfFile(0x7FFF, 1, stream));
  ASSERT_EQ(decoded.error, 0);
  EXPECT_EQ(decoded.width, 32767);
  EXPECT_EQ(decoded.pixels, std::vector<Rgba>(32767, kTransparentWhite));
}

#if defined(__SANITIZE_ADDRESS__)
#define IMGBATCH_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IMGBATCH_UNDER_ASAN 1
#endif
#endif

// Caps the process's address space a little above what it uses now, so that allocating a
// picture of gigabytes fails instead of succeeding lazily; restores the old limit on exit.
class AddressSpaceCap {
 public:
  AddressSpaceCap() {
    getrlimit(RLIMIT_AS, &old_);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit capped = old_;
    capped.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                      (rlim_t{512} << 20);
    setrlimit(RLIMIT_AS, &capped);
  }
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &old_); }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  rlimit old_{};
};

// 32767 x 32767 pixels would take 4 GiB: the walk refuses the short stream before any of it is
// allocated, and a complete stream gets as far as the allocation, which fails with error 7.
TEST(TgfReader, AHugeHeaderCostsNothingUntilTheStreamCoversIt) {
  const ByteBuffer tiny = FileImage(TgfFile(0x7FFF, 0x7FFF, {0x1F, 0xFF, 0x1F}));
#ifdef IMGBATCH_UNDER_ASAN
  EXPECT_EQ(ErrorNumberOf([&] { DecodeFile(tiny); }), 9);
  GTEST_SKIP() << "the sanitizer's allocator aborts instead of failing: no error 7 to see";
#else
  Bytes complete = TgfFile(0x7FFF, 0x7FFF, {});
  for (int row = 0; row < 32767; ++row) {
    for (int i = 0; i < 128; ++i) complete.insert(complete.end(), {0x1F, 0xFF});
    complete.insert(complete.end(), {0x1F, 0x7F});
  }
  const ByteBuffer completeImage = FileImage(complete);
  AddressSpaceCap cap;
  EXPECT_EQ(ErrorNumberOf([&] { DecodeFile(tiny); }), 9);
  EXPECT_EQ(ErrorNumberOf([&] { DecodeFile(completeImage); }), 7);
#endif
}

// A small file with runs of several levels whose last run is coloured.
Bytes SweepFile() {
  return TgfFile(4, 3, {0x00, 0x02, 0x1F, 0x82, 0x21, 0x84,  // row 0: level 0 x 2,
                        0x1F, 0x01,                          //   level 31,
                        0x0F, 0x01, 0x00, 0xC0,              //   level 15
                        0x1F, 0x04,                          // row 1: level 31 x 4
                        0x1E, 0x01, 0x21, 0x84,              // row 2: level 30,
                        0x00, 0x03, 0xFF, 0xFF, 0x00, 0x80, 0xEF, 0xBD, 0x00});
}

// Every prefix of a file reads as the picture, or stops with error 9. The prefix without the
// trailing byte reads as the whole file; the one that also lacks the last word's high byte takes
// that byte from the extra 0.
TEST(TgfReader, EveryTruncationIsAPictureOrError9) {
  const Bytes file = SweepFile();
  const Decoded whole = Decode(file);
  ASSERT_EQ(whole.error, 0);
  Bytes highByteCleared = file;
  highByteCleared[file.size() - 2] = 0;
  const Decoded lastWordCut = Decode(highByteCleared);
  ASSERT_EQ(lastWordCut.error, 0);
  for (std::size_t length = 0; length <= file.size(); ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    const Decoded decoded = Decode(Bytes(file.begin(), file.begin() + length));
    if (length + 1 >= file.size()) {
      EXPECT_EQ(decoded.error, 0);
      EXPECT_EQ(decoded.pixels, whole.pixels);
    } else if (length + 2 == file.size()) {
      EXPECT_EQ(decoded.error, 0);
      EXPECT_EQ(decoded.pixels, lastWordCut.pixels);
    } else {
      EXPECT_EQ(decoded.error, 9);
    }
  }
}

// Damage anywhere gives a picture or error 6 or 9, never anything else.
TEST(TgfReader, EveryChangedByteIsAPictureOrAnError) {
  const Bytes file = SweepFile();
  for (std::size_t at = 0; at < file.size(); ++at) {
    for (int value : {0x00, 0x01, 0x02, 0x0F, 0x1E, 0x1F, 0x20, 0x7F, 0x80, 0xFE, 0xFF}) {
      Bytes damaged = file;
      damaged[at] = static_cast<std::uint8_t>(value);
      const Decoded decoded = Decode(damaged);
      EXPECT_TRUE(decoded.error == 0 || decoded.error == 6 || decoded.error == 9)
          << "byte " << at << " = " << value << ": error " << decoded.error;
      if (decoded.error == 0 && decoded.width > 0) {
        EXPECT_EQ(decoded.pixels.size(), static_cast<std::size_t>(decoded.width) * decoded.height);
      }
    }
  }
}

}  // namespace
}  // namespace imgbatch::tgf::testing
