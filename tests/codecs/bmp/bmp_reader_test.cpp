// Tests of the BMP reader on files built here byte by byte: one table of pictures over header
// kinds, depths, compressions, mask layouts, row orders, short palettes and RLE escapes, each
// with the pixels the format's rules give; the header facts (resolution, profile); one table of
// refused headers and one of damaged RLE streams, each with its reason; and every truncation of
// a few small files, which must fail cleanly (run this under the sanitizer build too).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/bmp/bmp.h"
#include "codecs/bmp/bmp_files.h"

namespace imgbatch::bmp::testing {
namespace {

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kNone{0, 0, 0, 0};  // what an RLE stream skips

// Palette entries blue, green, red (and a fourth byte, never read, when `four`).
Bytes Palette(const std::vector<Rgba>& colours, bool four = true) {
  Bytes out;
  for (const Rgba& c : colours) {
    out.insert(out.end(), {c.blue, c.green, c.red});
    if (four) out.push_back(0x77);
  }
  return out;
}
Bytes Bgr(const std::vector<Rgba>& row) {
  Bytes out;
  for (const Rgba& c : row) out.insert(out.end(), {c.blue, c.green, c.red});
  return out;
}

const std::vector<Rgba> kFour = {kBlack, kWhite, kRed, kBlue};

BmpLayout Layout(std::uint32_t header, std::int32_t w, std::int32_t h, std::uint16_t bits) {
  BmpLayout layout;
  layout.headerBytes = header;
  layout.width = w;
  layout.height = h;
  layout.bits = bits;
  return layout;
}

template <typename Edit>
Bytes Make(BmpLayout layout, Edit edit) {
  edit(layout);
  return MakeBmp(layout);
}

struct PictureCase {
  std::string name;
  Bytes file;
  std::int32_t width, height;
  std::vector<Rgba> topDown;
};

std::vector<PictureCase> PictureCases() {
  std::vector<PictureCase> cases;
  // 1 bit, 3 x 2, bottom row first: bits 101 then 010.
  const auto oneBit = [](std::uint32_t header, bool fourByteEntries) {
    return Make(Layout(header, 3, 2, 1), [&](BmpLayout& s) {
      s.palette = Palette({kBlue, kWhite}, fourByteEntries);
      s.pixels = PaddedRows({{0xA0}, {0x40}});
    });
  };
  const std::vector<Rgba> oneBitPixels = {kBlue, kWhite, kBlue, kWhite, kBlue, kWhite};
  cases.push_back({"Core12_1Bit_ThreeBytePalette", oneBit(12, false), 3, 2, oneBitPixels});
  cases.push_back({"Win40_1Bit", oneBit(40, true), 3, 2, oneBitPixels});
  cases.push_back({"Os2_64_1Bit", oneBit(64, true), 3, 2, oneBitPixels});
  cases.push_back({"Os2_16_ShortForm_1Bit", oneBit(16, true), 3, 2, oneBitPixels});
  cases.push_back({"Os2_24_ShortForm_1Bit", oneBit(24, true), 3, 2, oneBitPixels});
  cases.push_back({"Win40_2Bit",
                   Make(Layout(40, 5, 1, 2),
                        [](BmpLayout& s) {
                          s.palette = Palette(kFour);
                          s.pixels = PaddedRows({{0x1B, 0x40}});  // 0 1 2 3 | 1
                        }),
                   5,
                   1,
                   {kBlack, kWhite, kRed, kBlue, kWhite}});
  cases.push_back({"Win40_4Bit",
                   Make(Layout(40, 3, 1, 4),
                        [](BmpLayout& s) {
                          s.palette = Palette(kFour);
                          s.pixels = PaddedRows({{0x32, 0x10}});
                        }),
                   3,
                   1,
                   {kBlue, kRed, kWhite}});
  cases.push_back({"Win40_8Bit_ShortPaletteOutsideIsOpaqueBlack",
                   Make(Layout(40, 4, 1, 8),
                        [](BmpLayout& s) {
                          s.coloursUsed = 2;
                          s.palette = Palette({kRed, kGreen});
                          s.pixels = PaddedRows({{1, 0, 2, 255}});
                        }),
                   4,
                   1,
                   {kGreen, kRed, kBlack, kBlack}});
  cases.push_back({"Core12_8Bit_PaletteCutByPixelOffset",
                   Make(Layout(12, 2, 1, 8),
                        [](BmpLayout& s) {
                          s.palette = Palette({kGreen, kBlue}, false);  // 2 of 256 entries
                          s.pixels = PaddedRows({{1, 2}});
                        }),
                   2,
                   1,
                   {kBlue, kBlack}});
  cases.push_back({"Win40_24Bit_BottomUp",
                   Make(Layout(40, 2, 2, 24),
                        [](BmpLayout& s) {
                          s.pixels = PaddedRows({Bgr({kRed, kGreen}), Bgr({kBlue, kWhite})});
                        }),
                   2,
                   2,
                   {kBlue, kWhite, kRed, kGreen}});
  cases.push_back({"Win40_24Bit_TopDown",
                   Make(Layout(40, 2, -2, 24),
                        [](BmpLayout& s) {
                          s.pixels = PaddedRows({Bgr({kRed, kGreen}), Bgr({kBlue, kWhite})});
                        }),
                   2,
                   2,
                   {kRed, kGreen, kBlue, kWhite}});
  cases.push_back({"Win40_24Bit_LastRowPaddingMissing",
                   Make(Layout(40, 1, 2, 24),
                        [](BmpLayout& s) {
                          s.pixels = PaddedRows({Bgr({kRed})});
                          const Bytes last = Bgr({kGreen});
                          s.pixels.insert(s.pixels.end(), last.begin(), last.end());
                        }),
                   1,
                   2,
                   {kGreen, kRed}});
  cases.push_back({"Core12_24Bit",
                   Make(Layout(12, 1, 1, 24),
                        [](BmpLayout& s) {
                          s.pixels = PaddedRows({{10, 20, 30}});
                        }),
                   1,
                   1,
                   {{30, 20, 10, 255}}});
  // 16 bits BI_RGB: x rrrrr ggggg bbbbb; 5-bit 3 rounds to 25 (24.68), 16 to 132 (131.6).
  cases.push_back({"Win40_16Bit_Rgb555",
                   Make(Layout(40, 2, 1, 16),
                        [](BmpLayout& s) {
                          s.pixels = PaddedRows({Words16({0xFFFF, 3 << 10 | 16 << 5 | 31})});
                        }),
                   2,
                   1,
                   {kWhite, {25, 132, 255, 255}}});
  // 5-6-5 masks after a 40-byte header: 6-bit 33 is 133.6 -> 134.
  cases.push_back({"Win40_Bitfields565_MasksAfterHeader",
                   Make(Layout(40, 1, 1, 16),
                        [](BmpLayout& s) {
                          s.compression = 3;
                          s.afterHeader = Words32({0xF800, 0x07E0, 0x001F});
                          s.pixels = PaddedRows({Words16({31u << 11 | 33u << 5 | 1})});
                        }),
                   1,
                   1,
                   {{255, 134, 8, 255}}});
  // 4-4-4-4 with alpha (compression 6): 4-bit 8 is 136, 1 is 17.
  cases.push_back({"Win40_AlphaBitfields4444_16Bit",
                   Make(Layout(40, 1, 1, 16),
                        [](BmpLayout& s) {
                          s.compression = 6;
                          s.afterHeader = Words32({0x0F00, 0x00F0, 0x000F, 0xF000});
                          s.pixels = PaddedRows({Words16({0x8F01})});
                        }),
                   1,
                   1,
                   {{255, 0, 17, 136}}});
  // Masks in a 52-byte header, red in the low byte; the top byte is no channel: opaque.
  cases.push_back({"Win52_Bitfields32_ReversedOrder",
                   Make(Layout(52, 1, 1, 32),
                        [](BmpLayout& s) {
                          s.compression = 3;
                          s.headerMasks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0};
                          s.pixels = Words32({0x00302010});
                        }),
                   1,
                   1,
                   {{0x10, 0x20, 0x30, 255}}});
  cases.push_back({"Win56_Bitfields32_AlphaMask",
                   Make(Layout(56, 1, 1, 32),
                        [](BmpLayout& s) {
                          s.compression = 3;
                          s.headerMasks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
                          s.pixels = Words32({0x00102030});
                        }),
                   1,
                   1,
                   {{0x10, 0x20, 0x30, 0}}});
  // 10-10-10-2 in a V4 header: 10-bit 512 is 127.6 -> 128; 2-bit 1 is 85.
  cases.push_back({"Win108_Bitfields_10_10_10_2",
                   Make(Layout(108, 1, 1, 32),
                        [](BmpLayout& s) {
                          s.compression = 3;
                          s.headerMasks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
                          s.pixels = Words32({1u << 30 | 1023u << 20 | 512u << 10 | 1});
                        }),
                   1,
                   1,
                   {{255, 128, 0, 85}}});
  cases.push_back({"Win40_Bitfields32_ZeroGreenMask_NoAlphaMaskIsOpaque",
                   Make(Layout(40, 1, 1, 32),
                        [](BmpLayout& s) {
                          s.compression = 3;
                          s.afterHeader = Words32({0x00FF0000, 0, 0x000000FF});
                          s.pixels = Words32({0x00AABBCC});
                        }),
                   1,
                   1,
                   {{0xAA, 0, 0xCC, 255}}});
  cases.push_back({"Win40_32BitRgb_AllFourthBytesZeroIsOpaque",
                   Make(Layout(40, 2, 1, 32),
                        [](BmpLayout& s) {
                          s.pixels = Words32({0x00FF0000, 0x000000FF});
                        }),
                   2,
                   1,
                   {kRed, kBlue}});
  cases.push_back({"Win124_32BitRgb_FourthByteIsAlpha",
                   Make(Layout(124, 2, 1, 32),
                        [](BmpLayout& s) {
                          s.pixels = Words32({0x80FF0000, 0x000000FF});
                        }),
                   2,
                   1,
                   {{255, 0, 0, 128}, {0, 0, 255, 0}}});
  // RLE8, 4 x 3, bottom row first: a run of 2, end of row; a literal run of 3 (padded), a run of
  // 1, end of row; a delta of 2 right, then a run of 1 and end of bitmap.
  const Bytes palette = Palette(kFour);
  cases.push_back(
      {"Rle8_RunsLiteralDeltaEndOfBitmap",
       Make(Layout(40, 4, 3, 8),
            [&](BmpLayout& s) {
              s.compression = 1;
              s.palette = palette;
              s.pixels = {2, 2, 0, 0, 0, 3, 1, 3, 1, 0, 1, 2, 0, 0, 0, 2, 2, 0, 1, 3, 0, 1};
            }),
       4,
       3,
       {kNone, kNone, kBlue, kNone, kWhite, kBlue, kWhite, kRed, kRed, kRed, kNone, kNone}});
  // A delta that moves up a row, and a stream that ends at the end of the last row (no
  // end-of-bitmap mark).
  cases.push_back({"Rle8_DeltaUpAndEndOfLastRow",
                   Make(Layout(40, 2, 3, 8),
                        [&](BmpLayout& s) {
                          s.compression = 1;
                          s.palette = palette;
                          s.pixels = {1, 1, 0, 2, 0, 1, 1, 2, 0, 0, 2, 3, 0, 0};
                        }),
                   2,
                   3,
                   {kBlue, kBlue, kNone, kRed, kWhite, kNone}});
  // RLE4: a run of 3 of 0x12 alternates indices 1, 2, 1; a literal run of 3 takes 2 bytes
  // (padded to an even count: already even), then 5 literal pixels take 3 bytes and 1 of padding.
  cases.push_back({"Rle4_RunsAndLiterals",
                   Make(Layout(40, 8, 2, 4),
                        [&](BmpLayout& s) {
                          s.compression = 2;
                          s.palette = palette;
                          s.pixels = {3, 0x12, 0,    3,    0x30, 0x10, 0, 0,
                                      0, 5,    0x01, 0x23, 0x00, 0,    0, 1};
                        }),
                   8,
                   2,
                   {kBlack, kWhite, kRed, kBlue, kBlack, kNone, kNone, kNone, kWhite, kRed, kWhite,
                    kBlue, kBlack, kWhite, kNone, kNone}});
  // Runs past the row's end lose the pixels past it, and the next run starts on the next row
  // only after an end of row (ImageMagick writes runs into the row's padding).
  cases.push_back({"Rle8_RunsPastTheRowEndAreClipped",
                   Make(Layout(40, 3, 2, 8),
                        [&](BmpLayout& s) {
                          s.compression = 1;
                          s.palette = palette;
                          s.pixels = {2, 1, 4, 2, 1, 3, 0, 0, 0, 5, 3, 3, 3, 3, 3, 0, 0, 1};
                        }),
                   3,
                   2,
                   {kBlue, kBlue, kBlue, kWhite, kWhite, kRed}});
  cases.push_back({"Rle4_RunPastTheRowEndIsClipped",
                   Make(Layout(40, 3, 1, 4),
                        [&](BmpLayout& s) {
                          s.compression = 2;
                          s.palette = palette;
                          s.pixels = {4, 0x12, 0, 1};
                        }),
                   3,
                   1,
                   {kWhite, kRed, kWhite}});
  return cases;
}

class BmpPictureTest : public ::testing::TestWithParam<PictureCase> {};

TEST_P(BmpPictureTest, DecodesToThePixelsOfTheFormatsRules) {
  const PictureCase& c = GetParam();
  std::string reason;
  const std::optional<Decoded> decoded = DecodeToRgba(c.file, reason);
  ASSERT_TRUE(decoded) << reason;
  ASSERT_EQ(decoded->width, c.width);
  ASSERT_EQ(decoded->height, c.height);
  for (std::size_t i = 0; i < c.topDown.size(); ++i) {
    EXPECT_EQ(decoded->pixels[i], c.topDown[i])
        << "pixel " << i % static_cast<std::size_t>(c.width) << ","
        << i / static_cast<std::size_t>(c.width) << ": " << ToString(decoded->pixels[i])
        << " instead of " << ToString(c.topDown[i]);
  }
}

// Rows that the reader offers as the bitmap's are the picture the decode gives, bottom row first.
TEST_P(BmpPictureTest, StoredBitmapRowsAreTheDecodedPicture) {
  const PictureCase& c = GetParam();
  std::string reason;
  const std::span<const std::uint8_t> bytes(c.file.data(), c.file.size());
  const std::optional<BmpInfo> info = ReadBmpInfo(bytes, reason);
  ASSERT_TRUE(info) << reason;
  const std::span<const std::uint8_t> rows = StoredBitmapRows(*info);
  if (rows.empty()) return;
  const auto width = static_cast<std::size_t>(c.width);
  ASSERT_EQ(rows.size(), 4 * width * static_cast<std::size_t>(c.height));
  for (std::size_t i = 0; i < c.topDown.size(); ++i) {
    const std::size_t fromBottom = static_cast<std::size_t>(c.height) - 1 - i / width;
    const std::uint8_t* p = rows.data() + 4 * (fromBottom * width + i % width);
    EXPECT_EQ((Rgba{p[2], p[1], p[0], p[3]}), c.topDown[i]) << "pixel " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, BmpPictureTest, ::testing::ValuesIn(PictureCases()),
                         [](const auto& info) { return info.param.name; });

// Which storages are the bitmap's rows as they stand: 32 bits of blue, green, red and a real
// alpha byte, bottom row first.
TEST(BmpStoredRows, OnlyRowsLaidOutAsTheBitmapsAreOffered) {
  const Bytes twoRows = Words32({0x80FF0000, 0xFF0000FF, 0x00000000, 0x7F00FF00});
  const std::array<std::uint32_t, 4> bgra = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  struct Case {
    const char* name;
    Bytes file;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"BI_RGB with alpha", Make(Layout(40, 2, 2, 32), [&](BmpLayout& s) { s.pixels = twoRows; }),
       true},
      {"BI_RGB, every fourth byte 0 (opaque)",
       Make(Layout(40, 2, 2, 32),
            [](BmpLayout& s) {
              s.pixels = Words32({0x00FF0000, 0x0000FF00, 0x1, 0x2});
            }),
       false},
      {"BI_RGB with alpha, top row first",
       Make(Layout(40, 2, -2, 32), [&](BmpLayout& s) { s.pixels = twoRows; }), false},
      {"bitfields of the bitmap's bytes",
       Make(Layout(56, 2, 2, 32),
            [&](BmpLayout& s) {
              s.compression = 3;
              s.headerMasks = bgra;
              s.pixels = Words32({0, 0, 0, 0});
            }),
       true},
      {"bitfields without an alpha mask",
       Make(Layout(56, 2, 2, 32),
            [&](BmpLayout& s) {
              s.compression = 3;
              s.headerMasks = {bgra[0], bgra[1], bgra[2], 0};
              s.pixels = twoRows;
            }),
       false},
      {"bitfields, red in the low byte",
       Make(Layout(56, 2, 2, 32),
            [&](BmpLayout& s) {
              s.compression = 3;
              s.headerMasks = {bgra[2], bgra[1], bgra[0], bgra[3]};
              s.pixels = twoRows;
            }),
       false},
      {"24 bits",
       Make(Layout(40, 1, 1, 24),
            [](BmpLayout& s) {
              s.pixels = {1, 2, 3, 0};
            }),
       false},
  };
  for (const Case& c : cases) {
    std::string reason;
    const std::optional<BmpInfo> info =
        ReadBmpInfo(std::span<const std::uint8_t>(c.file.data(), c.file.size()), reason);
    ASSERT_TRUE(info) << c.name << ": " << reason;
    const std::span<const std::uint8_t> rows = StoredBitmapRows(*info);
    EXPECT_EQ(!rows.empty(), c.offered) << c.name;
    if (!rows.empty()) {
      EXPECT_EQ(rows.data(), info->pixels.data()) << c.name;
    }
  }
}

// ---- Header facts --------------------------------------------------------------------------

TEST(BmpInfo, ResolutionComesFromTheHeaderAndNegativeMeansNotGiven) {
  std::string reason;
  const Bytes file = Make(Layout(40, 1, 1, 24), [](BmpLayout& s) {
    s.xPixelsPerMetre = 2835;
    s.yPixelsPerMetre = -5;
    s.pixels = PaddedRows({{0, 0, 0}});
  });
  const auto info = ReadBmpInfo(file, reason);
  ASSERT_TRUE(info) << reason;
  EXPECT_EQ(info->xPixelsPerMetre, 2835u);
  EXPECT_EQ(info->yPixelsPerMetre, 0u);
}

struct ProfileCase {
  std::string name;
  std::uint32_t colourSpace;
  std::uint32_t offsetShift;  // added to the profile's true offset
  std::uint32_t size;
  bool returned;
};

class BmpProfileTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(BmpProfileTest, EmbeddedProfileIsReturnedOnlyWhenSound) {
  const ProfileCase& c = GetParam();
  const Bytes profile = {'p', 'r', 'o', 'f', 'i', 'l', 'e', '!'};
  const Bytes file = Make(Layout(124, 1, 1, 24), [&](BmpLayout& s) {
    s.pixels = PaddedRows({{0, 0, 0}});
    s.colourSpace = c.colourSpace;
    s.profileOffset = 124 + 4 + c.offsetShift;  // from the info header: after the pixels
    s.profileSize = c.size;
    s.trailer = profile;
  });
  std::string reason;
  const auto info = ReadBmpInfo(file, reason);
  ASSERT_TRUE(info) << reason;
  if (c.returned) {
    EXPECT_EQ(Bytes(info->iccProfile.begin(), info->iccProfile.end()), profile);
  } else {
    EXPECT_TRUE(info->iccProfile.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, BmpProfileTest,
    ::testing::Values(ProfileCase{"Embedded", 0x4D424544, 0, 8, true},
                      ProfileCase{"LinkedIsIgnored", 0x4C494E4B, 0, 8, false},
                      ProfileCase{"EmbeddedPastTheFileIsLeftOut", 0x4D424544, 1, 8, false},
                      ProfileCase{"EmbeddedOfSizeZeroIsLeftOut", 0x4D424544, 0, 0, false},
                      ProfileCase{"SrgbHasNone", 0x73524742, 0, 8, false}),
    [](const auto& info) { return info.param.name; });

// ---- Refused headers -------------------------------------------------------------------------

struct RefusalCase {
  std::string name;
  Bytes file;
  std::string reason;  // a part of the reason
};

Bytes Rgb24(std::int32_t w, std::int32_t h) {
  return Make(Layout(40, w, h, 24), [](BmpLayout& s) { s.pixels = PaddedRows({{1, 2, 3}}); });
}

std::vector<RefusalCase> RefusalCases() {
  const Bytes valid = Rgb24(1, 1);
  std::vector<RefusalCase> cases = {
      {"Empty", {}, "too short"},
      {"SeventeenBytes", Bytes(valid.begin(), valid.begin() + 17), "too short"},
      {"NoSignature",
       [&] {
         Bytes b = valid;
         b[0] = 'X';
         return b;
       }(),
       "signature"},
      {"OS2ArraySignature",
       [&] {
         Bytes b = valid;
         b[1] = 'A';
         return b;
       }(),
       "signature"},
      {"HeaderOf41Bytes", Make(Layout(41, 1, 1, 24), [](BmpLayout&) {}), "header of 41 bytes"},
      {"HeaderOf66Bytes", Make(Layout(66, 1, 1, 24), [](BmpLayout&) {}), "header of 66 bytes"},
      {"HeaderOf200Bytes", Make(Layout(200, 1, 1, 24), [](BmpLayout&) {}), "header of 200 bytes"},
      {"HeaderPastTheFile", Bytes(valid.begin(), valid.begin() + 40), "runs past the end"},
      {"Width0", Rgb24(0, 1), "width 0"},
      {"WidthNegative", Rgb24(-3, 1), "width -3"},
      {"Height0", Rgb24(1, 0), "height 0"},
      {"HugeSideInATinyFile", Rgb24(1 << 21, 1), "a side above"},
      {"HugeTopDownSide", Rgb24(1, -(1 << 21)), "a side above"},
      {"HeightInt32Min", Rgb24(1, INT32_MIN), "a side above"},
      {"TooManyPixels", Rgb24(1 << 20, 1 << 11), "more than"},
      {"LargeButFineSidesPastTheFile", Rgb24(1 << 15, 1 << 14), "pixel data past the end"},
      {"Bits3", Make(Layout(40, 1, 1, 3), [](BmpLayout&) {}), "3 bits per pixel"},
      {"Bits0", Make(Layout(40, 1, 1, 0), [](BmpLayout&) {}), "0 bits per pixel"},
      {"Jpeg", Make(Layout(40, 1, 1, 24), [](BmpLayout& s) { s.compression = 4; }), "JPEG"},
      {"Png", Make(Layout(40, 1, 1, 24), [](BmpLayout& s) { s.compression = 5; }), "PNG"},
      {"Compression7", Make(Layout(40, 1, 1, 24), [](BmpLayout& s) { s.compression = 7; }),
       "compression 7"},
      {"Os2Huffman", Make(Layout(64, 1, 1, 1), [](BmpLayout& s) { s.compression = 3; }), "Huffman"},
      {"Os2Rle24", Make(Layout(64, 1, 1, 24), [](BmpLayout& s) { s.compression = 4; }), "RLE24"},
      {"Rle8With4Bits", Make(Layout(40, 1, 1, 4), [](BmpLayout& s) { s.compression = 1; }),
       "RLE8 with 4 bits"},
      {"Rle4With8Bits", Make(Layout(40, 1, 1, 8), [](BmpLayout& s) { s.compression = 2; }),
       "RLE4 with 8 bits"},
      {"Rle8TopDown", Make(Layout(40, 1, -1, 8), [](BmpLayout& s) { s.compression = 1; }),
       "top-down"},
      {"BitfieldsWith24Bits", Make(Layout(52, 1, 1, 24), [](BmpLayout& s) { s.compression = 3; }),
       "bitfields with 24 bits"},
      {"MaskWithAGap",
       Make(Layout(52, 1, 1, 32),
            [](BmpLayout& s) {
              s.compression = 3;
              s.headerMasks = {0x00FF0000, 0x0000FF00, 0x00000F0F, 0};
              s.pixels = Words32({0});
            }),
       "blue mask 0x00000F0F is not one run"},
      {"MaskPastA16BitPixel",
       Make(Layout(40, 1, 1, 16),
            [](BmpLayout& s) {
              s.compression = 3;
              s.afterHeader = Words32({0x1F0000, 0x07E0, 0x001F});
              s.pixels = Words32({0});
            }),
       "red mask"},
      {"MasksPastTheFile",
       Make(Layout(40, 1, 1, 16),
            [](BmpLayout& s) {
              s.compression = 6;
              s.afterHeader = Words32({0xF800, 0x07E0});
            }),
       "masks run past"},
      {"PaletteEntriesPastTheFileAreNotRead",
       Make(Layout(40, 1, 1, 8),
            [](BmpLayout& s) {
              s.coloursUsed = 200;
              s.palette = Palette({kRed});
              s.pixelOffset = 10000;
            }),
       "pixel data offset past the end"},
      {"PixelOffsetInsideTheHeaders",
       Make(Layout(40, 1, 1, 24),
            [](BmpLayout& s) {
              s.pixels = PaddedRows({{1, 2, 3}});
              s.pixelOffset = 20;
            }),
       "inside the headers"},
      {"PixelDataPastTheFile",
       Make(Layout(40, 2, 2, 24),
            [](BmpLayout& s) {
              s.pixels = PaddedRows({Bgr({kRed, kRed})});
            }),
       "pixel data past the end"},
      {"Core12PaletteOnlyNoPixels",
       Make(Layout(12, 1, 1, 8), [](BmpLayout& s) { s.palette = Palette({kRed}, false); }),
       "pixel data past the end"},
  };
  return cases;
}

class BmpRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BmpRefusalTest, HeaderIsRefusedWithItsReason) {
  const RefusalCase& c = GetParam();
  std::string reason;
  EXPECT_FALSE(ReadBmpInfo(c.file, reason));
  EXPECT_NE(reason.find(c.reason), std::string::npos) << "reason: " << reason;
}

INSTANTIATE_TEST_SUITE_P(Headers, BmpRefusalTest, ::testing::ValuesIn(RefusalCases()),
                         [](const auto& info) { return info.param.name; });

TEST(BmpInfo, LargestSidesAreAcceptedWhenTheDataIsThere) {
  // An RLE picture of the largest pixel count, stored in two bytes: nothing is allocated here.
  const Bytes file = Make(Layout(40, 1 << 20, 1 << 10, 8), [](BmpLayout& s) {
    s.compression = 1;
    s.pixels = {0, 1};
  });
  std::string reason;
  const auto info = ReadBmpInfo(file, reason);
  ASSERT_TRUE(info) << reason;
  EXPECT_EQ(info->width, 1 << 20);
  EXPECT_EQ(info->height, 1 << 10);
}

// ---- Damaged RLE streams -------------------------------------------------------------------

struct RleDamageCase {
  std::string name;
  std::uint32_t compression;
  std::int32_t width, height;
  Bytes stream;
  std::string reason;
};

class BmpRleDamageTest : public ::testing::TestWithParam<RleDamageCase> {};

TEST_P(BmpRleDamageTest, DecodeFailsWithItsReason) {
  const RleDamageCase& c = GetParam();
  const std::uint16_t bits = c.compression == 1 ? 8 : 4;
  const Bytes file = Make(Layout(40, c.width, c.height, bits), [&](BmpLayout& s) {
    s.compression = c.compression;
    s.palette = Palette(kFour);
    s.pixels = c.stream;
  });
  std::string reason;
  const auto info = ReadBmpInfo(file, reason);
  ASSERT_TRUE(info) << reason;
  std::vector<Pixel> memory(static_cast<std::size_t>(c.width * c.height));
  EXPECT_FALSE(
      DecodeBmp(file, *info, PixelView(memory.data(), c.width, c.height, c.width), reason));
  EXPECT_NE(reason.find(c.reason), std::string::npos) << "reason: " << reason;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BmpRleDamageTest,
    ::testing::Values(
        RleDamageCase{"Empty", 1, 2, 2, {}, "ends before its end-of-bitmap"},
        RleDamageCase{"NoEndOfBitmap", 1, 2, 2, {2, 1}, "ends before its end-of-bitmap"},
        RleDamageCase{"HalfAPair", 1, 2, 2, {2, 1, 0}, "ends before its end-of-bitmap"},
        RleDamageCase{"LiteralPastTheFile", 1, 4, 1, {0, 4, 1, 2}, "past the end of the file"},
        RleDamageCase{
            "LiteralPaddingMissing", 1, 4, 1, {0, 3, 1, 2, 3}, "past the end of the file"},
        RleDamageCase{"DeltaCutShort", 1, 2, 2, {0, 2, 1}, "inside a delta"},
        RleDamageCase{"DeltaPastTheRight", 1, 2, 2, {0, 2, 3, 0, 0, 1}, "leaves the picture"},
        RleDamageCase{"DeltaPastTheTop", 1, 2, 2, {0, 2, 0, 2, 0, 1}, "leaves the picture"},
        RleDamageCase{"Rle4LiteralPastTheFile", 2, 8, 1, {0, 7, 0x12, 0x34}, "past the end"}),
    [](const auto& info) { return info.param.name; });

// ---- Every truncation ------------------------------------------------------------------------

struct TruncationCase {
  std::string name;
  Bytes file;
  std::size_t shortestReadable;  // from this length on the file still decodes
};

class BmpTruncationTest : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(BmpTruncationTest, EveryShorterFileFailsWithAReason) {
  const TruncationCase& c = GetParam();
  for (std::size_t length = 0; length < c.file.size(); ++length) {
    const Bytes cut(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(length));
    std::string reason;
    const bool decodes = DecodeToRgba(cut, reason).has_value();
    EXPECT_EQ(decodes, length >= c.shortestReadable) << "length " << length << ": " << reason;
    if (!decodes) {
      EXPECT_FALSE(reason.empty()) << "length " << length;
    }
  }
  std::string reason;
  EXPECT_TRUE(DecodeToRgba(c.file, reason)) << reason;
}

std::vector<TruncationCase> TruncationCases() {
  const Bytes rgb = Make(Layout(40, 3, 2, 24), [](BmpLayout& s) {
    s.pixels = PaddedRows({Bgr({kRed, kGreen, kBlue}), Bgr({kWhite, kBlack, kRed})});
  });
  const Bytes indexed = Make(Layout(12, 5, 2, 4), [](BmpLayout& s) {
    s.palette = Palette(std::vector<Rgba>(16, kGreen), false);
    s.pixels = PaddedRows({{0x12, 0x34, 0x50}, {0xFE, 0xDC, 0xB0}});
  });
  const Bytes bitfields = Make(Layout(124, 2, -1, 16), [](BmpLayout& s) {
    s.compression = 3;
    s.headerMasks = {0xF800, 0x07E0, 0x001F, 0};
    s.pixels = Words16({0x1234, 0xFEDC});
  });
  const Bytes rle8 = Make(Layout(40, 4, 2, 8), [](BmpLayout& s) {
    s.compression = 1;
    s.palette = Palette(kFour);
    s.pixels = {4, 1, 0, 0, 0, 3, 1, 2, 3, 0, 0, 2, 1, 0, 0, 1};
  });
  const Bytes rle4 = Make(Layout(40, 5, 1, 4), [](BmpLayout& s) {
    s.compression = 2;
    s.palette = Palette(kFour);
    s.pixels = {2, 0x12, 0, 3, 0x31, 0x20, 0, 1};
  });
  return {
      {"Rgb24", rgb, rgb.size() - 3},  // the last row's 3 bytes of padding may be missing
      {"Core12_4Bit", indexed, indexed.size() - 1},
      {"V5Bitfields16", bitfields, bitfields.size()},
      {"Rle8", rle8, rle8.size()},
      {"Rle4", rle4, rle4.size()},
  };
}

INSTANTIATE_TEST_SUITE_P(Files, BmpTruncationTest, ::testing::ValuesIn(TruncationCases()),
                         [](const auto& info) { return info.param.name; });

// ---- The channel rule ------------------------------------------------------------------------

TEST(BmpExpandChannel, RoundsEveryWidthAndKeepsTheEnds) {
  for (unsigned bits = 1; bits <= 32; ++bits) {
    const std::uint64_t largest = (std::uint64_t{1} << bits) - 1;
    EXPECT_EQ(ExpandChannel(0, bits), 0) << bits;
    EXPECT_EQ(ExpandChannel(static_cast<std::uint32_t>(largest), bits), 255) << bits;
    if (bits <= 12) {
      for (std::uint64_t v = 0; v <= largest; ++v) {
        const double exact = static_cast<double>(v) * 255.0 / static_cast<double>(largest);
        const int got = ExpandChannel(static_cast<std::uint32_t>(v), bits);
        EXPECT_LE(std::abs(got - exact), 0.5 + 1e-9) << bits << " bits, " << v;
      }
    }
  }
  EXPECT_EQ(ExpandChannel(5, 0), 0);
}

// The sides for a need estimate come from the first 26 bytes alone, and only where ReadBmpInfo
// would take them too.
TEST(BmpSidesAtStartTest, GivesTheInfoHeadersSidesWithinTheReadersLimits) {
  const auto start = [](std::uint32_t headerBytes, std::int32_t width, std::int32_t height) {
    BmpLayout layout;
    layout.headerBytes = headerBytes;
    layout.width = width;
    layout.height = height;
    const Bytes file = MakeBmp(layout);
    return Bytes(file.begin(), file.begin() + std::min(file.size(), kSidesAtStartBytes));
  };
  const struct {
    const char* what;
    std::uint32_t headerBytes;
    std::int32_t width;
    std::int32_t height;
    bool given;
  } cases[] = {
      {"Windows header", 40, 640, 480, true},
      {"rows top first", 40, 7, -3, true},
      {"OS/2 1.x core header", 12, 300, 2, true},
      {"V5 header", 124, 9, 4, true},
      {"width 0", 40, 0, 4, false},
      {"negative width", 40, -4, 4, false},
      {"a side past the largest", 40, kLargestSide + 1, 1, false},
      {"more pixels than the largest picture", 40, kLargestSide, kLargestSide, false},
  };
  for (const auto& c : cases) {
    const std::optional<BmpSides> sides = BmpSidesAtStart(start(c.headerBytes, c.width, c.height));
    ASSERT_EQ(sides.has_value(), c.given) << c.what;
    if (!c.given) continue;
    EXPECT_EQ(sides->width, c.width) << c.what;
    EXPECT_EQ(sides->height, c.height < 0 ? -c.height : c.height) << c.what;
  }
  Bytes notBmp = start(40, 2, 2);
  notBmp[0] = 'C';
  EXPECT_FALSE(BmpSidesAtStart(notBmp).has_value());
  const Bytes whole = start(40, 2, 2);
  EXPECT_FALSE(BmpSidesAtStart({whole.data(), whole.size() - 1}).has_value());
}

}  // namespace
}  // namespace imgbatch::bmp::testing
