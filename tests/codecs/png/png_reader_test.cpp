// Tests of the PNG reader: every PngSuite file against an independent decoder, the sample rules
// (no gamma, 16-bit top byte, tRNS at every depth) on files made here chunk by chunk, the
// metadata chunks (files made here and by Pillow), and damaged files: every truncation, CRC
// errors, bad IHDR values, sides too large for the data. Checked in the sanitizer build too:
//   cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIMGBATCH_SANITIZE=ON
//   cmake --build build-asan -j8 --target imgbatch_png_reader_test
//   build-asan/tests/codecs/png/imgbatch_png_reader_test
#include "codecs/png/png_reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codecs/png/png_writer.h"
#include "platform/sanitizer.h"
#include "support/test_support.h"

namespace imgbatch::png {
namespace {

namespace fs = std::filesystem;
namespace support = imgbatch::testing;
using Bytes = std::vector<std::uint8_t>;

// ---- PNG files made here, chunk by chunk ----------------------------------------------------

void PutBigEndian32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t Crc32(const Bytes& bytes, std::size_t from) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

Bytes Chunk(const std::string& type, const Bytes& data) {
  Bytes chunk;
  PutBigEndian32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
  PutBigEndian32(chunk, Crc32(chunk, 4));
  return chunk;
}

// A zlib stream of stored (uncompressed) deflate blocks: every byte of the scanlines sits at a
// known place, so a cut file holds a known number of whole rows.
Bytes Zlib(const Bytes& raw) {
  Bytes out = {0x78, 0x01};
  constexpr std::size_t kBlock = 65535;
  std::size_t at = 0;
  do {
    const std::size_t length = std::min(kBlock, raw.size() - at);
    const bool last = at + length == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(~length));
    out.push_back(static_cast<std::uint8_t>(~length >> 8));
    out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
               raw.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  } while (at < raw.size());
  std::uint32_t a = 1, b = 0;
  for (const std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  PutBigEndian32(out, b << 16 | a);
  return out;
}

Bytes Ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour,
           std::uint8_t interlace = 0) {
  Bytes data;
  PutBigEndian32(data, width);
  PutBigEndian32(data, height);
  data.insert(data.end(), {depth, colour, 0, 0, interlace});
  return data;
}

struct PngParts {
  Bytes ihdr;
  std::vector<std::pair<std::string, Bytes>> before;  // chunks between IHDR and IDAT
  Bytes scanlines;                                    // filter byte + samples, each row
  std::vector<std::pair<std::string, Bytes>> after;   // chunks between IDAT and IEND
  std::size_t idatPiece = 1 << 20;                    // IDAT chunks of at most this much
};

Bytes MakePng(const PngParts& parts) {
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto append = [&](const Bytes& chunk) {
    file.insert(file.end(), chunk.begin(), chunk.end());
  };
  append(Chunk("IHDR", parts.ihdr));
  for (const auto& [type, data] : parts.before) append(Chunk(type, data));
  const Bytes stream = Zlib(parts.scanlines);
  for (std::size_t at = 0; at < stream.size(); at += parts.idatPiece) {
    const std::size_t end = std::min(stream.size(), at + parts.idatPiece);
    append(Chunk("IDAT", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                               stream.begin() + static_cast<std::ptrdiff_t>(end))));
  }
  for (const auto& [type, data] : parts.after) append(Chunk(type, data));
  append(Chunk("IEND", {}));
  return file;
}

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// ---- Reading --------------------------------------------------------------------------------

struct Read {
  std::optional<PngInfo> info;
  bool decoded = false;
  std::string reason, warning;
  std::vector<Pixel> pixels;  // top row first
  PngMetadata metadata;       // after Decode
  bool direct = false;        // decoded without libspng
  bool opaqueAlphaGiven = false;
};

Read ReadPng(const Bytes& file, bool allowDirect = true,
             std::optional<std::uint8_t> opaqueAlpha = std::nullopt) {
  Read read;
  PngReader reader(file);
  reader.AllowDirectDecode(allowDirect);
  if (opaqueAlpha) reader.GiveOpaquePixels(*opaqueAlpha);
  read.info = reader.Info(read.reason);
  if (!read.info) return read;
  read.pixels.assign(static_cast<std::size_t>(read.info->width) * read.info->height,
                     Pixel{1, 2, 3, 4});  // not what any row decodes to by chance
  PixelView view(read.pixels.data(), read.info->width, read.info->height, read.info->width);
  read.decoded = reader.Decode(view, read.reason, read.warning);
  read.metadata = reader.Metadata();
  read.direct = reader.DecodedDirectly();
  read.opaqueAlphaGiven = reader.OpaqueAlphaGiven();
  return read;
}

// Pixels from red, green, blue, alpha quadruples.
std::vector<Pixel> FromRgba(const Bytes& rgba) {
  std::vector<Pixel> pixels;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
    pixels.push_back(Pixel{rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]});
  return pixels;
}

std::string Show(const Pixel& p) {
  char text[32];
  std::snprintf(text, sizeof text, "RGBA %02X %02X %02X %02X", p.red, p.green, p.blue, p.alpha);
  return text;
}

// Index of the first pixel that differs, or -1.
long FirstDifference(const std::vector<Pixel>& a, const std::vector<Pixel>& b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return static_cast<long>(i);
  return -1;
}

// ---- Independent decoders -------------------------------------------------------------------

