// Tests of the B15 reader and writer: the dither at every position of its 4 x 4 block, the whole
// 5-to-8-bit expansion, header rules and refusals, row order, files on disk, and round trips of
// real pictures checked against a reference written here from the rules (not from the codec).
#include "codecs/b15/b15.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bytes/file_bytes.h"
#include "errors/runtime_error.h"
#include "platform/temporary_file.h"
#include "support/own_format_reference.h"
#include "support/test_support.h"

namespace imgbatch::b15 {
namespace {

namespace support = imgbatch::testing;
using support::Rgba;
using Bytes = std::vector<std::uint8_t>;

// ---- Reference, from the rules -----------------------------------------------------------

std::uint16_t ReferenceWord(Rgba pixel, int x, int y) {
  return reference::B15Word(pixel.red, pixel.green, pixel.blue, x, y);
}

// What pixel (x, y) of a picture reads back as after a save and a load.
Rgba ReferenceRoundTrip(Rgba pixel, int x, int y) {
  return Rgba{reference::ThroughB15(pixel.red, x, y), reference::ThroughB15(pixel.green, x, y),
              reference::ThroughB15(pixel.blue, x, y), 255};
}

// ---- Helpers -------------------------------------------------------------------------------

// The buffer that ReadFileBytes gives for a file of these bytes: exactly the bytes.
ByteBuffer FileImage(const Bytes& bytes) {
  ByteBuffer buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

// What LoadB15 does with the file's bytes: the header, a bitmap of its size, the decode.
Bitmap Decode(const ByteBuffer& file) {
  const std::optional<PictureSize> size = ReadB15Header(file.bytes());
  if (!size) return nullptr;
  Bitmap bitmap = AllocateBitmap32ForOverwrite(size->width, size->height);
  DecodeB15(file.bytes(), ViewOf(bitmap.get()));
  return bitmap;
}

ByteBuffer Encode(FIBITMAP* picture) {
  return EncodeB15(ViewOf(picture));
}

// SaveB15 into a temporary file beside `path`, committed over it.
void Save(FIBITMAP* picture, const std::string& path) {
  platform::TemporaryFile out = platform::TemporaryFile::Beside(path);
  SaveB15(ViewOf(picture), out);
  out.Commit();
}

Bytes BytesOf(const ByteBuffer& buffer) {
  return Bytes(buffer.bytes().begin(), buffer.bytes().end());
}

// Header bytes for a picture of the given size, flag and reserved words 0.
Bytes Header(int width, int height) {
  return {static_cast<std::uint8_t>(width & 0xFF),
          static_cast<std::uint8_t>(width >> 8),
          static_cast<std::uint8_t>(height & 0xFF),
          static_cast<std::uint8_t>(height >> 8),
          0,
          0,
          0,
          0};
}

Bytes Concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Pixel word number `index` of a B15 file image.
std::uint16_t WordAt(const ByteBuffer& file, int index) {
  return static_cast<std::uint16_t>(file.At(8 + 2 * index) | file.At(9 + 2 * index) << 8);
}

// A picture whose channels differ from each other and from pixel to pixel.
Bitmap VariedPicture(int width, int height) {
  std::vector<Rgba> pixels;
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      pixels.push_back(Rgba{static_cast<std::uint8_t>(x * 37 + row * 11),
                            static_cast<std::uint8_t>(255 - x * 13 - row * 29),
                            static_cast<std::uint8_t>((x ^ row) * 23 + 5),
                            static_cast<std::uint8_t>(x * 50)});
    }
  }
  return support::MakeBitmap(width, height, pixels);
}

// Saves `picture` and loads it back, and checks every pixel against the reference.
void ExpectRoundTripFollowsRules(FIBITMAP* picture) {
  const Bitmap decoded = Decode(FileImage(BytesOf(Encode(picture))));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(Width(decoded.get()), Width(picture));
  ASSERT_EQ(Height(decoded.get()), Height(picture));
  int wrong = 0;
  for (int row = 0; row < Height(picture); ++row) {
    for (int x = 0; x < Width(picture); ++x) {
      const Rgba want = ReferenceRoundTrip(support::PixelAt(picture, x, row), x, row);
      const Rgba got = support::PixelAt(decoded.get(), x, row);
      if (got != want && ++wrong <= 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << row << "): got " << got << ", want " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// ---- Dither ----------------------------------------------------------------------------------

struct DitherCase {
  const char* name;
  Rgba colour;
  std::array<std::array<std::uint16_t, 4>, 4> words;  // [y mod 4][x mod 4], y from the top
};

constexpr DitherCase kDitherCases[] = {
    {"Black",
     {0, 0, 0},
     {{{0x8000, 0x8000, 0x8000, 0x8000},
       {0x8000, 0x8000, 0x8000, 0x8000},
       {0x8000, 0x8000, 0x8000, 0x8000},
       {0x8000, 0x8000, 0x8000, 0x8000}}}},
    {"White",
     {255, 255, 255},
     {{{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}}}},
    {"PureRed",
     {255, 0, 0},
     {{{0x801F, 0x801F, 0x801F, 0x801F},
       {0x801F, 0x801F, 0x801F, 0x801F},
       {0x801F, 0x801F, 0x801F, 0x801F},
       {0x801F, 0x801F, 0x801F, 0x801F}}}},
    {"PureGreen",
     {0, 255, 0},
     {{{0x83E0, 0x83E0, 0x83E0, 0x83E0},
       {0x83E0, 0x83E0, 0x83E0, 0x83E0},
       {0x83E0, 0x83E0, 0x83E0, 0x83E0},
       {0x83E0, 0x83E0, 0x83E0, 0x83E0}}}},
    {"PureBlue",
     {0, 0, 255},
     {{{0xFC00, 0xFC00, 0xFC00, 0xFC00},
       {0xFC00, 0xFC00, 0xFC00, 0xFC00},
       {0xFC00, 0xFC00, 0xFC00, 0xFC00},
       {0xFC00, 0xFC00, 0xFC00, 0xFC00}}}},
    // 128 + t stays below 136 everywhere: level 16 in every position.
    {"Grey128",
     {128, 128, 128},
     {{{0xC210, 0xC210, 0xC210, 0xC210},
       {0xC210, 0xC210, 0xC210, 0xC210},
       {0xC210, 0xC210, 0xC210, 0xC210},
       {0xC210, 0xC210, 0xC210, 0xC210}}}},
    // 100 = 8 * 12 + 4: level 13 where t >= 4, 12 elsewhere.
    {"Grey100",
     {100, 100, 100},
     {{{0xB18C, 0xB5AD, 0xB18C, 0xB5AD},
       {0xB5AD, 0xB18C, 0xB5AD, 0xB18C},
       {0xB18C, 0xB5AD, 0xB18C, 0xB5AD},
       {0xB5AD, 0xB18C, 0xB5AD, 0xB18C}}}},
    // 7: level 0 only where t = 0, at (0, 0) and (2, 2).
    {"Grey7",
     {7, 7, 7},
     {{{0x8000, 0x8421, 0x8421, 0x8421},
       {0x8421, 0x8421, 0x8421, 0x8421},
       {0x8421, 0x8421, 0x8000, 0x8421},
       {0x8421, 0x8421, 0x8421, 0x8421}}}},
    // 247 = 8 * 30 + 7: level 30 only where t = 0, the cap keeps 255 + 7 at 31.
    {"Grey247",
     {247, 247, 247},
     {{{0xFBDE, 0xFFFF, 0xFFFF, 0xFFFF},
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
       {0xFFFF, 0xFFFF, 0xFBDE, 0xFFFF},
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}}}},
    // The three greys at once, one per channel: a swapped channel shows up here.
    {"Red100Green7Blue247",
     {100, 7, 247},
     {{{0xF80C, 0xFC2D, 0xFC2C, 0xFC2D},
       {0xFC2D, 0xFC2C, 0xFC2D, 0xFC2C},
       {0xFC2C, 0xFC2D, 0xF80C, 0xFC2D},
       {0xFC2D, 0xFC2C, 0xFC2D, 0xFC2C}}}},
};

class B15Dither : public ::testing::TestWithParam<DitherCase> {};

TEST_P(B15Dither, WordsRepeatEveryFourPixelsFromTheTopLeft) {
  const DitherCase& c = GetParam();
  const int size = 9;  // two whole blocks and one more column and row
  const Bitmap picture = support::SolidBitmap(size, size, c.colour);
  const ByteBuffer file = Encode(picture.get());
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      EXPECT_EQ(WordAt(file, y * size + x), c.words[y % 4][x % 4])
          << "at (" << x << ", " << y << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Colours, B15Dither, ::testing::ValuesIn(kDitherCases),
                         testing::CaseName());

TEST(B15DitherRule, EveryValueAtEveryPositionOfTheBlock) {
  // Column x holds value x / 4, so each value meets all four columns and all four rows of a block;
  // the three channels carry different values at the same place.
  const int width = 256 * 4;
  const int height = 4;
  std::vector<Rgba> pixels;
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const int value = x / 4;
      pixels.push_back(Rgba{static_cast<std::uint8_t>(value),
                            static_cast<std::uint8_t>(255 - value),
                            static_cast<std::uint8_t>(value * 7 + 3), 255});
    }
  }
  const Bitmap picture = support::MakeBitmap(width, height, pixels);
  const ByteBuffer file = Encode(picture.get());
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const Rgba& pixel = pixels[static_cast<std::size_t>(row * width + x)];
      ASSERT_EQ(WordAt(file, row * width + x), ReferenceWord(pixel, x, row))
          << "at (" << x << ", " << row << ") " << pixel;
    }
  }
}

