// The C interface of the B15 and TGF codecs: its files and pixels are the C++ core's for a table
// of pictures, its header calls refuse damaged files with the core's error and detail, and every
// argument it cannot use gives a status, not a crash or an exception.
#include "imgbatch/formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codecs/b15/b15_codec.h"
#include "codecs/tgf/tgf_codec.h"
#include "support/pixel_picture.h"

namespace imgbatch {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::PixelPicture;

Bytes BytesOf(const ByteBuffer& buffer) {
  return Bytes(buffer.bytes().begin(), buffer.bytes().end());
}

// A picture with opaque, invisible and graded pixels, runs longer than 255 when wide, as RGBA
// bytes (the C interface's order) and as the core's pixels.
struct TestPicture {
  std::uint32_t width;
  std::uint32_t height;
  Bytes rgba;
  PixelPicture core;
};

TestPicture MakePicture(std::uint32_t width, std::uint32_t height) {
  TestPicture picture{
      width,
      height,
      {},
      PixelPicture(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height))};
  std::vector<Pixel> pixels;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto red = static_cast<std::uint8_t>(x * 7 + y);
      const auto green = static_cast<std::uint8_t>(y * 13);
      const auto blue = static_cast<std::uint8_t>(x * y * 3);
      const auto alpha = static_cast<std::uint8_t>(y % 3 == 0 ? 255 : y % 3 == 1 ? 0 : x * 5);
      picture.rgba.insert(picture.rgba.end(), {red, green, blue, alpha});
      pixels.push_back({blue, green, red, alpha});
    }
  }
  picture.core =
      PixelPicture(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), pixels);
  return picture;
}

Bytes RgbaOf(const std::vector<Pixel>& pixels) {
  Bytes rgba;
  for (const Pixel& p : pixels) rgba.insert(rgba.end(), {p.red, p.green, p.blue, p.alpha});
  return rgba;
}

struct FormatCase {
  const char* name;
  bool tgf;
  int level;  // TGF only
};

Bytes EncodeWithC(const FormatCase& format, const TestPicture& picture) {
  const std::size_t bound = format.tgf ? imgbatch_tgf_encode_bound(picture.width, picture.height)
                                       : imgbatch_b15_encode_bound(picture.width, picture.height);
  Bytes file(bound);
  std::size_t size = 0;
  const imgbatch_status status =
      format.tgf ? imgbatch_tgf_encode(picture.rgba.data(), picture.width, picture.height,
                                       format.level, file.data(), file.size(), &size)
                 : imgbatch_b15_encode(picture.rgba.data(), picture.width, picture.height,
                                       file.data(), file.size(), &size);
  EXPECT_EQ(status, IMGBATCH_OK) << imgbatch_error_detail();
  EXPECT_LE(size, bound);
  file.resize(size);
  return file;
}

Bytes EncodeWithCore(const FormatCase& format, TestPicture& picture) {
  const ConstPixelView view = picture.core.View();
  if (!format.tgf) return BytesOf(b15::EncodeB15(view));
  return BytesOf(tgf::EncodeTGF(
      view, format.level < 0 ? tgf::TgfLevel::FromAlpha() : tgf::TgfLevel::Fixed(format.level)));
}

// The core's decode of a file, as RGBA bytes.
Bytes DecodeWithCore(const FormatCase& format, const Bytes& file) {
  const std::optional<own_format::PictureSize> size =
      format.tgf ? tgf::ReadTgfHeader(file) : b15::ReadB15Header(file);
  PixelPicture decoded(size->width, size->height);
  if (format.tgf) {
    tgf::DecodeTGF(file, decoded.View());
  } else {
    b15::DecodeB15(file, decoded.View());
  }
  return RgbaOf(decoded.Pixels());
}

struct SizeCase {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
};
const SizeCase kSizes[] = {
    {"OnePixel", 1, 1}, {"OddSides", 37, 23}, {"LongRuns", 600, 3}, {"OneColumn", 1, 40}};
