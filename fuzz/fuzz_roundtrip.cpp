// Fuzz target: a small picture made from the input, written with EncodeB15 and EncodeTGF and
// read back with DecodeB15 and DecodeTGF.
//
// Build and run (from the repository; fuzz/run.sh SECONDS does both for every target):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DIMGBATCH_FUZZ=ON -DIMGBATCH_TESTS=OFF \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build-fuzz --target fuzz_roundtrip
//   mkdir -p fuzz/out/roundtrip && cp fuzz/corpus/fuzz_roundtrip/* fuzz/out/roundtrip/
//   build-fuzz/fuzz/fuzz_roundtrip -rss_limit_mb=2048 -malloc_limit_mb=64 -max_total_time=600 \
//       -artifact_prefix=fuzz/out/ fuzz/out/roundtrip
// Replay one input: build-fuzz/fuzz/fuzz_roundtrip FILE
//
// Input layout:
//   byte 0   width - 1 (mod 64)          byte 1   height - 1 (mod 64)
//   byte 2   mode: bit 7 makes a wide picture instead (width 200 + (byte 0 | byte 1 << 8) mod
//            500, height 1 + byte 1 mod 3), so that runs are cut at 255 pixels; bit 6 hands
//            the TGF writer a 24-bit bitmap (alpha 255 after its conversion; B15 is skipped);
//            bits 0..5 pick the one TGF level (-1, 0..31) of a picture above 256 pixels,
//            smaller ones are written at every level
//   then     red, green, blue, alpha of each pixel, top row first; the bytes are reused from
//            the start when they run out (all 0 when there are none)
//
// What must hold, without any run-time error:
//   - B15: the file is byte for byte what a reference writer makes (header, then
//     0x8000 | b5 << 10 | g5 << 5 | r5 with the 4 x 4 ordered dither: t = table[(x mod 4) * 4 +
//     (y mod 4)] of 0 4 1 5 6 2 7 3 1 5 0 4 7 3 6 2, c5 = min(31, (c + t) / 8)), and it reads
//     back as the expansion of c5 (0 -> 0, 31 -> 255, else 8 c5 + 3), alpha 255;
//   - TGF: the file is byte for byte what a reference writer makes (maximal runs of one level
//     within a row, cut every 255, words (c5 x (31 - L)) \ 31, a trailing 0), and each pixel
//     reads back, for its level L < 31, as 8 x round-half-even(((c5 x (31 - L)) \ 31) x 31 /
//     (31 - L)) per channel with alpha 8 x (31 - L), and at level 31 as (255, 255, 255, 0);
//     with level -1 a pixel's level is (255 - alpha) / 8;
//   - neither writer changes the bitmap it is given;
//   - EncodeTGF refuses a level argument outside -1..31 with error 6 and gives an empty file for
//     no bitmap; the premultiply and un-premultiply tables hold their defined values (checked
//     once at start).
#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "codecs/b15/b15.h"
#include "codecs/tgf/tgf.h"
#include "fuzz_support.h"

namespace {

using imgbatch::Bitmap;
using imgbatch::ByteBuffer;

struct Rgba {
  std::uint8_t red, green, blue, alpha;
};

struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  bool as24Bits = false;
  int onlyLevel = -2;        // -2: every level
  std::vector<Rgba> pixels;  // top row first
  const Rgba& At(unsigned x, unsigned row) const { return pixels[row * width + x]; }
};

