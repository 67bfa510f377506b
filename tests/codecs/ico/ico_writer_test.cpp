// Tests of the ICO writer: the worked example and the AND mask byte for byte, the directory's
// bit count for every kind of PNG, the refusals, and icons of odd sizes judged by readers that are
// not ours (icotool, Pillow, ImageMagick, FreeImage), each of which must see the input's pixels.
#include "codecs/ico/ico_writer.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/external_readers.h"
#include "support/test_support.h"

namespace imgbatch::ico {
namespace {

namespace support = imgbatch::testing;
using Bytes = std::vector<std::uint8_t>;

// ---- Pictures ------------------------------------------------------------------------------

// Pixels and the view of them, top row first.
struct Picture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<Pixel> pixels;
  ConstPixelView view() const { return ConstPixelView(pixels.data(), width, height, width); }
};

enum class Alpha { kOpaque, kRamp };

// Every pixel its own mix of position-dependent colours; kRamp runs alpha through 0 .. 255 (and
// so through fully transparent pixels whose colours must survive too).
Picture Pattern(std::int32_t width, std::int32_t height, Alpha alpha) {
  Picture picture{width, height, {}};
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      picture.pixels.push_back(Pixel{
          static_cast<std::uint8_t>(x * x + y * 3), static_cast<std::uint8_t>(x * 5 + y * 61),
          static_cast<std::uint8_t>(x * 37 + y * 11),
          alpha == Alpha::kOpaque ? std::uint8_t{255} : static_cast<std::uint8_t>(x * 7 + y * 13)});
    }
  }
  return picture;
}

// A library bitmap of the picture, for the PNG encoder and to compare with.
Bitmap LibraryBitmap(const Picture& picture) {
  Bitmap bitmap(FreeImage_Allocate(picture.width, picture.height, 32));
  for (std::int32_t row = 0; row < picture.height; ++row) {
    std::memcpy(FreeImage_GetScanLine(bitmap.get(), picture.height - 1 - row),
                picture.pixels.data() + static_cast<std::size_t>(row * picture.width),
                sizeof(Pixel) * static_cast<std::size_t>(picture.width));
  }
  return bitmap;
}

Bytes SaveToMemory(FIBITMAP* bitmap) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  Bytes bytes;
  if (FreeImage_SaveToMemory(FIF_PNG, bitmap, memory, 0)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    bytes.assign(data, data + size);
  }
  FreeImage_CloseMemory(memory);
  return bytes;
}

// PNG encoders for the entries with a side of 256: RGBA from the 32-bit bitmap, RGB from a 24-bit
// copy of it (for opaque pictures).
Bytes RgbaPng(ConstPixelView view) {
  Picture picture{view.width(), view.height(), {}};
  for (std::int32_t row = 0; row < view.height(); ++row) {
    picture.pixels.insert(picture.pixels.end(), view.Row(row), view.Row(row) + view.width());
  }
  return SaveToMemory(LibraryBitmap(picture).get());
}
Bytes RgbPng(ConstPixelView view) {
  Picture picture{view.width(), view.height(), {}};
  for (std::int32_t row = 0; row < view.height(); ++row) {
    picture.pixels.insert(picture.pixels.end(), view.Row(row), view.Row(row) + view.width());
  }
  const Bitmap bitmap32 = LibraryBitmap(picture);
  const Bitmap bitmap24(FreeImage_ConvertTo24Bits(bitmap32.get()));
  return SaveToMemory(bitmap24.get());
}
Bytes NoPng(ConstPixelView) {
  ADD_FAILURE() << "the PNG encoder was called for a BMP entry";
  return {};
}

std::uint32_t Little16(const Bytes& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8;
}

// ---- The layout, byte for byte -------------------------------------------------------------

TEST(IcoLayout, WorkedExampleOfTheFormatDescription) {
  const Picture picture{2, 1, {Pixel{0, 0, 255, 255}, Pixel{0, 0, 0, 0}}};
  const Bytes expected = {
      0x00, 0x00, 0x01, 0x00, 0x01, 0x00,                                            // ICONDIR
      0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x34, 0x00, 0x00, 0x00, 0x16,  // entry
      0x00, 0x00, 0x00,                                                              //
      0x28, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,  // header
      0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x00,                                                                          //
      0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,                                // XOR
      0x40, 0x00, 0x00, 0x00};                                                       // AND
  const EncodedIco icon = EncodeIco(picture.view(), NoPng);
  EXPECT_EQ(icon.reason, "");
  EXPECT_EQ(icon.bytes, expected);
}