// ---- Expansion ------------------------------------------------------------------------------

TEST(B15Expansion, AllThirtyTwoLevelsOfEveryChannel) {
  constexpr std::array<std::uint8_t, 32> kExpanded = {
      0,   11,  19,  27,  35,  43,  51,  59,  67,  75,  83,  91,  99,  107, 115, 123,
      131, 139, 147, 155, 163, 171, 179, 187, 195, 203, 211, 219, 227, 235, 243, 255};
  // Pixel c has red level c, green level c + 11 and blue level c + 22 (mod 32), bit 15 clear.
  Bytes bytes = Header(32, 1);
  for (int c = 0; c < 32; ++c) {
    const int word = c | ((c + 11) % 32) << 5 | ((c + 22) % 32) << 10;
    bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
  }
  const Bitmap decoded = Decode(FileImage(bytes));
  ASSERT_TRUE(decoded);
  for (int c = 0; c < 32; ++c) {
    EXPECT_EQ(support::PixelAt(decoded.get(), c, 0),
              (Rgba{kExpanded[c], kExpanded[(c + 11) % 32], kExpanded[(c + 22) % 32], 255}))
        << "level " << c;
  }
}

// ---- Reader: pictures -------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  Bytes file;
  int width;
  int height;
  std::vector<Rgba> pixels;  // top row first
};