Picture MakePicture(const std::uint8_t* data, std::size_t size) {
  auto byte = [&](std::size_t i) -> unsigned { return i < size ? data[i] : 0; };
  Picture picture;
  const unsigned mode = byte(2);
  if (mode & 0x80) {
    picture.width = 200 + (byte(0) | byte(1) << 8) % 500;
    picture.height = 1 + byte(1) % 3;
  } else {
    picture.width = 1 + byte(0) % 64;
    picture.height = 1 + byte(1) % 64;
  }
  picture.as24Bits = (mode & 0x40) != 0;
  if (picture.width * picture.height > 256) picture.onlyLevel = static_cast<int>(mode % 33) - 1;
  const std::uint8_t* colours = size > 3 ? data + 3 : nullptr;
  const std::size_t colourBytes = size > 3 ? size - 3 : 0;
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
  std::size_t next = 0;
  for (Rgba& pixel : picture.pixels) {
    std::uint8_t channel[4] = {0, 0, 0, 0};
    for (std::uint8_t& c : channel) {
      if (colourBytes > 0) {
        c = colours[next];
        next = (next + 1) % colourBytes;
      }
    }
    pixel = {channel[0], channel[1], channel[2], picture.as24Bits ? std::uint8_t{255} : channel[3]};
  }
  return picture;
}

Bitmap MakeBitmap(const Picture& picture) {
  const int bpp = picture.as24Bits ? 24 : 32;
  Bitmap bitmap(FreeImage_Allocate(static_cast<int>(picture.width),
                                   static_cast<int>(picture.height), bpp, FI_RGBA_RED_MASK,
                                   FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK));
  FUZZ_CHECK(bitmap != nullptr, "the library cannot allocate a small bitmap");
  for (unsigned row = 0; row < picture.height; ++row) {
    for (unsigned x = 0; x < picture.width; ++x) {
      const Rgba& p = picture.At(x, row);
      RGBQUAD pixel{};
      pixel.rgbRed = p.red;
      pixel.rgbGreen = p.green;
      pixel.rgbBlue = p.blue;
      pixel.rgbReserved = p.alpha;
      FreeImage_SetPixelColor(bitmap.get(), x, picture.height - 1 - row, &pixel);
    }
  }
  return bitmap;
}

// The bitmap as it is now, top row first, alpha left out for 24 bits.
std::vector<Rgba> PixelsOf(FIBITMAP* bitmap, bool as24Bits) {
  const unsigned width = FreeImage_GetWidth(bitmap);
  const unsigned height = FreeImage_GetHeight(bitmap);
  std::vector<Rgba> pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height);
  for (unsigned row = 0; row < height; ++row) {
    for (unsigned x = 0; x < width; ++x) {
      const RGBQUAD p = imgbatch::fuzz::PixelFromTop(bitmap, x, row);
      pixels.push_back(
          {p.rgbRed, p.rgbGreen, p.rgbBlue, as24Bits ? std::uint8_t{255} : p.rgbReserved});
    }
  }
  return pixels;
}

bool SamePixels(const std::vector<Rgba>& a, const std::vector<Rgba>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const Rgba& x, const Rgba& y) {
           return x.red == y.red && x.green == y.green && x.blue == y.blue && x.alpha == y.alpha;
         });
}

// What LoadB15 and LoadTGF make of a file holding the encoded bytes: the header, a bitmap of
// its size, the decode.
Bitmap DecodeB15File(const ByteBuffer& file) {
  const auto header = imgbatch::b15::ReadB15Header(file.bytes());
  if (!header) return nullptr;
  Bitmap bitmap = imgbatch::AllocateBitmap32ForOverwrite(header->width, header->height);
  imgbatch::b15::DecodeB15(file.bytes(), imgbatch::ViewOf(bitmap.get()));
  return bitmap;
}
Bitmap DecodeTgfFile(const ByteBuffer& file) {
  const auto header = imgbatch::tgf::ReadTgfHeader(file.bytes());
  if (!header) return nullptr;
  Bitmap bitmap = imgbatch::AllocateBitmap32(header->width, header->height);
  imgbatch::tgf::DecodeTGF(file.bytes(), imgbatch::ViewOf(bitmap.get()));
  return bitmap;
}

