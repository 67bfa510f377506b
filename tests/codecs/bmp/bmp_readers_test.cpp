// The BMP reader against independent readers: files written by ImageMagick and Pillow (and a few
// built here) are decoded by this reader and by ImageMagick, Pillow or FreeImage, and every pixel
// must agree. Each case names the readers it is compared with; where they disagree the case says
// which one is followed and why. A case whose writer or reader is not installed is skipped.
//
// Channels narrower than 8 bits (16-bit files) are compared as n-bit levels, the top n bits of
// each 8-bit value: this reader rounds (v * 255 + (2^n - 1) / 2) / (2^n - 1), FreeImage and
// Pillow truncate v * 255 / (2^n - 1), ImageMagick replicates the bits of 5- and 6-bit channels
// and shifts 4- and 1-bit ones (4-bit 15 reads 240, a 1-bit alpha 128), and all of these keep
// the level in the top n bits. The rounding itself is checked exactly by bmp_reader_test.
#include <FreeImage.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codecs/bmp/bmp.h"
#include "codecs/bmp/bmp_files.h"
#include "support/test_support.h"

namespace imgbatch::bmp::testing {
namespace {

namespace support = imgbatch::testing;
namespace fs = std::filesystem;

constexpr std::int32_t kWidth = 13;  // odd: every depth's rows need padding
constexpr std::int32_t kHeight = 7;

bool Succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
bool HaveMagick() {
  static const bool have = Succeeds("command -v convert");
  return have;
}
bool HavePillow() {
  static const bool have = Succeeds("/usr/bin/python3 -c 'import PIL'");
  return have;
}

// The source pictures, RGBA top row first: a photo-like one with several alpha values, and
// pictures of 2, 4, 16 and 91 colours for the palette writers.
Bytes SourcePicture(const std::string& kind) {
  Bytes rgba;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t r, g, b, a = 255;
      if (kind == "photo") {
        static constexpr std::uint8_t kAlpha[] = {255, 0, 128, 255, 7, 255, 200};
        r = static_cast<std::uint8_t>(x * 20);
        g = static_cast<std::uint8_t>(y * 37);
        b = static_cast<std::uint8_t>(x * y * 11);
        a = kAlpha[(x + y) % 7];
      } else if (kind == "two") {
        r = g = b = (x + y) % 2 == 0 ? 0 : 255;
      } else if (kind == "four" || kind == "sixteen") {
        const int colours = kind == "four" ? 4 : 16;
        const int i = (x * 3 + y) % colours;
        r = static_cast<std::uint8_t>(i * 15);
        g = static_cast<std::uint8_t>(255 - i * 15);
        b = static_cast<std::uint8_t>(i * 70);
      } else {  // "many": 91 colours
        const int i = y * kWidth + x;
        r = static_cast<std::uint8_t>(i * 2 + 3);
        g = static_cast<std::uint8_t>(i * 13);
        b = static_cast<std::uint8_t>(255 - i);
      }
      rgba.insert(rgba.end(), {r, g, b, a});
    }
  }
  return rgba;
}

std::string Quote(const fs::path& path) {
  std::string quoted = "'";
  quoted += path.string();
  quoted += "'";
  return quoted;
}

// Writers: ImageMagick's convert with options, or Pillow saving in a mode.
bool WriteWithMagick(const fs::path& source, const std::string& options, const fs::path& out) {
  return Succeeds("convert -size " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                  " -depth 8 rgba:" + Quote(source) + " " + options + " " + Quote(out));
}
bool WriteWithPillow(const fs::path& source, const std::string& mode, const fs::path& out) {
  const std::string convert =
      mode == "P" ? ".convert('RGB').convert('P', palette=Image.ADAPTIVE, colors=16)"
                  : ".convert('" + mode + "')";
  return Succeeds("/usr/bin/python3 -c \"from PIL import Image; Image.frombytes('RGBA', (" +
                  std::to_string(kWidth) + ", " + std::to_string(kHeight) + "), open(" +
                  Quote(source) + ", 'rb').read())" + convert + ".save(" + Quote(out) +
                  ", 'BMP')\"");
}

// Readers, each giving RGBA bytes top row first.
std::optional<Bytes> ReadWithMagick(const fs::path& file, const fs::path& out) {
  if (!Succeeds("convert " + Quote(file) + " -depth 8 rgba:" + Quote(out))) return std::nullopt;
  return support::ReadBytes(out);
}
std::optional<Bytes> ReadWithPillow(const fs::path& file, const fs::path& out) {
  if (!Succeeds("/usr/bin/python3 -c \"from PIL import Image; open(" + Quote(out) +
                ", 'wb').write(Image.open(" + Quote(file) + ").convert('RGBA').tobytes())\"")) {
    return std::nullopt;
  }
  return support::ReadBytes(out);
}
std::optional<Bytes> ReadWithFreeImage(const fs::path& file) {
  FIBITMAP* loaded = FreeImage_Load(FIF_BMP, file.c_str(), 0);
  if (!loaded) return std::nullopt;
  FIBITMAP* converted = FreeImage_ConvertTo32Bits(loaded);
  FreeImage_Unload(loaded);
  if (!converted) return std::nullopt;
  Bytes rgba;
  for (const support::Rgba& p : support::Pixels(converted)) {
    rgba.insert(rgba.end(), {p.red, p.green, p.blue, p.alpha});
  }
  FreeImage_Unload(converted);
  return rgba;
}