const Rgba kWhite{255, 255, 255, 255};
const Rgba kBlack{0, 0, 0, 255};

std::vector<DecodeCase> DecodeCases() {
  const Bytes one = Header(1, 1);
  return {
      {"White", Concat(one, {0xFF, 0xFF}), 1, 1, {kWhite}},
      {"PureRed", Concat(one, {0x1F, 0x80}), 1, 1, {{255, 0, 0, 255}}},
      {"PureGreen", Concat(one, {0xE0, 0x83}), 1, 1, {{0, 255, 0, 255}}},
      {"PureBlue", Concat(one, {0x00, 0xFC}), 1, 1, {{0, 0, 255, 255}}},
      {"BlackWithBit15", Concat(one, {0x00, 0x80}), 1, 1, {kBlack}},
      {"BlackWithoutBit15", Concat(one, {0x00, 0x00}), 1, 1, {kBlack}},
      {"WhiteWithoutBit15", Concat(one, {0xFF, 0x7F}), 1, 1, {kWhite}},
      {"Level16Grey", Concat(one, {0x10, 0xC2}), 1, 1, {{131, 131, 131, 255}}},
      {"FlagAndReservedWordsIgnored",
       {1, 0, 1, 0, 0x34, 0x12, 0x34, 0x12, 0xFF, 0xFF},
       1,
       1,
       {kWhite}},
      {"BytesAfterTheLastWordIgnored",
       Concat(Concat(one, {0xFF, 0xFF}), Bytes(300, 0xAB)),
       1,
       1,
       {kWhite}},
      // The zero byte past the end stands in for the missing high byte: word 0x00FF.
      {"OnlyTheLastByteMissing", Concat(one, {0xFF}), 1, 1, {{255, 59, 0, 255}}},
      // A, B, C, D in file order: red, green, blue, white.
      {"TwoByTwoTopRowFirst",
       Concat(Header(2, 2), {0x1F, 0x80, 0xE0, 0x83, 0x00, 0xFC, 0xFF, 0xFF}),
       2,
       2,
       {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, kWhite}},
      {"ThreeByOneLeftToRight",
       Concat(Header(3, 1), {0x1F, 0x80, 0x00, 0x80, 0x00, 0xFC}),
       3,
       1,
       {{255, 0, 0, 255}, kBlack, {0, 0, 255, 255}}},
  };
}