// The level argument -1 takes the levels from alpha; any other is a fixed level.
imgbatch::tgf::TgfLevel LevelFor(int levelArgument) {
  return levelArgument == -1 ? imgbatch::tgf::TgfLevel::FromAlpha()
                             : imgbatch::tgf::TgfLevel::Fixed(levelArgument);
}

void PutWord(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8 & 0xFF));
}

std::string Where(unsigned x, unsigned row) {
  return std::to_string(x) + "," + std::to_string(row);
}

std::string Hex(const ByteBuffer& buffer, std::size_t from) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = from; i < buffer.size() && i < from + 16; ++i) {
    text += kDigits[buffer.data()[i] >> 4];
    text += kDigits[buffer.data()[i] & 15];
    text += ' ';
  }
  return text;
}

void CheckBytes(const ByteBuffer& actual, const std::vector<std::uint8_t>& expected,
                const std::string& what) {
  FUZZ_CHECK(actual.size() == expected.size(), what + ": " + std::to_string(actual.size()) +
                                                   " bytes, not " +
                                                   std::to_string(expected.size()));
  const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.data());
  FUZZ_CHECK(mismatch.first == expected.end(),
             what + ": byte " + std::to_string(mismatch.first - expected.begin()) +
                 " differs; from there the file reads " +
                 Hex(actual, static_cast<std::size_t>(mismatch.first - expected.begin())));
}

// ---- B15

constexpr std::uint8_t kDitherTable[16] = {0, 4, 1, 5, 6, 2, 7, 3, 1, 5, 0, 4, 7, 3, 6, 2};

unsigned Dither(unsigned value, unsigned x, unsigned row) {
  const unsigned t = kDitherTable[(x % 4) * 4 + (row % 4)];
  return std::min(31u, (value + t) / 8);
}

unsigned Expand(unsigned c5) {
  if (c5 == 31) return 255;
  return c5 == 0 ? 0 : 8 * c5 + 3;
}

void CheckB15(imgbatch::ConstPixelView view, const Picture& picture) {
  ByteBuffer encoded;
  int error = imgbatch::fuzz::ErrorNumberOf([&] { encoded = imgbatch::b15::EncodeB15(view); });
  FUZZ_CHECK(error == 0, "EncodeB15 raised error " + std::to_string(error));

  std::vector<std::uint8_t> expected;
  PutWord(expected, picture.width);
  PutWord(expected, picture.height);
  PutWord(expected, 0);
  PutWord(expected, 0);
  for (unsigned row = 0; row < picture.height; ++row) {
    for (unsigned x = 0; x < picture.width; ++x) {
      const Rgba& p = picture.At(x, row);
      PutWord(expected, 0x8000 | Dither(p.blue, x, row) << 10 | Dither(p.green, x, row) << 5 |
                            Dither(p.red, x, row));
    }
  }
  CheckBytes(encoded, expected, "B15 file");

  Bitmap decoded;
  error = imgbatch::fuzz::ErrorNumberOf([&] { decoded = DecodeB15File(encoded); });
  FUZZ_CHECK(error == 0, "DecodeB15 raised error " + std::to_string(error) + " on a written file");
  FUZZ_CHECK(decoded && FreeImage_GetWidth(decoded.get()) == picture.width &&
                 FreeImage_GetHeight(decoded.get()) == picture.height,
             "a written B15 file reads back with another size");
  for (unsigned row = 0; row < picture.height; ++row) {
    for (unsigned x = 0; x < picture.width; ++x) {
      const Rgba& p = picture.At(x, row);
      const unsigned red = Expand(Dither(p.red, x, row));
      const unsigned green = Expand(Dither(p.green, x, row));
      const unsigned blue = Expand(Dither(p.blue, x, row));
      const RGBQUAD got = imgbatch::fuzz::PixelFromTop(decoded.get(), x, row);
      FUZZ_CHECK(got.rgbRed == red && got.rgbGreen == green && got.rgbBlue == blue &&
                     got.rgbReserved == 255,
                 "B15 pixel " + Where(x, row) + " reads back as " + imgbatch::fuzz::PixelText(got) +
                     ", not " + imgbatch::fuzz::PixelText(red, green, blue, 255));
    }
  }
}