const FormatCase kFormats[] = {{"B15", false, 0},
                               {"TgfFromAlpha", true, IMGBATCH_TGF_LEVEL_FROM_ALPHA},
                               {"TgfOpaque", true, 0},
                               {"TgfLevel16", true, 16},
                               {"TgfInvisible", true, 31}};

class FormatsRoundTrip : public ::testing::TestWithParam<std::tuple<FormatCase, SizeCase>> {};

TEST_P(FormatsRoundTrip, FilesAndPixelsAreTheCoresAndEveryByteIsStored) {
  const auto& [format, sizeCase] = GetParam();
  TestPicture picture = MakePicture(sizeCase.width, sizeCase.height);
  const Bytes file = EncodeWithC(format, picture);
  ASSERT_EQ(file, EncodeWithCore(format, picture));
  if (!format.tgf) {
    EXPECT_EQ(file.size(), imgbatch_b15_encode_bound(picture.width, picture.height));
  }

  imgbatch_picture_info info{};
  ASSERT_EQ(format.tgf ? imgbatch_tgf_read_header(file.data(), file.size(), &info)
                       : imgbatch_b15_read_header(file.data(), file.size(), &info),
            IMGBATCH_OK);
  EXPECT_EQ(info.width, picture.width);
  EXPECT_EQ(info.height, picture.height);
  ASSERT_EQ(info.rgba_size, picture.rgba.size());

  // A buffer of leftovers: the decode must store every byte of it, and nothing beyond.
  Bytes rgba(info.rgba_size + 4, 0xA5);
  ASSERT_EQ(format.tgf ? imgbatch_tgf_decode(file.data(), file.size(), rgba.data(), rgba.size())
                       : imgbatch_b15_decode(file.data(), file.size(), rgba.data(), rgba.size()),
            IMGBATCH_OK);
  EXPECT_EQ(Bytes(rgba.end() - 4, rgba.end()), Bytes(4, 0xA5));
  rgba.resize(info.rgba_size);
  EXPECT_EQ(rgba, DecodeWithCore(format, file));
}