class B15Reader : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(B15Reader, DecodesToOpaquePixels) {
  const DecodeCase& c = GetParam();
  const Bitmap decoded = Decode(FileImage(c.file));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(FreeImage_GetBPP(decoded.get()), 32u);
  ASSERT_EQ(Width(decoded.get()), c.width);
  ASSERT_EQ(Height(decoded.get()), c.height);
  EXPECT_EQ(support::Pixels(decoded.get()), c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Files, B15Reader, ::testing::ValuesIn(DecodeCases()), testing::CaseName());

TEST(B15ReaderRows, TheLastFileRowIsTheLibrarysBottomScanLine) {
  const Bitmap decoded =
      Decode(FileImage(Concat(Header(1, 2), {0x1F, 0x80, 0x00, 0xFC})));  // red above blue
  ASSERT_TRUE(decoded);
  EXPECT_EQ(ScanLine(decoded.get(), 0)[0].rgbBlue, 255);  // scan line 0 is the bottom row
  EXPECT_EQ(ScanLine(decoded.get(), 1)[0].rgbRed, 255);
}

TEST(B15ReaderSides, WidthBytes00_7FAreAccepted) {
  const Bitmap decoded = Decode(FileImage(Concat(Header(0x7F00, 1), Bytes(2 * 0x7F00, 0))));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Width(decoded.get()), 32512);
  EXPECT_EQ(support::PixelAt(decoded.get(), 32511, 0), kBlack);
}

// ---- Reader: no picture -----------------------------------------------------------------

struct EmptyCase {
  const char* name;
  Bytes file;
};

const EmptyCase kEmptyCases[] = {
    {"WidthThreeHeightZeroHeaderOnly", Header(3, 0)},
    {"WidthZeroHeightThreeHeaderOnly", Header(0, 3)},
    {"WidthThreeHeightZeroFourBytes", {3, 0, 0, 0}},
    {"WidthZeroThreeByteFile", {0, 0, 5}},  // the extra zero completes the height
    {"WidthBytes00_7FHeightZero", {0x00, 0x7F, 0, 0}},
};

class B15ReaderNoPicture : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(B15ReaderNoPicture, ZeroSideGivesNoBitmapAndReadsNoPixel) {
  EXPECT_FALSE(Decode(FileImage(GetParam().file)));
}

INSTANTIATE_TEST_SUITE_P(Files, B15ReaderNoPicture, ::testing::ValuesIn(kEmptyCases),
                         testing::CaseName());