bool Succeeds(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

bool HavePillow() {
  static const bool have = Succeeds("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1");
  return have;
}
bool HaveImageMagick() {
  // Some machines have a `convert` that is not ImageMagick's.
  static const bool have = Succeeds("convert -version 2>/dev/null | grep -q ImageMagick");
  return have;
}

// The file without gAMA, cHRM, sRGB and iCCP: ImageMagick turns a picture with gAMA 1.0 (as in
// PngSuite's basn files) from linear light into sRGB values, which is a colour conversion, not
// the samples. Pillow ignores those chunks either way.
Bytes WithoutColourChunks(const Bytes& file) {
  Bytes out(file.begin(), file.begin() + 8);
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const std::uint32_t length = static_cast<std::uint32_t>(file[at]) << 24 | file[at + 1] << 16 |
                                 file[at + 2] << 8 | file[at + 3];
    const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           file.begin() + static_cast<std::ptrdiff_t>(at + 8));
    const std::size_t end = at + 12 + length;
    if (type != "gAMA" && type != "cHRM" && type != "sRGB" && type != "iCCP")
      out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                 file.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return out;
}

// Pillow: Image.open(p).convert('RGBA'). Nothing when Pillow failed.
std::optional<std::vector<Pixel>> PillowPixels(const fs::path& png, const support::TempDir& dir) {
  const fs::path out = dir / "pillow.rgba";
  const std::string command =
      "/usr/bin/python3 -c \"import sys; from PIL import Image; "
      "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1])"
      ".convert('RGBA').tobytes())\" '" +
      png.string() + "' '" + out.string() + "'";
  if (!Succeeds(command)) return std::nullopt;
  return FromRgba(support::ReadBytes(out));
}

// ImageMagick at 16 bits a sample, big-endian, of which the test keeps the top byte: the same
// narrowing as the reader's, made here (ImageMagick's own -depth 8 rounds).
std::optional<std::vector<Pixel>> ImageMagickPixels(const fs::path& png,
                                                    const support::TempDir& dir) {
  const fs::path out = dir / "magick.rgba";
  if (!Succeeds("convert 'png:" + png.string() + "' -depth 16 -endian MSB 'rgba:" + out.string() +
                "' 2>/dev/null"))
    return std::nullopt;
  const Bytes wide = support::ReadBytes(out);
  Bytes top;
  for (std::size_t i = 0; i < wide.size(); i += 2) top.push_back(wide[i]);
  return FromRgba(top);
}

// ---- Every PngSuite file against an independent decoder --------------------------------------

std::vector<fs::path> AllPngSuiteFiles() {
  std::vector<fs::path> files = support::PngSuiteFiles();
  for (const auto& entry : fs::directory_iterator(support::PngSuiteDir() / "interlaced"))
    if (entry.path().extension() == ".png") files.push_back(entry.path());
  return files;
}

bool HasChunk(const Bytes& file, const std::string& type) {
  return std::search(file.begin(), file.end(), type.begin(), type.end()) != file.end();
}

class PngSuiteTest : public ::testing::TestWithParam<fs::path> {};

// Pillow is the reference, except for two kinds of file where it is wrong and ImageMagick is
// taken: 16-bit grey (Pillow opens it as 32-bit integers and clips them to 255 on conversion,
// so 0x0900 becomes 255, and then compares tRNS with the clipped value), and grey below 8 bits
// with tRNS (Pillow makes the transparent pixels opaque: 464 of ftbbn0g04's pixels).
TEST_P(PngSuiteTest, PixelsEqualTheIndependentDecoders) {
  const fs::path path = GetParam();
  const Bytes file = support::ReadBytes(path);
  const std::uint8_t depth = file[24], colour = file[25];
  const bool pillowIsWrong = colour == 0 && (depth == 16 || (depth < 8 && HasChunk(file, "tRNS")));
  if (pillowIsWrong ? !HaveImageMagick() : !HavePillow())
    GTEST_SKIP() << (pillowIsWrong ? "ImageMagick" : "Pillow") << " is not installed";

  const Read read = ReadPng(file);
  ASSERT_TRUE(read.decoded) << read.reason;
  EXPECT_EQ(read.warning, "");

  support::TempDir dir;
  const fs::path copy = dir / "plain.png";
  support::WriteBytes(copy, WithoutColourChunks(file));
  const auto reference = pillowIsWrong ? ImageMagickPixels(copy, dir) : PillowPixels(copy, dir);
  ASSERT_TRUE(reference.has_value());
  ASSERT_EQ(read.pixels.size(), reference->size());
  const long at = FirstDifference(read.pixels, *reference);
  EXPECT_EQ(at, -1) << "pixel " << at << ": " << Show(read.pixels[static_cast<std::size_t>(at)])
                    << ", the reference has " << Show((*reference)[static_cast<std::size_t>(at)]);
}

INSTANTIATE_TEST_SUITE_P(Files, PngSuiteTest, ::testing::ValuesIn(AllPngSuiteFiles()),
                         [](const auto& info) {
                           std::string name =
                               info.param.parent_path().filename().string() == "interlaced"
                                   ? "interlaced_"
                                   : "";
                           name += info.param.stem().string();
                           return name;
                         });

// FreeImage's loader raises blue 8 to 53 here (it applies gAMA 1.0); the samples are the pixels.
TEST(PngReaderTest, Basn6a08KeepsItsSamplesDespiteItsGamma) {
  const Bytes file = support::ReadBytes(support::PngSuiteDir() / "basn6a08.png");
  const Read read = ReadPng(file);
  ASSERT_TRUE(read.decoded) << read.reason;
  EXPECT_EQ(read.info->metadata.gamma, 100000u);
  // Row 0 of basn6a08: red 255 falling, green 0, blue 8, alpha 0 rising (per PngSuite's layout);
  // pixel 0 is (255, 0, 8, 0).
  EXPECT_EQ(Show(read.pixels[0]), "RGBA FF 00 08 00");
}