// ---- TGF

unsigned LevelOf(const Rgba& pixel, int levelArgument) {
  return levelArgument == -1 ? (255u - pixel.alpha) / 8 : static_cast<unsigned>(levelArgument);
}

unsigned Premultiplied(unsigned c5, unsigned level) {
  return c5 * (31 - level) / 31;
}

std::vector<std::uint8_t> ReferenceTgf(const Picture& picture, int levelArgument) {
  std::vector<std::uint8_t> out;
  PutWord(out, picture.width);
  PutWord(out, picture.height);
  for (unsigned row = 0; row < picture.height; ++row) {
    unsigned x = 0;
    while (x < picture.width) {
      const unsigned level = LevelOf(picture.At(x, row), levelArgument);
      unsigned count = 1;
      while (x + count < picture.width && count < 255 &&
             LevelOf(picture.At(x + count, row), levelArgument) == level) {
        ++count;
      }
      out.push_back(static_cast<std::uint8_t>(level));
      out.push_back(static_cast<std::uint8_t>(count));
      if (level != 31) {
        for (unsigned i = x; i < x + count; ++i) {
          const Rgba& p = picture.At(i, row);
          PutWord(out, 0x8000 | Premultiplied(p.blue >> 3, level) << 10 |
                           Premultiplied(p.green >> 3, level) << 5 |
                           Premultiplied(p.red >> 3, level));
        }
      }
      x += count;
    }
  }
  out.push_back(0);
  return out;
}

unsigned ReadBackChannel(unsigned c8, unsigned level) {
  const unsigned d = 31 - level;
  return 8 * static_cast<unsigned>(
                 std::nearbyint(static_cast<double>(Premultiplied(c8 >> 3, level)) * 31.0 / d));
}

void CheckTgf(imgbatch::ConstPixelView view, const Picture& picture, int levelArgument) {
  const std::string what = "TGF at level argument " + std::to_string(levelArgument);
  ByteBuffer encoded;
  int error = imgbatch::fuzz::ErrorNumberOf(
      [&] { encoded = imgbatch::tgf::EncodeTGF(view, LevelFor(levelArgument)); });
  FUZZ_CHECK(error == 0, "EncodeTGF raised error " + std::to_string(error) + " (" + what + ")");
  CheckBytes(encoded, ReferenceTgf(picture, levelArgument), what + " file");

  Bitmap decoded;
  error = imgbatch::fuzz::ErrorNumberOf([&] { decoded = DecodeTgfFile(encoded); });
  FUZZ_CHECK(error == 0, "DecodeTGF raised error " + std::to_string(error) +
                             " on a written file (" + what + ")");
  FUZZ_CHECK(decoded && FreeImage_GetWidth(decoded.get()) == picture.width &&
                 FreeImage_GetHeight(decoded.get()) == picture.height,
             "a written file reads back with another size (" + what + ")");
  for (unsigned row = 0; row < picture.height; ++row) {
    for (unsigned x = 0; x < picture.width; ++x) {
      const Rgba& p = picture.At(x, row);
      const unsigned level = LevelOf(p, levelArgument);
      unsigned red = 255, green = 255, blue = 255, alpha = 0;
      if (level != 31) {
        red = ReadBackChannel(p.red, level);
        green = ReadBackChannel(p.green, level);
        blue = ReadBackChannel(p.blue, level);
        alpha = 8 * (31 - level);
      }
      const RGBQUAD got = imgbatch::fuzz::PixelFromTop(decoded.get(), x, row);
      FUZZ_CHECK(got.rgbRed == red && got.rgbGreen == green && got.rgbBlue == blue &&
                     got.rgbReserved == alpha,
                 "pixel " + Where(x, row) + " reads back as " + imgbatch::fuzz::PixelText(got) +
                     ", not " + imgbatch::fuzz::PixelText(red, green, blue, alpha) + " (" + what +
                     ")");
    }
  }
}