// ---- Reader: refusals -------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  Bytes file;
  ErrorNumber error;
};

std::vector<RefusalCase> RefusalCases() {
  constexpr ErrorNumber k9 = ErrorNumber::kSubscriptOutOfRange;
  constexpr ErrorNumber k6 = ErrorNumber::kOverflow;
  return {
      {"EmptyFile", {}, k9},
      {"OneByteFile", {1}, k9},
      {"TwoByteFile", {1, 0}, k9},
      {"ThreeByteFileFailsAtTheFirstPixel", {1, 0, 1}, k9},
      {"HeaderOnly", Header(1, 1), k9},
      {"LastTwoBytesMissing", Concat(Header(2, 1), {0xFF, 0xFF}), k9},
      {"WidthAcceptedThenFileTooShort", Concat(Header(0x7F00, 1), Bytes(10, 0)), k9},
      {"HugeSizeInATinyFile", {0xFF, 0x7F, 0xFF, 0x7F, 0, 0}, k9},
      {"WidthBytes00_80", {0x00, 0x80, 1, 0, 0, 0, 0, 0, 0, 0}, k6},
      {"WidthBytesFF_FF", {0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0}, k6},
      {"WidthBytes40_9C", {0x40, 0x9C, 1, 0, 0, 0, 0, 0, 0, 0}, k6},  // 40000
      {"HeightBytes00_80", {1, 0, 0x00, 0x80, 0, 0, 0, 0, 0, 0}, k6},
      {"HeightOverflowEvenWithWidthZero", {0, 0, 0x00, 0x80}, k6},
      // The width is complete, and refused, before the height's bytes are looked at.
      {"WidthOverflowBeforeTheMissingHeight", {0x00, 0x80}, k6},
  };
}

class B15ReaderRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(B15ReaderRefuses, WithTheRunTimeError) {
  const RefusalCase& c = GetParam();
  EXPECT_EQ(testing::ErrorNumberOf([&] { Decode(FileImage(c.file)); }), c.error);
}

INSTANTIATE_TEST_SUITE_P(Files, B15ReaderRefuses, ::testing::ValuesIn(RefusalCases()),
                         testing::CaseName());

#if defined(__SANITIZE_ADDRESS__)
#define IMGBATCH_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IMGBATCH_ADDRESS_SANITIZER 1
#endif
#endif

#ifndef IMGBATCH_ADDRESS_SANITIZER
// Decodes a tiny file announcing 32767 x 32767 pixels (4 GiB) with the address space capped at
// 1 GiB, and exits with the number of the error raised. An attempt to allocate the picture would
// fail with error 7, so error 9 shows that the size was checked first.
[[noreturn]] void DecodeHugeSizeUnderAddressCap() {
  const rlimit cap{rlim_t{1} << 30, rlim_t{1} << 30};
  if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(100);
  const auto error = testing::ErrorNumberOf([] {
    Decode(FileImage({0xFF, 0x7F, 0xFF, 0x7F, 0, 0}));
  });
  std::_Exit(error ? static_cast<int>(*error) : 0);
}

TEST(B15ReaderRefusesDeathTest, HugeAnnouncedSizeBeforeAnyAllocation) {
  EXPECT_EXIT(DecodeHugeSizeUnderAddressCap(), ::testing::ExitedWithCode(9), "");
}
#endif  // the address sanitizer needs more address space than the cap leaves

// ---- Writer -------------------------------------------------------------------------------