// ---- Sample rules on files made here ---------------------------------------------------------

struct SampleCase {
  const char* name;
  Bytes ihdr;
  std::vector<std::pair<std::string, Bytes>> before;
  Bytes scanlines;
  std::vector<Pixel> expected;  // top row first
};

Pixel Rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return {b, g, r, a};
}

std::vector<SampleCase> SampleCases() {
  return {
      {"grey_4_bit_trns_matches_only_its_value",
       Ihdr(3, 1, 4, 0),
       {{"tRNS", {0, 3}}},
       {0, 0x34, 0x30},  // samples 3, 4, 3 (the last nibble is padding)
       {Rgba(0x33, 0x33, 0x33, 0), Rgba(0x44, 0x44, 0x44, 255), Rgba(0x33, 0x33, 0x33, 0)}},
      {"grey_1_bit_trns_white",
       Ihdr(2, 1, 1, 0),
       {{"tRNS", {0, 1}}},
       {0, 0x80},
       {Rgba(255, 255, 255, 0), Rgba(0, 0, 0, 255)}},
      {"grey_2_bit_expands_by_repetition",
       Ihdr(4, 1, 2, 0),
       {},
       {0, 0x1B},
       {Rgba(0, 0, 0, 255), Rgba(0x55, 0x55, 0x55, 255), Rgba(0xAA, 0xAA, 0xAA, 255),
        Rgba(255, 255, 255, 255)}},
      {"grey_16_bit_trns_compares_all_16_bits",
       Ihdr(2, 1, 16, 0),
       {{"tRNS", {0x12, 0x34}}},
       {0, 0x12, 0x34, 0x12, 0x35},
       {Rgba(0x12, 0x12, 0x12, 0), Rgba(0x12, 0x12, 0x12, 255)}},
      {"rgb_16_bit_keeps_the_top_byte_without_rounding",
       Ihdr(1, 1, 16, 2),
       {},
       {0, 0x12, 0xFF, 0xAB, 0x80, 0x00, 0x7F},
       {Rgba(0x12, 0xAB, 0x00, 255)}},
      {"rgba_16_bit_alpha_keeps_the_top_byte",
       Ihdr(1, 1, 16, 6),
       {},
       {0, 0xFF, 0xFF, 0, 0, 0x01, 0x00, 0x7F, 0xFF},
       {Rgba(255, 0, 1, 0x7F)}},
      {"rgb_8_bit_trns_and_gamma_not_applied",
       Ihdr(2, 1, 8, 2),
       {{"gAMA", {0, 1, 0x86, 0xA0}}, {"tRNS", {0, 10, 0, 20, 0, 30}}},
       {0, 10, 20, 30, 10, 20, 31},
       {Rgba(10, 20, 30, 0), Rgba(10, 20, 31, 255)}},
      {"palette_trns_shorter_than_the_palette",
       Ihdr(3, 1, 2, 3),
       {{"PLTE", {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {"tRNS", {0x40}}},
       {0, 0x18},  // indexes 0, 1, 2
       {Rgba(1, 2, 3, 0x40), Rgba(4, 5, 6, 255), Rgba(7, 8, 9, 255)}},
      {"grey_alpha_8_bit", Ihdr(1, 1, 8, 4), {}, {0, 0x80, 0x11}, {Rgba(0x80, 0x80, 0x80, 0x11)}},
      {"filtered_rows_sub_and_up",
       Ihdr(2, 2, 8, 0),
       {},
       {1, 10, 5, 2, 1, 1},
       {Rgba(10, 10, 10, 255), Rgba(15, 15, 15, 255), Rgba(11, 11, 11, 255),
        Rgba(16, 16, 16, 255)}},
  };
}

class SampleRuleTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleRuleTest, PixelsFollowTheRule) {
  const SampleCase& c = GetParam();
  const Read read = ReadPng(MakePng({c.ihdr, c.before, c.scanlines, {}}));
  ASSERT_TRUE(read.decoded) << read.reason;
  EXPECT_EQ(read.warning, "");
  ASSERT_EQ(read.pixels.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i)
    EXPECT_EQ(Show(read.pixels[i]), Show(c.expected[i])) << "pixel " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, SampleRuleTest, ::testing::ValuesIn(SampleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Metadata -------------------------------------------------------------------------------

TEST(PngMetadataTest, EveryKeptChunkIsReadAsStored) {
  const Bytes profile = Text("a profile's bytes, not a real profile");
  const Bytes exif = {'M', 'M', 0, '*', 0, 0, 0, 8, 0, 0};
  PngParts parts{Ihdr(1, 1, 8, 2), {}, {0, 1, 2, 3}, {}};
  Bytes chrm;
  for (std::uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u})
    PutBigEndian32(chrm, v);
  Bytes phys;
  PutBigEndian32(phys, 2835);
  PutBigEndian32(phys, 3780);
  phys.push_back(1);
  parts.before = {
      {"gAMA", {0, 0, 0xB1, 0x8F}},  // 45455
      {"cHRM", chrm},
      {"sRGB", {1}},
      {"iCCP", Concat({Text("test profile"), {0, 0}, Zlib(profile)})},
      {"pHYs", phys},
      {"tEXt", Concat({Text("Title"), {0}, {'c', 'a', 'f', 0xE9}})},  // Latin-1 e acute
      {"zTXt", Concat({Text("Comment"), {0, 0}, Zlib(Text("packed words"))})},
      {"iTXt",
       Concat({Text("Author"), {0, 0, 0}, Text("en"), {0}, {0}, Text("\xE2\x98\x83 snowman")})},
      {"eXIf", exif},
  };
  parts.after = {{"tEXt", Concat({Text("Software"), {0}, Text("after the pixels")})}};

  PngMetadata before;
  before.gamma = 45455;
  before.chromaticities = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
  before.srgbIntent = 1;
  before.iccProfile = profile;
  before.iccName = "test profile";
  before.pixelsPerMetre = std::pair{2835u, 3780u};
  before.texts = {
      {"Title", "caf\xC3\xA9"}, {"Comment", "packed words"}, {"Author", "\xE2\x98\x83 snowman"}};
  before.exif = exif;
  PngMetadata whole = before;
  whole.texts.emplace_back("Software", "after the pixels");

  const Read read = ReadPng(MakePng(parts));
  ASSERT_TRUE(read.decoded) << read.reason;
  EXPECT_EQ(read.warning, "");
  EXPECT_TRUE(read.info->metadata == before);
  EXPECT_TRUE(read.metadata == whole);
  EXPECT_EQ(read.metadata.texts.size(), 4u);
}

TEST(PngMetadataTest, AbsentChunksLeaveEverythingEmpty) {
  PngParts parts{Ihdr(1, 1, 8, 0), {}, {0, 7}, {}};
  // pHYs without a unit is an aspect ratio only.
  parts.before = {{"pHYs", {0, 0, 0, 1, 0, 0, 0, 2, 0}}};
  const Read read = ReadPng(MakePng(parts));
  ASSERT_TRUE(read.decoded) << read.reason;
  EXPECT_TRUE(read.metadata == PngMetadata{});
}

// Written by Pillow, an independent writer: the values given to it come back.
TEST(PngMetadataTest, WhatPillowWritesIsRead) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow is not installed";
  support::TempDir dir;
  const fs::path png = dir / "pillow.png";
  const std::string script =
      "import sys\n"
      "from PIL import Image, PngImagePlugin\n"
      "info = PngImagePlugin.PngInfo()\n"
      "info.add_text('Title', 'caf\\xe9')\n"
      "info.add_itxt('Comment', '\\u2603 snow', zip=True)\n"
      "info.add_text('Author', 'packed', zip=True)\n"
      "Image.new('RGBA', (3, 2), (10, 20, 30, 40)).save(sys.argv[1], pnginfo=info,\n"
      "    dpi=(300, 300), icc_profile=b'ABCDprofile' * 10,\n"
      "    exif=b'Exif\\x00\\x00MM\\x00*\\x00\\x00\\x00\\x08\\x00\\x00')\n";
  support::WriteText(dir / "write.py", script);
  ASSERT_TRUE(
      Succeeds("/usr/bin/python3 '" + (dir / "write.py").string() + "' '" + png.string() + "'"));
  const Read read = ReadPng(support::ReadBytes(png));
  ASSERT_TRUE(read.decoded) << read.reason;
  Bytes profile;
  for (int i = 0; i < 10; ++i) {
    const Bytes piece = Text("ABCDprofile");
    profile.insert(profile.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(read.metadata.iccProfile, profile);
  // 300 dots per inch = 11811 per metre, rounded.
  EXPECT_EQ(read.metadata.pixelsPerMetre, (std::pair{11811u, 11811u}));
  EXPECT_EQ(read.metadata.exif, (Bytes{'M', 'M', 0, '*', 0, 0, 0, 8, 0, 0}));
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"Title", "caf\xC3\xA9"}, {"Comment", "\xE2\x98\x83 snow"}, {"Author", "packed"}};
  EXPECT_EQ(read.metadata.texts, texts);
  EXPECT_EQ(Show(read.pixels[5]), "RGBA 0A 14 1E 28");
}

// ---- Damaged files --------------------------------------------------------------------------

// 8 x 8 RGB, every row different, the image data in IDAT chunks of 40 bytes.
PngParts SmallPicture() {
  PngParts parts{Ihdr(8, 8, 8, 2), {{"tEXt", Concat({Text("Title"), {0}, Text("small")})}}, {}, {}};
  for (int row = 0; row < 8; ++row) {
    parts.scanlines.push_back(0);
    for (int x = 0; x < 8; ++x)
      parts.scanlines.insert(parts.scanlines.end(), {static_cast<std::uint8_t>(row * 30),
                                                     static_cast<std::uint8_t>(x * 30),
                                                     static_cast<std::uint8_t>(200 - row * 20)});
  }
  parts.idatPiece = 40;
  return parts;
}

std::size_t OffsetOf(const Bytes& file, const std::string& type) {
  return static_cast<std::size_t>(std::search(file.begin(), file.end(), type.begin(), type.end()) -
                                  file.begin()) -
         4;
}

// Cut the file at every length: before the image data there is no picture; inside it, the
// rows that the data holds (each equal to the whole file's row) and transparent black below,
// with a warning; after it, the whole picture, with a warning.
void CheckEveryTruncation(const Bytes& file, bool interlaced) {
  const Read whole = ReadPng(file);
  ASSERT_TRUE(whole.decoded) << whole.reason;
  ASSERT_EQ(whole.warning, "");
  const std::size_t firstIdat = OffsetOf(file, "IDAT");
  const std::size_t iend = OffsetOf(file, "IEND");
  std::size_t rowsBefore = 0;
  for (std::size_t length = 0; length < file.size(); ++length) {
    SCOPED_TRACE("cut at " + std::to_string(length) + " of " + std::to_string(file.size()));
    const Read read =
        ReadPng(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length)));
    if (length <= firstIdat) {
      EXPECT_FALSE(read.decoded);
      EXPECT_NE(read.reason, "");
      continue;
    }
    if (!read.decoded) {  // no whole row in the data yet
      EXPECT_NE(read.reason, "");
      EXPECT_EQ(rowsBefore, 0u);
      continue;
    }
    EXPECT_NE(read.warning, "");
    if (length >= iend + 8) {
      EXPECT_EQ(FirstDifference(read.pixels, whole.pixels), -1);
      continue;
    }
    const Pixel clear{0, 0, 0, 0};
    const auto width = static_cast<std::size_t>(read.info->width);
    std::size_t rows = 0;
    for (std::size_t row = 0; row * width < read.pixels.size(); ++row) {
      if (interlaced) {
        // A pass fills some pixels of a row: each is the whole file's pixel or still clear.
        for (std::size_t x = 0; x < width; ++x) {
          const Pixel& got = read.pixels[row * width + x];
          ASSERT_TRUE(got == whole.pixels[row * width + x] || got == clear)
              << "pixel " << x << "," << row;
        }
        continue;
      }
      const bool decoded =
          std::equal(whole.pixels.begin() + static_cast<std::ptrdiff_t>(row * width),
                     whole.pixels.begin() + static_cast<std::ptrdiff_t>((row + 1) * width),
                     read.pixels.begin() + static_cast<std::ptrdiff_t>(row * width));
      if (decoded) {
        EXPECT_EQ(row, rows) << "a decoded row after a missing one";
        ++rows;
      } else {
        for (std::size_t x = 0; x < width; ++x)
          ASSERT_TRUE(read.pixels[row * width + x] == clear) << "pixel " << x << "," << row;
      }
    }
    if (!interlaced) {
      EXPECT_GE(rows, rowsBefore) << "a longer file gave fewer rows";
      rowsBefore = rows;
    }
  }
}