INSTANTIATE_TEST_SUITE_P(Table, FormatsRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::ValuesIn(kSizes)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST(FormatsPixelOrder, RgbaBytesAreRedGreenBlueAlpha) {
  // The B15 worked example: two pixels of red 200, green 100, blue 50.
  const Bytes rgba = {200, 100, 50, 255, 200, 100, 50, 255};
  Bytes file(imgbatch_b15_encode_bound(2, 1));
  std::size_t size = 0;
  ASSERT_EQ(imgbatch_b15_encode(rgba.data(), 2, 1, file.data(), file.size(), &size), IMGBATCH_OK);
  EXPECT_EQ(file, (Bytes{0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x99, 0x99, 0xB9, 0x9D}));
  Bytes back(8);
  ASSERT_EQ(imgbatch_b15_decode(file.data(), file.size(), back.data(), back.size()), IMGBATCH_OK);
  EXPECT_EQ(back, (Bytes{203, 99, 51, 255, 203, 107, 59, 255}));
}

// A damaged or empty file: the header call and the decode give the same status, with the core's
// own detail when the core raised the error.
struct DamageCase {
  const char* name;
  bool tgf;
  Bytes file;
  imgbatch_status status;
};
class FormatsDamagedFile : public ::testing::TestWithParam<DamageCase> {};

std::string CoreDetail(const DamageCase& c) {
  try {
    if (c.tgf) {
      tgf::ReadTgfHeader(c.file);
    } else {
      b15::ReadB15Header(c.file);
    }
  } catch (const RuntimeError& error) {
    return error.detail();
  }
  return "";
}

TEST_P(FormatsDamagedFile, IsRefusedByTheHeaderCallAndTheDecodeAlike) {
  const DamageCase& c = GetParam();
  imgbatch_picture_info info{};
  const auto readHeader = c.tgf ? imgbatch_tgf_read_header : imgbatch_b15_read_header;
  const auto decode = c.tgf ? imgbatch_tgf_decode : imgbatch_b15_decode;
  EXPECT_EQ(readHeader(c.file.data(), c.file.size(), &info), c.status);
  EXPECT_EQ(imgbatch_error_detail(), CoreDetail(c));
  Bytes rgba(64);
  EXPECT_EQ(decode(c.file.data(), c.file.size(), rgba.data(), rgba.size()), c.status);
  EXPECT_EQ(imgbatch_error_detail(), CoreDetail(c));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatsDamagedFile,
    ::testing::Values(
        DamageCase{"B15Empty", false, {}, IMGBATCH_TRUNCATED},
        DamageCase{"B15WidthOnly", false, {2, 0}, IMGBATCH_TRUNCATED},
        DamageCase{"B15NegativeWidth", false, {0x00, 0x80, 1, 0}, IMGBATCH_OVERFLOW},
        DamageCase{"B15ZeroHeight", false, {5, 0, 0, 0, 0, 0, 0, 0}, IMGBATCH_NO_PICTURE},
        DamageCase{
            "B15ShortOfItsWords", false, {2, 0, 2, 0, 0, 0, 0, 0, 1, 2, 3}, IMGBATCH_TRUNCATED},
        DamageCase{"B15HugeSidesInTenBytes",
                   false,
                   {0xFF, 0x7F, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0},
                   IMGBATCH_TRUNCATED},
        DamageCase{"TgfEmpty", true, {}, IMGBATCH_TRUNCATED},
        DamageCase{"TgfNegativeHeight", true, {1, 0, 0x00, 0xFF, 0}, IMGBATCH_OVERFLOW},
        DamageCase{"TgfZeroWidth", true, {0, 0, 1, 0, 0}, IMGBATCH_NO_PICTURE},
        DamageCase{
            "TgfRunPastTheFile", true, {2, 0, 1, 0, 0x00, 0x02, 0xFF, 0xFF}, IMGBATCH_TRUNCATED},
        DamageCase{"TgfFieldAboveItsLevel",
                   true,
                   {1, 0, 1, 0, 0x1E, 0x01, 0x1F, 0x80, 0},
                   IMGBATCH_OVERFLOW},
        DamageCase{"TgfLevelAbove31", true, {1, 0, 1, 0, 0x20, 0x01, 0, 0, 0}, IMGBATCH_OVERFLOW}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatsArguments, AreCheckedBeforeAnythingIsReadOrWritten) {
  const Bytes rgba(4 * 4, 0x80);
  Bytes file(64);
  std::size_t size = 0;
  imgbatch_picture_info info{};
  const Bytes b15 = {1, 0, 1, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  struct Case {
    const char* name;
    imgbatch_status status;
    imgbatch_status expected;
  };
  const Case cases[] = {
      {"NullInfo", imgbatch_b15_read_header(b15.data(), b15.size(), nullptr),
       IMGBATCH_INVALID_ARGUMENT},
      {"NullFileWithASize", imgbatch_tgf_read_header(nullptr, 5, &info), IMGBATCH_INVALID_ARGUMENT},
      {"NullFileOfNoBytes", imgbatch_tgf_read_header(nullptr, 0, &info), IMGBATCH_TRUNCATED},
      {"NullPixels", imgbatch_b15_decode(b15.data(), b15.size(), nullptr, 4),
       IMGBATCH_INVALID_ARGUMENT},
      {"DecodeBufferTooSmall", imgbatch_b15_decode(b15.data(), b15.size(), file.data(), 3),
       IMGBATCH_BUFFER_TOO_SMALL},
      {"EncodeNullPixels", imgbatch_b15_encode(nullptr, 2, 2, file.data(), file.size(), &size),
       IMGBATCH_INVALID_ARGUMENT},
      {"EncodeNullSize",
       imgbatch_tgf_encode(rgba.data(), 2, 2, -1, file.data(), file.size(), nullptr),
       IMGBATCH_INVALID_ARGUMENT},
      {"EncodeZeroWidth", imgbatch_b15_encode(rgba.data(), 0, 2, file.data(), file.size(), &size),
       IMGBATCH_INVALID_ARGUMENT},
      {"EncodeWidthAbove32767",
       imgbatch_b15_encode(rgba.data(), 32768, 1, file.data(), file.size(), &size),
       IMGBATCH_OVERFLOW},
      {"EncodeCapacityOneShort",
       imgbatch_b15_encode(rgba.data(), 2, 2, file.data(), 8 + 2 * 4 - 1, &size),
       IMGBATCH_BUFFER_TOO_SMALL},
      {"TgfCapacityBelowTheBound",
       imgbatch_tgf_encode(rgba.data(), 2, 2, 0, file.data(), 5 + 4 * 4 - 1, &size),
       IMGBATCH_BUFFER_TOO_SMALL},
      {"TgfLevel32", imgbatch_tgf_encode(rgba.data(), 2, 2, 32, file.data(), file.size(), &size),
       IMGBATCH_OVERFLOW},
      {"TgfLevelMinus2",
       imgbatch_tgf_encode(rgba.data(), 2, 2, -2, file.data(), file.size(), &size),
       IMGBATCH_OVERFLOW},
      // 32767 x 32767 may need 4 GiB: refused before the 16 pixels given are read past.
      {"TgfFileAbove2GiB",
       imgbatch_tgf_encode(rgba.data(), 32767, 32767, -1, file.data(), SIZE_MAX, &size),
       IMGBATCH_OVERFLOW},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.name;
}

TEST(FormatsArguments, TheDetailSaysWhatWasFoundAndASuccessClearsIt) {
  Bytes file(8);
  std::size_t size = 0;
  const Bytes rgba(4);
  ASSERT_EQ(imgbatch_b15_encode(rgba.data(), 1, 1, file.data(), 8, &size),
            IMGBATCH_BUFFER_TOO_SMALL);
  EXPECT_STREQ(imgbatch_error_detail(), "10 bytes needed, 8 given");
  file.resize(10);
  ASSERT_EQ(imgbatch_b15_encode(rgba.data(), 1, 1, file.data(), file.size(), &size), IMGBATCH_OK);
  EXPECT_STREQ(imgbatch_error_detail(), "");
  EXPECT_EQ(size, 10U);
}

TEST(FormatsBounds, AreTheWritersSizesAndZeroOutsideTheSides) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::size_t b15, tgf;
  };
  const Case cases[] = {
      {"OnePixel", 1, 1, 10, 9},
      {"ZeroWidth", 0, 5, 0, 0},
      {"ZeroHeight", 5, 0, 0, 0},
      {"WidthAbove32767", 32768, 1, 0, 0},
      {"LargestPicture", 32767, 32767, 8 + std::size_t{2} * 32767 * 32767,
       5 + std::size_t{4} * 32767 * 32767},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imgbatch_b15_encode_bound(c.width, c.height), c.b15) << c.name;
    EXPECT_EQ(imgbatch_tgf_encode_bound(c.width, c.height), c.tgf) << c.name;
  }
}

TEST(FormatsMessages, EveryStatusHasItsOwnTextAndTheVersionIsTheProjects) {
  const imgbatch_status all[] = {IMGBATCH_OK,
                                 IMGBATCH_NO_PICTURE,
                                 IMGBATCH_BUFFER_TOO_SMALL,
                                 IMGBATCH_INVALID_ARGUMENT,
                                 IMGBATCH_OVERFLOW,
                                 IMGBATCH_OUT_OF_MEMORY,
                                 IMGBATCH_TRUNCATED,
                                 IMGBATCH_INTERNAL_ERROR};
  std::set<std::string> texts;
  for (const imgbatch_status status : all) texts.insert(imgbatch_status_message(status));
  EXPECT_EQ(texts.size(), std::size(all));
  EXPECT_STREQ(imgbatch_status_message(static_cast<imgbatch_status>(42)), "unknown status");
  EXPECT_STREQ(imgbatch_formats_version(), IMGBATCH_VERSION_FOR_TESTS);
}

}  // namespace
}  // namespace imgbatch