struct ReaderCase {
  std::string name;
  std::string writer;  // "magick", "pillow" or "here" (options: which hand-made file)
  std::string source;
  std::string options;
  std::vector<std::string> readers;               // "magick", "pillow", "freeimage"
  std::array<int, 4> channelBits = {8, 8, 8, 8};  // red, green, blue, alpha in the file
};

constexpr std::array<int, 4> k555 = {5, 5, 5, 8};
constexpr std::array<int, 4> k565 = {5, 6, 5, 8};

// A 16-bit file of every 5-5-5 value (BI_RGB) or 5-6-5 value (bitfields), 256 x 128 or
// 256 x 256 pixels: FreeImage reads both layouts.
Bytes EveryWord16(bool rgb565) {
  const std::int32_t height = rgb565 ? 256 : 128;
  BmpLayout layout;
  layout.width = 256;
  layout.height = height;
  layout.bits = 16;
  if (rgb565) {
    layout.compression = 3;
    layout.afterHeader = Words32({0xF800, 0x07E0, 0x001F});
  }
  std::vector<std::uint32_t> words;
  for (std::uint32_t w = 0; w < 256u * static_cast<std::uint32_t>(height); ++w) words.push_back(w);
  layout.pixels = Words16(words);
  return MakeBmp(layout);
}

// An RLE8 file of runs and literal runs of several lengths, every row ended, as encoders write.
Bytes Rle8Runs() {
  BmpLayout layout;
  layout.width = 9;
  layout.height = 3;
  layout.bits = 8;
  layout.compression = 1;
  for (int i = 0; i < 5; ++i) {
    layout.palette.insert(layout.palette.end(), {static_cast<std::uint8_t>(i * 50),
                                                 static_cast<std::uint8_t>(200 - i * 40),
                                                 static_cast<std::uint8_t>(i * 13), 0});
  }
  layout.pixels = {9, 1, 0, 0, 0, 3, 2, 3, 4, 0, 6, 0, 0, 0,
                   2, 3, 0, 5, 1, 2, 3, 4, 0, 0, 2, 4, 0, 1};
  return MakeBmp(layout);
}

std::vector<ReaderCase> ReaderCases() {
  const std::vector<std::string> both = {"magick", "pillow"};
  const std::vector<std::string> all = {"magick", "pillow", "freeimage"};
  return {
      // 40-byte headers, the classic depths: all three readers agree.
      {"Magick_Bmp3_24Bit", "magick", "photo", "-define bmp:format=bmp3 -type TrueColor", all},
      {"Magick_Bmp3_8BitPalette", "magick", "many",
       "-define bmp:format=bmp3 -type Palette -compress None", all},
      // ImageMagick's RLE8 runs into the row padding (13 pixels coded as 16), which FreeImage
      // refuses and ImageMagick and Pillow read by dropping the pixels past the row: followed.
      {"Magick_Bmp3_Rle8", "magick", "many", "-define bmp:format=bmp3 -type Palette", both},
      {"Magick_Bmp3_Rle8_16Colours", "magick", "sixteen",
       "-define bmp:format=bmp3 -type Palette -compress RLE", both},
      {"Magick_Bmp3_4BitPalette", "magick", "sixteen",
       "-define bmp:format=bmp3 -type Palette -compress None", all},
      {"Magick_Bmp3_Bilevel1Bit", "magick", "two", "-define bmp:format=bmp3 -type Bilevel", all},
      {"Magick_Bmp3_Grayscale", "magick", "photo", "-define bmp:format=bmp3 -type Grayscale", all},
      // OS/2 1.x core headers (FreeImage reads them too).
      {"Magick_Bmp2_24Bit", "magick", "photo", "-define bmp:format=bmp2 -type TrueColor", all},
      {"Magick_Bmp2_Palette", "magick", "four", "-define bmp:format=bmp2 -type Palette", all},
      // V5 headers with bitfields and alpha, which FreeImage refuses: ImageMagick and Pillow.
      {"Magick_Bmp4_32BitAlpha", "magick", "photo", "-define bmp:format=bmp4 -type TrueColorAlpha",
       both},
      {"Magick_V5_32BitAlpha", "magick", "photo", "-type TrueColorAlpha", both},
      {"Magick_V5_24Bit", "magick", "photo", "-type TrueColor", both},
      {"Magick_V5_Rgb565", "magick", "photo", "-alpha off -define bmp:subtype=RGB565", both, k565},
      // 16-bit alpha masks: Pillow refuses 4-4-4-4 and reads 1-5-5-5 without its alpha bit, so
      // ImageMagick is followed.
      {"Magick_V5_Argb4444",
       "magick",
       "photo",
       "-define bmp:subtype=ARGB4444",
       {"magick"},
       {4, 4, 4, 4}},
      {"Magick_V5_Argb1555",
       "magick",
       "photo",
       "-define bmp:subtype=ARGB1555",
       {"magick"},
       {5, 5, 5, 1}},
      // Pillow's writer: 1, 8-bit grey and palette, 24 bits, 32-bit BI_RGB with alpha.
      {"Pillow_1Bit", "pillow", "two", "1", all},
      {"Pillow_Grey8", "pillow", "photo", "L", all},
      {"Pillow_Palette", "pillow", "photo", "P", all},
      {"Pillow_24Bit", "pillow", "photo", "RGB", all},
      // 32-bit BI_RGB with a fourth byte that is not 0 everywhere: its alpha, as ImageMagick and
      // FreeImage read it; Pillow reads its own such file as opaque and is not followed.
      {"Pillow_32BitAlpha", "pillow", "photo", "RGBA", {"magick", "freeimage"}},
      // Built here: every 16-bit word, 5-5-5 and 5-6-5; an RLE8 stream of mixed runs.
      {"Here_Every555Word", "here", "", "555", all, k555},
      {"Here_Every565Word", "here", "", "565", all, k565},
      // (ImageMagick refuses this RLE file as "insufficient image data": it wants more bytes.)
      {"Here_Rle8Runs", "here", "", "rle8", {"pillow", "freeimage"}},
  };
}

class BmpReadersTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(BmpReadersTest, PixelsAgreeWithTheIndependentReaders) {
  const ReaderCase& c = GetParam();
  if (c.writer == "magick" && !HaveMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  if (c.writer == "pillow" && !HavePillow()) GTEST_SKIP() << "Pillow is not installed";
  support::TempDir dir;
  const fs::path file = dir / "picture.bmp";
  if (c.writer == "here") {
    support::WriteBytes(file, c.options == "rle8" ? Rle8Runs() : EveryWord16(c.options == "565"));
  } else {
    support::WriteBytes(dir / "source.rgba", SourcePicture(c.source));
    const bool written = c.writer == "magick"
                             ? WriteWithMagick(dir / "source.rgba", c.options, file)
                             : WriteWithPillow(dir / "source.rgba", c.options, file);
    ASSERT_TRUE(written) << c.writer << " could not write the file";
  }

  const Bytes bytes = support::ReadBytes(file);
  std::string reason;
  const std::optional<Decoded> ours = DecodeToRgba(bytes, reason);
  ASSERT_TRUE(ours) << reason;

  bool compared = false;
  for (const std::string& reader : c.readers) {
    std::optional<Bytes> theirs;
    if (reader == "magick") {
      if (!HaveMagick()) continue;
      theirs = ReadWithMagick(file, dir / "magick.rgba");
    } else if (reader == "pillow") {
      if (!HavePillow()) continue;
      theirs = ReadWithPillow(file, dir / "pillow.rgba");
    } else {
      theirs = ReadWithFreeImage(file);
    }
    ASSERT_TRUE(theirs) << reader << " could not read the file";
    ASSERT_EQ(theirs->size(), ours->pixels.size() * 4) << reader << ": another size";
    compared = true;
    int differences = 0;
    for (std::size_t i = 0; i < ours->pixels.size() && differences < 5; ++i) {
      const Rgba mine = ours->pixels[i];
      const Rgba other{(*theirs)[4 * i], (*theirs)[4 * i + 1], (*theirs)[4 * i + 2],
                       (*theirs)[4 * i + 3]};
      const auto same = [&](int channel, int a, int b) {
        const int drop = 8 - c.channelBits[static_cast<std::size_t>(channel)];
        return a >> drop == b >> drop;
      };
      if (!same(0, mine.red, other.red) || !same(1, mine.green, other.green) ||
          !same(2, mine.blue, other.blue) || !same(3, mine.alpha, other.alpha)) {
        ++differences;
        ADD_FAILURE() << reader << ", pixel " << i % static_cast<std::size_t>(ours->width) << ","
                      << i / static_cast<std::size_t>(ours->width) << ": ours " << ToString(mine)
                      << ", theirs " << ToString(other);
      }
    }
  }
  if (!compared) GTEST_SKIP() << "none of the readers is installed";
}

INSTANTIATE_TEST_SUITE_P(Files, BmpReadersTest, ::testing::ValuesIn(ReaderCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace imgbatch::bmp::testing