TEST(B15Writer, WorkedExampleOfTheFormatDescription) {
  const Bitmap picture = support::SolidBitmap(2, 1, Rgba{200, 100, 50, 255});
  const ByteBuffer file = Encode(picture.get());
  EXPECT_EQ(BytesOf(file), (Bytes{2, 0, 1, 0, 0, 0, 0, 0, 0x99, 0x99, 0xB9, 0x9D}));
  const Bitmap decoded = Decode(FileImage(BytesOf(file)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(support::Pixels(decoded.get()),
            (std::vector<Rgba>{{203, 99, 51, 255}, {203, 107, 59, 255}}));
}

TEST(B15Writer, ThreeByTwoGivesTwentyBytesWithItsHeader) {
  const Bitmap picture = VariedPicture(3, 2);
  const Bytes file = BytesOf(Encode(picture.get()));
  ASSERT_EQ(file.size(), 20u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{3, 0, 2, 0, 0, 0, 0, 0}));
}

TEST(B15Writer, AlphaIsNotStored) {
  const Bitmap clear = support::SolidBitmap(1, 1, Rgba{10, 20, 30, 0});
  const Bitmap opaque = support::SolidBitmap(1, 1, Rgba{10, 20, 30, 255});
  EXPECT_EQ(BytesOf(Encode(clear.get())), BytesOf(Encode(opaque.get())));
}

TEST(B15Writer, TopRowFirstAndTheBitmapUnchanged) {
  const std::vector<Rgba> pixels = {{255, 0, 0, 255}, {0, 0, 255, 255}};  // red above blue
  const Bitmap picture = support::MakeBitmap(1, 2, pixels);
  const ByteBuffer file = Encode(picture.get());
  EXPECT_EQ(WordAt(file, 0), 0x801F);
  EXPECT_EQ(WordAt(file, 1), 0xFC00);
  EXPECT_EQ(support::Pixels(picture.get()), pixels);
}

TEST(B15Writer, NoPixelsGiveTheHeaderAlone) {
  EXPECT_EQ(BytesOf(EncodeB15(ConstPixelView())), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(B15Writer, LargestSideIsWrittenAsItIs) {
  const Bitmap picture = support::SolidBitmap(kLargestSide, 1, Rgba{0, 0, 0, 255});
  const ByteBuffer file = Encode(picture.get());
  EXPECT_EQ(file.size(), 8u + 2u * kLargestSide);
  EXPECT_EQ(Bytes(file.data(), file.data() + 4), (Bytes{0xFF, 0x7F, 1, 0}));
}

TEST(B15Writer, EncodesOnSeveralThreadsAtOnce) {
  // No state is shared between saves: each thread's file equals the one made alone.
  std::vector<Bitmap> pictures;
  std::vector<Bytes> alone;
  for (int i = 0; i < 4; ++i) {
    pictures.push_back(VariedPicture(61 + 17 * i, 23 + 5 * i));
    alone.push_back(BytesOf(Encode(pictures.back().get())));
  }
  std::vector<int> mismatches(pictures.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int repeat = 0; repeat < 200; ++repeat) {
        if (BytesOf(Encode(pictures[i].get())) != alone[i]) ++mismatches[i];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(pictures.size(), 0));
}

struct OversizeCase {
  const char* name;
  int width;
  int height;
};

const OversizeCase kOversizeCases[] = {
    {"Width40000", 40000, 1},
    {"Height40000", 1, 40000},
    {"Width32768", 32768, 1},
};

class B15WriterRefuses : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(B15WriterRefuses, SideAbove32767WithOverflowAndWritesNothing) {
  const OversizeCase& c = GetParam();
  const Bitmap picture = AllocateBitmap32(c.width, c.height);
  EXPECT_EQ(testing::ErrorNumberOf([&] { Encode(picture.get()); }), ErrorNumber::kOverflow);

  const support::TempDir dir;
  EXPECT_EQ(testing::ErrorNumberOf([&] { Save(picture.get(), (dir / "new.b15").string()); }),
            ErrorNumber::kOverflow);
  EXPECT_TRUE(dir.Names().empty());

  const Bytes before(100, 0x5A);
  support::WriteBytes(dir / "old.b15", before);
  EXPECT_EQ(testing::ErrorNumberOf([&] { Save(picture.get(), (dir / "old.b15").string()); }),
            ErrorNumber::kOverflow);
  EXPECT_EQ(support::ReadBytes(dir / "old.b15"), before);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"old.b15"});
}

INSTANTIATE_TEST_SUITE_P(Sizes, B15WriterRefuses, ::testing::ValuesIn(kOversizeCases),
                         testing::CaseName());

// ---- Files on disk ------------------------------------------------------------------------

TEST(B15Files, SaveOverA100ByteFileLeavesExactlyTheTenBytes) {
  const support::TempDir dir;
  const auto path = dir / "picture.b15";
  support::WriteBytes(path, Bytes(100, 0xEE));
  const Bitmap picture = support::SolidBitmap(1, 1, Rgba{255, 255, 255, 255});
  Save(picture.get(), path.string());
  EXPECT_EQ(support::ReadBytes(path), (Bytes{1, 0, 1, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"picture.b15"});
}

TEST(B15Files, SaveOfNoPictureWritesNothing) {
  const support::TempDir dir;
  const Bytes before(100, 0xEE);
  support::WriteBytes(dir / "old.b15", before);
  {
    platform::TemporaryFile out = platform::TemporaryFile::Beside((dir / "old.b15").string());
    SaveB15(ConstPixelView(), out);
    EXPECT_EQ(support::ReadBytes(out.path()), Bytes{});
  }  // not committed: the temporary file goes
  EXPECT_EQ(support::ReadBytes(dir / "old.b15"), before);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"old.b15"});
}