TEST(PngDamageTest, EveryTruncationOfAFileWithManyIdatChunks) {
  CheckEveryTruncation(MakePng(SmallPicture()), false);
}

TEST(PngDamageTest, EveryTruncationOfAPngSuiteFileWithOneIdatChunk) {
  CheckEveryTruncation(support::ReadBytes(support::PngSuiteDir() / "basn2c08.png"), false);
}

TEST(PngDamageTest, EveryTruncationOfAnInterlacedFile) {
  CheckEveryTruncation(support::ReadBytes(support::PngSuiteDir() / "ibasn6a16.png"), true);
}

TEST(PngDamageTest, CutHalfWayGivesTheTopRowsAndAWarning) {
  const Bytes file = MakePng(SmallPicture());
  const Read read = ReadPng(
      Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(OffsetOf(file, "IDAT") + 98)));
  ASSERT_TRUE(read.decoded) << read.reason;
  // 78 bytes of the zlib stream: its 2-byte header, a 5-byte block header, 71 bytes of the
  // 25-byte rows.
  EXPECT_EQ(read.warning,
            "the file ends inside its image data; image data: IDAT stream too short; 2 of 8 rows "
            "decoded");
}

// A file (found by the fuzzer) whose tEXt chunk after the image data claims 64 MiB where a few
// hundred bytes follow: the picture is whole, with the same warning as the file cut where that
// chunk begins, and nothing of the claimed size is allocated (the decode runs in a child whose
// address space has 24 MiB to spare).
TEST(PngDamageTest, ACutChunkThatClaimsMuchCostsNothing) {
  if (platform::kUnderSanitizer) GTEST_SKIP() << "no address-space limit under the sanitizers";
  const Bytes file =
      support::ReadBytes(support::TestDataDir() / "png" / "cut-text-claims-64mb.png");
  const std::size_t idat = OffsetOf(file, "IDAT");
  std::size_t idatLength = 0;
  for (std::size_t i = 0; i < 4; ++i) idatLength = idatLength << 8 | file[idat + i];
  const std::size_t cutAt = idat + 12 + idatLength;  // length, type, data, CRC
  const Read expected =
      ReadPng(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cutAt)));
  ASSERT_TRUE(expected.decoded) << expected.reason;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                     (rlim_t{24} << 20);
    setrlimit(RLIMIT_AS, &limit);
    const Read read = ReadPng(file);
    const bool same = read.decoded && read.warning == expected.warning &&
                      FirstDifference(read.pixels, expected.pixels) == -1;
    ::_exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