// 33 pixels wide: 5 mask bytes a row, padded to 8; the bottom row comes first. Alpha 1 is drawn,
// so only alpha 0 sets a bit.
TEST(IcoLayout, AndMaskRowsArePaddedBottomUpAndMarkOnlyAlphaZero) {
  Picture picture = Pattern(33, 2, Alpha::kOpaque);
  picture.pixels[0].alpha = 0;       // top row, x 0
  picture.pixels[32].alpha = 0;      // top row, x 32
  picture.pixels[33 + 7].alpha = 0;  // bottom row, x 7
  picture.pixels[33 + 8].alpha = 1;  // bottom row, x 8: partly transparent, no bit
  picture.pixels[33 + 9].alpha = 127;
  const EncodedIco icon = EncodeIco(picture.view(), NoPng);
  ASSERT_EQ(icon.bytes.size(), 22u + 40 + 33 * 2 * 4 + 2 * 8);
  const Bytes mask(icon.bytes.end() - 16, icon.bytes.end());
  EXPECT_EQ(mask, (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0x80, 0, 0, 0}));
}

// PNG bytes whose head is a valid IHDR of the given kind; the rest of the file does not matter
// to the writer, which copies it.
Bytes PngHead(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
              std::uint8_t colourType) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (const std::uint32_t side : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(std::uint8_t(side >> shift));
  }
  png.insert(png.end(), {depth, colourType, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF});
  return png;
}

Bytes Truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

struct PngKindCase {
  const char* name;
  std::uint8_t colourType;
  std::uint8_t depth;
  std::uint32_t bitCount;
};

class IcoPngBitCount : public ::testing::TestWithParam<PngKindCase> {};