TEST(B15Files, SaveThenLoadFollowsTheRules) {
  const support::TempDir dir;
  const auto path = (dir / "picture.b15").string();
  const Bitmap picture = VariedPicture(13, 7);
  Save(picture.get(), path);
  const Bitmap loaded = LoadB15(path);
  ASSERT_TRUE(loaded);
  for (int row = 0; row < 7; ++row) {
    for (int x = 0; x < 13; ++x) {
      EXPECT_EQ(support::PixelAt(loaded.get(), x, row),
                ReferenceRoundTrip(support::PixelAt(picture.get(), x, row), x, row))
          << "at (" << x << ", " << row << ")";
    }
  }
}

TEST(B15Files, EveryTruncationGivesThePictureOrError9) {
  // A 3 x 2 file is 20 bytes: from 19 bytes on it decodes (the last high byte then reads as 0),
  // anything shorter is error 9, in the header or at the pixels.
  const support::TempDir dir;
  const Bitmap picture = VariedPicture(3, 2);
  const Bytes whole = BytesOf(Encode(picture.get()));
  ASSERT_EQ(whole.size(), 20u);
  for (std::size_t length = 0; length <= whole.size() + 3; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    Bytes file(whole.begin(), whole.begin() + std::min(length, whole.size()));
    file.resize(length, 0x77);  // longer than whole: trailing bytes
    const auto path = (dir / "cut.b15").string();
    support::WriteBytes(path, file);
    if (length < whole.size() - 1) {
      EXPECT_EQ(testing::ErrorNumberOf([&] { LoadB15(path); }), ErrorNumber::kSubscriptOutOfRange);
      continue;
    }
    Bytes expected = whole;
    if (length == whole.size() - 1) expected.back() = 0;
    const Bitmap loaded = LoadB15(path);
    const Bitmap wanted = Decode(FileImage(expected));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(support::Pixels(loaded.get()), support::Pixels(wanted.get()));
  }
}

// ---- Round trips ---------------------------------------------------------------------------

TEST(B15RoundTrip, VariedPictureOfOddSize) {
  const Bitmap picture = VariedPicture(37, 23);
  ExpectRoundTripFollowsRules(picture.get());
}

class B15RoundTripPngSuite : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(B15RoundTripPngSuite, DecodedPixelsFollowTheRules) {
  const Bitmap picture = LoadBitmap32(FormatCode::kPng, GetParam().string());
  ASSERT_TRUE(picture) << GetParam();
  ExpectRoundTripFollowsRules(picture.get());
}

INSTANTIATE_TEST_SUITE_P(Files, B15RoundTripPngSuite, ::testing::ValuesIn(support::PngSuiteFiles()),
                         [](const auto& info) {
                           std::string name = info.param.stem().string();
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace imgbatch::b15