struct CorruptionCase {
  const char* name;
  std::string chunk;  // the chunk whose first data byte is changed (its CRC left as it was)
  int occurrence;     // which one of that type, 0 the first
  bool picture;
  bool warning;
  bool wholePicture;
};

class CrcErrorTest : public ::testing::TestWithParam<CorruptionCase> {};

TEST_P(CrcErrorTest, DamageIsHandledAsDesigned) {
  const CorruptionCase& c = GetParam();
  Bytes file = MakePng(SmallPicture());
  const Read whole = ReadPng(file);
  std::size_t at = 0;
  for (int n = 0; n <= c.occurrence; ++n) {
    at = static_cast<std::size_t>(std::search(file.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                              file.end(), c.chunk.begin(), c.chunk.end()) -
                                  file.begin());
  }
  ASSERT_LT(at + 4, file.size());
  file[at + 4] ^= 0x10;
  const Read read = ReadPng(file);
  EXPECT_EQ(read.decoded, c.picture) << read.reason;
  if (!c.picture) {
    EXPECT_NE(read.reason, "");
    return;
  }
  EXPECT_EQ(read.warning != "", c.warning) << read.warning;
  EXPECT_EQ(FirstDifference(read.pixels, whole.pixels) == -1, c.wholePicture);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrcErrorTest,
    ::testing::Values(CorruptionCase{"ihdr_is_no_picture", "IHDR", 0, false, false, false},
                      CorruptionCase{"first_idat_is_no_picture", "IDAT", 0, false, false, false},
                      CorruptionCase{"third_idat_keeps_the_rows_before_it", "IDAT", 2, true, true,
                                     false},
                      CorruptionCase{"ancillary_text_is_skipped", "tEXt", 0, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeaderCase {
  const char* name;
  Bytes file;
  std::string reason;
};

Bytes WithIhdr(Bytes ihdr, std::size_t idatBytes = 20) {
  PngParts parts{std::move(ihdr), {}, Bytes(idatBytes, 0), {}};
  return MakePng(parts);
}

// A valid 1 x 1 grey IHDR with byte `index` of its 13 set to `value`.
Bytes IhdrByte(std::size_t index, std::uint8_t value) {
  Bytes ihdr = Ihdr(1, 1, 8, 0);
  ihdr[index] = value;
  return ihdr;
}

class BadHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BadHeaderTest, NoPictureAndTheReason) {
  const HeaderCase& c = GetParam();
  const Read read = ReadPng(c.file);
  EXPECT_FALSE(read.info.has_value());
  EXPECT_FALSE(read.decoded);
  EXPECT_EQ(read.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadHeaderTest,
    ::testing::Values(
        HeaderCase{"empty", {}, "not a PNG file"},
        HeaderCase{"gif", Text("GIF89a\x01\0\x01\0\0\0\0"), "not a PNG file"},
        HeaderCase{"signature_only",
                   {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
                   "the file ends inside its header"},
        HeaderCase{"width_0", WithIhdr(Ihdr(0, 1, 8, 0)), "IHDR: width 0"},
        HeaderCase{"height_0", WithIhdr(Ihdr(1, 0, 8, 0)), "IHDR: height 0"},
        HeaderCase{"width_2_to_the_31", WithIhdr(Ihdr(0x80000000u, 1, 8, 0)),
                   "IHDR: width 2147483648"},
        HeaderCase{"width_above_the_largest_side", WithIhdr(Ihdr(kLargestSide + 1, 1, 8, 0)),
                   "IHDR: width 1048577 is above the largest side, 1048576"},
        HeaderCase{"height_above_the_largest_side", WithIhdr(Ihdr(1, kLargestSide + 1, 8, 0)),
                   "IHDR: height 1048577 is above the largest side, 1048576"},
        HeaderCase{"too_many_pixels", WithIhdr(Ihdr(kLargestSide, kLargestSide, 1, 0)),
                   "IHDR: 1048576 x 1048576 is more than 1073741824 pixels"},
        HeaderCase{"huge_sides_in_a_tiny_file", WithIhdr(Ihdr(1 << 15, 1 << 15, 8, 6)),
                   "IDAT: 31 bytes of image data cannot hold a 32768 x 32768 picture"},
        HeaderCase{"bit_depth_3", WithIhdr(Ihdr(1, 1, 3, 0)),
                   "IHDR: bit depth 3 with colour type 0"},
        HeaderCase{"palette_16_bit", WithIhdr(Ihdr(1, 1, 16, 3)),
                   "IHDR: bit depth 16 with colour type 3"},
        HeaderCase{"colour_type_1", WithIhdr(Ihdr(1, 1, 8, 1)), "IHDR: colour type 1"},
        HeaderCase{"compression_1", WithIhdr(IhdrByte(10, 1)), "IHDR: compression method 1"},
        HeaderCase{"filter_1", WithIhdr(IhdrByte(11, 1)), "IHDR: filter method 1"},
        HeaderCase{"interlace_2", WithIhdr(Ihdr(1, 1, 8, 0, 2)), "IHDR: interlace method 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The direct decode against libspng's ----------------------------------------------------

// Both reads of `file`: with the direct decode allowed, and through libspng alone. Everything a
// caller sees must be the same.
void ExpectTheSameAsLibspng(const Bytes& file, bool direct) {
  const Read read = ReadPng(file);
  const Read library = ReadPng(file, false);
  EXPECT_EQ(read.direct, direct);
  EXPECT_FALSE(library.direct);
  EXPECT_EQ(read.decoded, library.decoded);
  EXPECT_EQ(read.reason, library.reason);
  EXPECT_EQ(read.warning, library.warning);
  const long at = FirstDifference(read.pixels, library.pixels);
  EXPECT_EQ(at, -1) << "pixel " << at;
  EXPECT_TRUE(read.metadata == library.metadata);
}

TEST(PngDirectDecodeTest, EveryPngSuiteFileDecodesAsThroughLibspng) {
  std::size_t direct = 0;
  for (const fs::path& path : AllPngSuiteFiles()) {
    SCOPED_TRACE(path.filename().string());
    const Bytes file = support::ReadBytes(path);
    const std::uint8_t depth = file[24], colour = file[25], interlace = file[28];
    const bool eligible =
        depth == 8 && interlace == 0 && (colour == 6 || (colour == 2 && !HasChunk(file, "tRNS")));
    ExpectTheSameAsLibspng(file, eligible && path.filename().string()[0] != 'x');
    direct += eligible ? 1 : 0;
  }
  EXPECT_EQ(direct, 3u);  // basn2c08, basn6a08 and ftp0n2c08; the others have other depths
}

// Rows of every filter type over samples that differ from pixel to pixel and row to row, made by
// the own writer at each level (its deflate engines make different streams), large enough that
// the band of rows is refilled many times and a match reaches back across the refill.
TEST(PngDirectDecodeTest, WrittenPicturesAtEveryLevelDecodeAsThroughLibspng) {
  for (const bool alpha : {false, true}) {
    for (const auto& [width, height] : {std::pair{1, 1}, {3, 700}, {1500, 400}, {9000, 12}}) {
      std::vector<Pixel> pixels(static_cast<std::size_t>(width) * height);
      std::uint32_t noise = 12345;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          noise = noise * 1103515245u + 12345u;
          const auto n = static_cast<std::uint8_t>(noise >> 27);
          // Smooth bands, flat runs and noise, so that every filter wins somewhere.
          const auto smooth = static_cast<std::uint8_t>(x + 2 * y);
          const std::uint8_t flat = (x / 64 + y / 32) % 2 == 0 ? 40 : 200;
          const std::uint8_t value = y % 3 == 0 ? smooth : y % 3 == 1 ? flat : n;
          pixels[static_cast<std::size_t>(y) * width + x] =
              Pixel{value, static_cast<std::uint8_t>(value ^ n), smooth,
                    alpha ? static_cast<std::uint8_t>(255 - x % 256) : std::uint8_t{255}};
        }
      }
      const ConstPixelView view(pixels.data(), width, height, width);
      for (const PngLevel level : {PngLevel::kFast, PngLevel::kDefault, PngLevel::kSmall}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) +
                     (alpha ? " RGBA " : " RGB ") + std::string(PngLevelName(level)));
        PngEncoder encoder;
        const Bytes file = encoder.Encode(view, PngMetadata{}, level);
        ExpectTheSameAsLibspng(file, true);
        const Read read = ReadPng(file);
        EXPECT_EQ(FirstDifference(read.pixels, pixels), -1);
      }
    }
  }
}

// A job that writes one alpha into every pixel asks the reader for it: the own decode gives it
// to the pixels of an RGB file, and every other file is read as ever, for the job to fill.
TEST(PngDirectDecodeTest, OpaquePixelsTakeTheAlphaAskedForAndNoOthers) {
  const fs::path suite = support::TestDataDir() / "pngsuite";
  struct Case {
    const char* file;
    bool given;
  };
  for (const Case& c :
       {Case{"basn2c08.png", true}, Case{"ftp0n2c08.png", true}, Case{"basn6a08.png", false},
        Case{"ftbrn2c08.png", false}, Case{"basn2c16.png", false}, Case{"ibasn2c08.png", false}}) {
    SCOPED_TRACE(c.file);
    const Bytes file = support::ReadBytes(suite / c.file);
    const Read plain = ReadPng(file);
    const Read asked = ReadPng(file, true, 77);
    ASSERT_TRUE(plain.decoded && asked.decoded);
    EXPECT_FALSE(plain.opaqueAlphaGiven);
    EXPECT_EQ(asked.opaqueAlphaGiven, c.given);
    std::vector<Pixel> expected = plain.pixels;
    if (c.given) {
      for (Pixel& pixel : expected) pixel.alpha = 77;
    }
    EXPECT_EQ(FirstDifference(asked.pixels, expected), -1);
  }
}

// The files that the direct decode leaves to libspng, sound or damaged: the same picture, reason
// and warning as libspng's.
TEST(PngDirectDecodeTest, FilesItDoesNotTakeGoThroughLibspng) {
  const Bytes sound = MakePng(SmallPicture());
  const auto edited = [&](const std::function<void(PngParts&)>& edit) {
    PngParts parts = SmallPicture();
    edit(parts);
    return MakePng(parts);
  };
  // The zlib stream of the small picture, changed, in one IDAT chunk.
  const auto withStream = [&](const std::function<void(Bytes&)>& edit) {
    PngParts parts = SmallPicture();
    Bytes stream = Zlib(parts.scanlines);
    edit(stream);
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Bytes& chunk : {Chunk("IHDR", parts.ihdr), Chunk("IDAT", stream), Chunk("IEND", {})})
      file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
  };
  // The first data byte (for IEND the CRC) of the chunk of `type`, `occurrence` counted from 0.
  const auto flipped = [&](const std::string& type, int occurrence) {
    Bytes file = sound;
    auto at = file.begin();
    for (int n = 0; n <= occurrence; ++n)
      at = std::search(at + 1, file.end(), type.begin(), type.end());
    at[4] ^= 0x10;
    return file;
  };
  struct Case {
    const char* name;
    Bytes file;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"sound, many IDAT chunks", sound, true},
      {"a text after the image data", edited([](PngParts& p) {
         p.after = {{"tEXt", Concat({Text("Late"), {0}, Text("x")})}};
       }),
       true},
      {"texts, EXIF and a time after the image data", edited([](PngParts& p) {
         p.after = {{"zTXt", Concat({Text("Z"), {0, 0}, Zlib(Text("packed"))})},
                    {"tIME", {7, 234, 12, 25, 10, 0, 0}},
                    {"eXIf", Concat({Text("MM"), {0, 42, 0, 0, 0, 8, 0, 0}})},
                    {"iTXt", Concat({Text("I"), {0, 0, 0, 0, 0}, Text("utf-8")})}};
       }),
       true},
      {"a second pHYs after the image data", edited([](PngParts& p) {
         const Bytes phys = {0, 0, 11, 19, 0, 0, 11, 19, 1};
         p.before.push_back({"pHYs", phys});
         p.after = {{"pHYs", phys}};
       }),
       true},
      {"a second eXIf after the image data", edited([](PngParts& p) {
         const Bytes exif = Concat({Text("II"), {42, 0, 8, 0, 0, 0, 0, 0}});
         p.before.push_back({"eXIf", exif});
         p.after = {{"eXIf", exif}};
       }),
       true},
      {"a damaged text after the image data",
       [&] {
         Bytes file = edited([](PngParts& p) {
           p.after = {{"tEXt", Concat({Text("Late"), {0}, Text("x")})}};
         });
         const std::string type = "tEXt";
         auto at = std::find_end(file.begin(), file.end(), type.begin(), type.end());
         at[4] ^= 1;
         return file;
       }(),
       true},
      {"image data again after a text",
       [&] {
         Bytes file = edited([](PngParts& p) {
           p.after = {{"tEXt", Concat({Text("Late"), {0}, Text("x")})}};
         });
         const Bytes more = Chunk("IDAT", Zlib(Bytes(25, 0)));
         file.insert(file.end() - 12, more.begin(), more.end());
         return file;
       }(),
       false},
      {"RGB with tRNS", edited([](PngParts& p) {
         p.before.push_back({"tRNS", {0, 1, 0, 2, 0, 3}});
       }),
       false},
      {"the data of the first IDAT damaged", flipped("IDAT", 0), false},
      {"the data of the third IDAT damaged", flipped("IDAT", 2), false},
      {"IEND damaged", flipped("IEND", 0), false},
      {"no IEND", Bytes(sound.begin(), sound.end() - 12), false},
      {"a window of 16 KiB", withStream([](Bytes& z) {
         z[0] = 0x68;
         z[1] = 0x81;
       }),
       true},
      {"a window of 64 KiB", withStream([](Bytes& z) {
         z[0] = 0x88;
         z[1] = 0x1C;
       }),
       false},
      {"a preset dictionary", withStream([](Bytes& z) { z[1] = 0x20; }), false},
      {"a bad check value", withStream([](Bytes& z) { z[1] ^= 1; }), false},
      {"a wrong Adler-32", withStream([](Bytes& z) { z.back() ^= 1; }), false},
      {"a filter type of 5", withStream([](Bytes& z) { z[7] = 5; }), false},
      {"data after the stream", withStream([](Bytes& z) { z.push_back(0); }), false},
      {"the stream short of the last row", withStream([](Bytes& z) {
         // One stored block of all the rows but the last: the length fields and the Adler-32 of
         // what is left.
         const std::size_t kept = 7 * 25;
         z[2] = 1;
         z[3] = static_cast<std::uint8_t>(kept);
         z[4] = 0;
         z[5] = static_cast<std::uint8_t>(~kept);
         z[6] = 0xFF;
         z.resize(7 + kept);
         std::uint32_t a = 1, b = 0;
         for (std::size_t i = 7; i < z.size(); ++i) {
           a = (a + z[i]) % 65521;
           b = (b + a) % 65521;
         }
         PutBigEndian32(z, b << 16 | a);
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectTheSameAsLibspng(c.file, c.direct);
  }
}

TEST(PngReaderTest, ViewOfTheWrongSizeIsRefused) {
  const Bytes file = MakePng(SmallPicture());
  PngReader reader(file);
  std::string reason, warning;
  ASSERT_TRUE(reader.Info(reason).has_value()) << reason;
  std::vector<Pixel> pixels(8 * 7);
  EXPECT_FALSE(reader.Decode(PixelView(pixels.data(), 8, 7, 8), reason, warning));
  EXPECT_EQ(reason, "the picture is 8 x 8, the view 8 x 7");
}

TEST(PngReaderTest, DecodeWithoutInfoReadsTheHeaderItself) {
  const Bytes file = MakePng(SmallPicture());
  PngReader reader(file);
  std::vector<Pixel> pixels(8 * 8);
  std::string reason, warning;
  EXPECT_TRUE(reader.Decode(PixelView(pixels.data(), 8, 8, 8), reason, warning)) << reason;
  EXPECT_EQ(Show(pixels[8 * 7 + 1]), "RGBA D2 1E 3C FF");
}

// The sides for a need estimate come from the signature and IHDR alone, and only where Info
// would take the header too.
TEST(PngSidesAtStartTest, GivesTheSidesOfASoundIhdrAndNothingElse) {
  const auto start = [](const Bytes& ihdr) {
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const Bytes chunk = Chunk("IHDR", ihdr);
    file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
  };
  const Bytes sound = start(Ihdr(640, 480, 8, 6));
  const std::optional<PngSides> sides = PngSidesAtStart(sound);
  ASSERT_TRUE(sides.has_value());
  EXPECT_EQ(sides->width, 640);
  EXPECT_EQ(sides->height, 480);
  EXPECT_TRUE(PngSidesAtStart(start(Ihdr(kLargestSide, 1024, 8, 2))).has_value());

  Bytes badCrc = sound;
  badCrc.back() ^= 1;
  Bytes notPng = sound;
  notPng[1] = 'Q';
  Bytes longIhdr = sound;
  longIhdr[11] = 14;
  const struct {
    const char* what;
    Bytes bytes;
  } refused[] = {
      {"a wrong CRC", badCrc},
      {"no PNG signature", notPng},
      {"an IHDR of 14 bytes", longIhdr},
      {"a cut start", Bytes(sound.begin(), sound.end() - 1)},
      {"width 0", start(Ihdr(0, 5, 8, 6))},
      {"a side past the largest", start(Ihdr(kLargestSide + 1, 1, 8, 6))},
      {"more pixels than the largest picture", start(Ihdr(kLargestSide, kLargestSide, 8, 6))},
  };
  for (const auto& c : refused) EXPECT_FALSE(PngSidesAtStart(c.bytes).has_value()) << c.what;
}

}  // namespace
}  // namespace imgbatch::png