TEST_P(IcoPngBitCount, DirectoryNamesThePngsBitsPerPixel) {
  const PngKindCase& kind = GetParam();
  const Picture picture = Pattern(256, 3, Alpha::kRamp);
  const Bytes png = PngHead(256, 3, kind.depth, kind.colourType);
  const EncodedIco icon = EncodeIco(picture.view(), [&](ConstPixelView) { return png; });
  ASSERT_EQ(icon.reason, "");
  ASSERT_EQ(icon.bytes.size(), 22 + png.size());
  EXPECT_EQ(icon.bytes[6], 0) << "width 256 is stored as 0";
  EXPECT_EQ(icon.bytes[7], 3);
  EXPECT_EQ(Little16(icon.bytes, 12), kind.bitCount);
  EXPECT_EQ(Little16(icon.bytes, 14), png.size());
  EXPECT_EQ(Bytes(icon.bytes.begin() + 22, icon.bytes.end()), png);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IcoPngBitCount,
    ::testing::Values(PngKindCase{"Rgba8", 6, 8, 32}, PngKindCase{"Rgb8", 2, 8, 24},
                      PngKindCase{"Rgba16", 6, 16, 64}, PngKindCase{"Rgb16", 2, 16, 48},
                      PngKindCase{"Palette4", 3, 4, 4}, PngKindCase{"Palette8", 3, 8, 8},
                      PngKindCase{"Grey1", 0, 1, 1}, PngKindCase{"Grey16", 0, 16, 16},
                      PngKindCase{"GreyAlpha8", 4, 8, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Refusals ------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  Bytes png;  // what the PNG encoder gives
  const char* reasonStart;
};

class IcoRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(IcoRefusal, WritesNothingAndSaysWhy) {
  const RefusalCase& refusal = GetParam();
  const Picture picture = Pattern(refusal.width, refusal.height, Alpha::kOpaque);
  const EncodedIco icon = EncodeIco(picture.view(), [&](ConstPixelView) { return refusal.png; });
  EXPECT_TRUE(icon.bytes.empty());
  EXPECT_EQ(icon.reason.rfind(refusal.reasonStart, 0), 0u) << icon.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IcoRefusal,
    ::testing::Values(
        RefusalCase{"Width257", 257, 1, {}, "not written: ICO holds at most 256 x 256"},
        RefusalCase{"Height257", 1, 257, {}, "not written: ICO holds at most 256 x 256"},
        RefusalCase{"Huge", 1920, 1080, {}, "not written: ICO holds at most 256 x 256"},
        RefusalCase{"NoPixels", 0, 5, {}, "not written: the picture has no pixels"},
        RefusalCase{"EncoderGaveNothing", 256, 256, {}, "not written: the PNG encoder gave no"},
        RefusalCase{"EncoderGaveAJpeg", 256, 256, Bytes(40, 0xFF), "not written: the PNG"},
        RefusalCase{"TruncatedHead", 256, 4, Truncated(PngHead(256, 4, 8, 6), 30),
                    "not written: the PNG encoder gave no"},
        RefusalCase{"PngOfOtherSize", 256, 4, PngHead(256, 5, 8, 6),
                    "not written: the PNG encoder gave a 256 x 5 PNG for a 256 x 4 picture"},
        RefusalCase{"Rgba4BitIsNoPng", 256, 4, PngHead(256, 4, 4, 6),
                    "not written: the PNG encoder gave a PNG of colour type 6 and bit depth 4"},
        RefusalCase{"ColourType5IsNoPng", 4, 256, PngHead(4, 256, 8, 5),
                    "not written: the PNG encoder gave a PNG of colour type 5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IcoRefusal, SideOf256WithoutAnEncoder) {
  const Picture picture = Pattern(256, 1, Alpha::kOpaque);
  const EncodedIco icon = EncodeIco(picture.view(), nullptr);
  EXPECT_TRUE(icon.bytes.empty());
  EXPECT_NE(icon.reason, "");
}

TEST(IcoFits, SidesFrom1To256) {
  EXPECT_TRUE(FitsIco(1, 1));
  EXPECT_TRUE(FitsIco(256, 256));
  EXPECT_TRUE(FitsIco(256, 1));
  EXPECT_FALSE(FitsIco(257, 1));
  EXPECT_FALSE(FitsIco(1, 257));
  EXPECT_FALSE(FitsIco(0, 16));
  EXPECT_FALSE(FitsIco(16, -1));
}

// ---- Other readers see the input's pixels --------------------------------------------------

enum class Entry { kBmp, kRgbaPng, kRgbPng };

struct ReaderCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  Alpha alpha;
  Entry entry;
};

class IcoReaders : public ::testing::TestWithParam<ReaderCase> {
 protected:
  void SetUp() override {
    const ReaderCase& c = GetParam();
    picture_ = Pattern(c.width, c.height, c.alpha);
    const PngEncoder encoder = c.entry == Entry::kBmp      ? PngEncoder(NoPng)
                               : c.entry == Entry::kRgbPng ? PngEncoder(RgbPng)
                                                           : PngEncoder(RgbaPng);
    const EncodedIco icon = EncodeIco(picture_.view(), encoder);
    ASSERT_EQ(icon.reason, "");
    path_ = folder_ / (std::string(c.name) + ".ico");
    support::WriteBytes(path_, icon.bytes);
  }
  std::string BitDepth() const { return GetParam().entry == Entry::kRgbPng ? "24" : "32"; }

  support::TempDir folder_;
  Picture picture_;
  std::filesystem::path path_;
};

TEST_P(IcoReaders, IcotoolListsTheEntryWithoutWarnings) {
  if (!support::HasProgram("icotool")) GTEST_SKIP() << "icotool (icoutils) is not installed";
  const auto run = support::RunProgram({"icotool", "-l", path_.string()});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0);
  EXPECT_EQ(run->err, "");
  EXPECT_EQ(run->out, "--icon --index=1 --width=" + std::to_string(picture_.width) +
                          " --height=" + std::to_string(picture_.height) +
                          " --bit-depth=" + BitDepth() + " --palette-size=0\n");
}

TEST_P(IcoReaders, IcotoolExtractsThePixels) {
  if (!support::HasProgram("icotool")) GTEST_SKIP() << "icotool (icoutils) is not installed";
  if (!support::HasPillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
  const std::filesystem::path out = folder_ / "extracted";
  std::filesystem::create_directory(out);
  const auto run = support::RunProgram({"icotool", "-x", "-o", out.string(), path_.string()});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0);
  EXPECT_EQ(run->err, "");
  const std::vector<std::string> names = [&] {
    std::vector<std::string> found;
    for (const auto& file : std::filesystem::directory_iterator(out)) {
      found.push_back(file.path().filename());
    }
    return found;
  }();
  ASSERT_EQ(names.size(), 1u);
  const support::ProgramRun pillow = support::PillowRgba(out / names[0]);
  ASSERT_EQ(pillow.status, 0) << pillow.err;
  EXPECT_TRUE(pillow.out == support::RgbaBytes(picture_.view()));
}

TEST_P(IcoReaders, PillowSeesThePixels) {
  if (!support::HasPillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
  const support::ProgramRun pillow = support::PillowRgba(path_);
  ASSERT_EQ(pillow.status, 0) << pillow.err;
  EXPECT_EQ(pillow.err, "");
  EXPECT_TRUE(pillow.out == support::RgbaBytes(picture_.view()));
}

TEST_P(IcoReaders, ImageMagickSeesThePixels) {
  if (!support::HasProgram("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  const support::ProgramRun magick = support::MagickRgba(path_);
  ASSERT_EQ(magick.status, 0) << magick.err;
  EXPECT_EQ(magick.err, "");
  EXPECT_TRUE(magick.out == support::RgbaBytes(picture_.view()));
}

TEST_P(IcoReaders, FreeImageSeesThePixels) {
  const Bitmap loaded(FreeImage_Load(FIF_ICO, path_.c_str(), ICO_MAKEALPHA));
  ASSERT_TRUE(loaded);
  const Bitmap bitmap(FreeImage_ConvertTo32Bits(loaded.get()));
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(support::Pixels(bitmap.get()), support::Pixels(LibraryBitmap(picture_).get()));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, IcoReaders,
    ::testing::Values(ReaderCase{"OnePixel", 1, 1, Alpha::kOpaque, Entry::kBmp},
                      ReaderCase{"Favicon32x26", 32, 26, Alpha::kRamp, Entry::kBmp},
                      ReaderCase{"Line255x1", 255, 1, Alpha::kRamp, Entry::kBmp},
                      ReaderCase{"Column17x255", 17, 255, Alpha::kRamp, Entry::kBmp},
                      ReaderCase{"PartialAlpha48", 48, 48, Alpha::kRamp, Entry::kBmp},
                      ReaderCase{"Largest255", 255, 255, Alpha::kOpaque, Entry::kBmp},
                      ReaderCase{"RgbaPng256", 256, 256, Alpha::kRamp, Entry::kRgbaPng},
                      ReaderCase{"RgbPng256x10", 256, 10, Alpha::kOpaque, Entry::kRgbPng},
                      ReaderCase{"RgbaPng3x256", 3, 256, Alpha::kRamp, Entry::kRgbaPng}),
    [](const auto& info) { return std::string(info.param.name); });

// Real pictures of many kinds (the PngSuite copy: grey, palette, RGB, 1 to 16 bits a channel,
// with and without alpha or a transparent colour), as the tool decodes them to 32 bits, each
// through a view of the bitmap's own bottom-up memory: Pillow must see the library's pixels.
TEST(IcoRealPictures, PillowSeesEveryPngSuitePicture) {
  if (!support::HasPillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
  const support::TempDir folder;
  std::vector<std::filesystem::path> icons;
  std::vector<std::string> expected;  // each icon's pixels as Pillow prints them
  for (const auto& png : support::PngSuiteFiles()) {
    // As the tool decodes its inputs; null for the suite's broken files.
    const Bitmap bitmap = LoadBitmap32(FormatCode::kPng, png.string());
    if (!bitmap) continue;
    // The bitmap's own memory, its top row last: a view with a negative row step.
    const ConstPixelView view(reinterpret_cast<const Pixel*>(TopDownRow(bitmap.get(), 0)),
                              Width(bitmap.get()), Height(bitmap.get()),
                              -static_cast<std::ptrdiff_t>(FreeImage_GetPitch(bitmap.get()) / 4));
    const EncodedIco icon = EncodeIco(view, RgbaPng);
    ASSERT_EQ(icon.reason, "") << png;
    icons.push_back(folder / (png.stem().string() + ".ico"));
    support::WriteBytes(icons.back(), icon.bytes);
    expected.push_back(support::RgbaBytes(view));
  }
  ASSERT_GT(icons.size(), 40u);
  const support::ProgramRun pillow = support::PillowRgbaOfEach(icons);
  ASSERT_EQ(pillow.status, 0) << pillow.err;
  std::size_t at = 0;
  for (std::size_t i = 0; i < icons.size(); ++i) {
    EXPECT_TRUE(pillow.out.compare(at, expected[i].size(), expected[i]) == 0) << icons[i].stem();
    at += expected[i].size();
  }
  EXPECT_EQ(at, pillow.out.size());
}

}  // namespace
}  // namespace imgbatch::ico