// The writer's and the reader's tables, entry by entry, against their definitions.
void CheckTgfTables() {
  for (unsigned level = 0; level <= 31; ++level) {
    for (unsigned c = 0; c < 32; ++c) {
      FUZZ_CHECK(imgbatch::tgf::kPremultiplied[level][c] == Premultiplied(c, level),
                 "kPremultiplied[" + std::to_string(level) + "][" + std::to_string(c) + "]");
    }
  }
  for (unsigned c = 0; c < 32; ++c) {
    FUZZ_CHECK(imgbatch::tgf::kUnpremultiplied[0][c] == 0xFFFF,
               "kUnpremultiplied[0] is not the unused row");
  }
  for (unsigned d = 1; d <= 31; ++d) {
    for (unsigned field = 0; field < 32; ++field) {
      const auto expected =
          static_cast<unsigned>(std::nearbyint(static_cast<double>(field) * 31.0 / d));
      FUZZ_CHECK(imgbatch::tgf::kUnpremultiplied[d][field] == expected,
                 "kUnpremultiplied[" + std::to_string(d) + "][" + std::to_string(field) + "]");
    }
  }
}

// A level argument outside -1..31 is error 6 before anything is read; no bitmap gives no file.
void CheckRefusals(imgbatch::ConstPixelView view, unsigned choice) {
  static constexpr std::int32_t kBadLevels[] = {-2,        -1, 32, 255, 256, 2047, -2147483647 - 1,
                                                2147483647};
  const std::int32_t bad = kBadLevels[choice % std::size(kBadLevels)];
  const int error = imgbatch::fuzz::ErrorNumberOf(
      [&] { imgbatch::tgf::EncodeTGF(view, imgbatch::tgf::TgfLevel::Fixed(bad)); });
  FUZZ_CHECK(error == 6, "EncodeTGF at level argument " + std::to_string(bad) + " raised error " +
                             std::to_string(error) + ", not 6");
  ByteBuffer nothing;
  const int emptyError = imgbatch::fuzz::ErrorNumberOf([&] {
    nothing = imgbatch::tgf::EncodeTGF(
        imgbatch::ConstPixelView(),
        imgbatch::tgf::TgfLevel::Fixed(static_cast<std::int32_t>(choice % 32)));
  });
  FUZZ_CHECK(emptyError == 0 && nothing.empty(), "EncodeTGF of no bitmap is not an empty file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  CheckTgfTables();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Picture picture = MakePicture(data, size);
  const Bitmap bitmap = MakeBitmap(picture);
  const std::vector<Rgba> before = PixelsOf(bitmap.get(), picture.as24Bits);
  // The codecs take 32-bit pixels: a 24-bit picture goes through its 32-bit conversion.
  const Bitmap converted = picture.as24Bits ? imgbatch::ConvertTo32Bits(bitmap.get()) : Bitmap();
  const imgbatch::ConstPixelView view =
      imgbatch::ViewOf(picture.as24Bits ? converted.get() : bitmap.get());

  if (!picture.as24Bits) {
    CheckB15(view, picture);
    FUZZ_CHECK(SamePixels(before, PixelsOf(bitmap.get(), false)), "EncodeB15 changed its bitmap");
  }
  CheckRefusals(view, size > 3 ? data[3] : 0);
  for (int level = -1; level <= 31; ++level) {
    if (picture.onlyLevel != -2 && level != picture.onlyLevel) continue;
    CheckTgf(view, picture, level);
    FUZZ_CHECK(SamePixels(before, PixelsOf(bitmap.get(), picture.as24Bits)),
               "EncodeTGF changed its bitmap at level argument " + std::to_string(level));
  }
  return 0;
}
