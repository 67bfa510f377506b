// Pictures come out of the tool as they went in: inputs written by other programs (ImageMagick,
// Pillow, icoutils, exiftool, and BMP headers built byte by byte where no installed writer makes
// them), converted by the real binary, and both sides decoded by readers that are not ours.
//
// Which reader judges what, and why:
//   - PNG samples: ImageMagick with `-set colorspace sRGB -depth 16`, top byte of each sample.
//     Without the colour space ImageMagick turns the samples of a file with gAMA 1.0 into sRGB;
//     at depth 8 it rounds 16-bit samples where the tool keeps the top byte. Pillow is not used
//     for PngSuite: it misreads grey tRNS below 8 bits (it compares the 8-bit sample with the
//     unscaled tRNS value: ftbbn0g04 loses 464 transparent pixels) and clips 16-bit grey to 255.
//   - BMP: the reader each case names. Channels narrower than 8 bits are compared as n-bit
//     levels (the top n bits of the reader's 8-bit value) expanded by the tool's rounding rule
//     (v * 255 + (2^n - 1) / 2) / (2^n - 1): ImageMagick and Pillow keep the level in the top bits
//     but expand it by other rules. A 32-bit BI_RGB file's fourth byte is alpha for ImageMagick and
//     ignored by Pillow: ImageMagick is followed.
//   - JPEG: djpeg with its defaults (accurate transform, smooth upsampling); within 1.
//   - TIFF outputs: ImageMagick as above. Pillow reads some TIFFs of orientation 6 wrongly (the
//     tool's TIFF of a JPEG with EXIF orientation 6, which ImageMagick and djpeg agree on).
//   - ICO, GIF and metadata (ICC profile, EXIF orientation, resolution): Pillow. In an icon the
//     colour under a fully transparent pixel is not compared: Pillow gives black, the library's
//     AND-mask reading white; alpha is compared everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/bmp/bmp.h"
#include "codecs/external_readers.h"
#include "e2e_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;  // RGBA bytes, top row first, as the readers print them

constexpr const char* kPython = "/usr/bin/python3";

bool HaveMagick() {
  return HasProgram("convert");
}

// Runs a Python program with Pillow; the test fails when it does.
std::string Python(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {kPython, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::optional<ProgramRun> run = RunProgram(argv);
  EXPECT_TRUE(run && run->status == 0) << (run ? run->err : "python3 did not start");
  return run ? run->out : std::string();
}

void RunOrFail(const std::vector<std::string>& argv) {
  const std::optional<ProgramRun> run = RunProgram(argv);
  ASSERT_TRUE(run && run->status == 0) << argv[0] << ": " << (run ? run->err : "not started");
}

// ImageMagick's decode as stored samples (see the top of the file), RGBA 8 bits.
Bytes MagickSamples(const fs::path& path) {
  const std::optional<ProgramRun> run =
      RunProgram({"convert", path.string(), "-set", "colorspace", "sRGB", "-endian", "MSB",
                  "-depth", "16", "rgba:-"});
  EXPECT_TRUE(run && run->status == 0) << path << (run ? run->err : "");
  Bytes bytes;
  if (!run) return bytes;
  for (std::size_t i = 0; i < run->out.size(); i += 2) bytes += run->out[i];
  return bytes;
}

Bytes Pillow(const fs::path& path) {
  const ProgramRun run = PillowRgba(path);
  EXPECT_EQ(run.status, 0) << path << ": " << run.err;
  return run.out;
}

// What Pillow sees of a file's metadata, as key=value lines: size, icc (a digest or none),
// orientation, dpi (or none).
std::map<std::string, std::string> Facts(const fs::path& path) {
  static const std::string kScript =
      "import sys, hashlib\n"
      "from PIL import Image\n"
      "with Image.open(sys.argv[1]) as im:\n"
      "    print('size=%dx%d' % im.size)\n"
      "    icc = im.info.get('icc_profile')\n"
      "    print('icc=' + (hashlib.sha256(icc).hexdigest() if icc else 'none'))\n"
      "    print('orientation=%s' % im.getexif().get(274, 'none'))\n"
      "    dpi = im.info.get('dpi')\n"
      "    if hasattr(im, 'tag_v2') and 282 not in im.tag_v2:\n"
      "        dpi = None  # Pillow reports 1 x 1 for a TIFF without the tag\n"
      "    if im.format == 'JPEG' and im.info.get('jfif_unit') == 0 and 282 not in im.getexif():\n"
      "        dpi = None  # Pillow reports 72 x 72 for EXIF without a resolution\n"
      "    print('dpi=' + ('none' if dpi is None else '%d,%d' % (round(dpi[0]), round(dpi[1]))))\n";
  std::map<std::string, std::string> facts;
  std::istringstream lines(Python(kScript, {path.string()}));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) facts[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return facts;
}

// The index and values of the first pixel byte that differs by more than `tolerance`.
std::string FirstDifference(const Bytes& want, const Bytes& got, int tolerance = 0) {
  if (want.size() != got.size()) {
    return std::to_string(got.size()) + " bytes, " + std::to_string(want.size()) + " expected";
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    const int a = static_cast<std::uint8_t>(want[i]);
    const int b = static_cast<std::uint8_t>(got[i]);
    if (std::abs(a - b) > tolerance) {
      return "pixel " + std::to_string(i / 4) + " channel " + std::to_string(i % 4) + ": " +
             std::to_string(b) + ", " + std::to_string(a) + " expected";
    }
  }
  return {};
}

ToolResult Convert(const TempDir& dir, const std::vector<std::string>& lines,
                   const std::vector<std::string>& options = {}) {
  ToolResult result = RunList(dir, lines, options);
  EXPECT_EQ(result.status, 0) << result.err;
  return result;
}

// A picture of 37 x 23 pixels (odd sides: every depth's rows need padding) with smooth colours
// on the left and alpha steps on the right, and its opaque copy.
void WriteSource(const TempDir& dir) {
  Python(
      "from PIL import Image\n"
      "im = Image.new('RGBA', (37, 23))\n"
      "for y in range(23):\n"
      "    for x in range(37):\n"
      "        a = 255 if x < 20 else (x * 13 + y * 5) % 256\n"
      "        im.putpixel((x, y), ((x * 7) % 256, (y * 11) % 256, (x * y) % 256, a))\n"
      "im.save('" +
      (dir / "source.png").string() +
      "')\n"
      "im.convert('RGB').save('" +
      (dir / "opaque.png").string() + "')\n");
}

// --- BMP -----------------------------------------------------------------------------------------

struct BmpCase {
  const char* name;
  const char* writer;   // "magick" (options below), "pillow" (a mode), "here" (built below)
  const char* source;   // "source.png" or "opaque.png"
  const char* options;  // the writer's options
  const char* reader;   // "magick" or "pillow"
  std::array<int, 4> bits = {8, 8, 8, 8};  // red, green, blue, alpha bits in the file
};

constexpr std::array<int, 4> k565 = {5, 6, 5, 8};
constexpr std::array<int, 4> k555 = {5, 5, 5, 8};

const BmpCase kBmpCases[] = {
    {"Os2Core24Bit", "magick", "source.png", "-define bmp:format=bmp2 -type TrueColor", "pillow"},
    {"Os2Core4BitPalette", "magick", "opaque.png",
     "-define bmp:format=bmp2 -colors 12 -type Palette", "pillow"},
    {"Win40_24Bit", "magick", "source.png", "-define bmp:format=bmp3 -type TrueColor", "pillow"},
    {"Win40_Rle8", "magick", "opaque.png",
     "-define bmp:format=bmp3 -colors 200 -type Palette -compress RLE", "pillow"},
    {"V5_32BitAlpha", "magick", "source.png", "-type TrueColorAlpha", "pillow"},
    {"V5_24Bit", "magick", "opaque.png", "-type TrueColor", "pillow"},
    {"V5_8BitRle8", "magick", "opaque.png", "-colors 200 -type Palette", "pillow"},
    {"V5_4Bit", "magick", "opaque.png", "-colors 12 -type Palette", "pillow"},
    {"V5_1Bit", "magick", "opaque.png", "-monochrome", "pillow"},
    {"V5_Rgb565", "magick", "opaque.png", "-define bmp:subtype=RGB565", "pillow", k565},
    {"V5_Rgb555", "magick", "opaque.png", "-define bmp:subtype=RGB555", "pillow", k555},
    {"V5_Argb4444", "magick", "source.png", "-define bmp:subtype=ARGB4444", "magick", {4, 4, 4, 4}},
    {"V5_Argb1555", "magick", "source.png", "-define bmp:subtype=ARGB1555", "magick", {5, 5, 5, 1}},
    {"Pillow_1Bit", "pillow", "opaque.png", "1", "pillow"},
    {"Pillow_8BitGrey", "pillow", "opaque.png", "L", "pillow"},
    {"Pillow_8BitPalette", "pillow", "opaque.png", "P", "pillow"},
    {"Pillow_24Bit", "pillow", "opaque.png", "RGB", "pillow"},
    {"Pillow_32BitRgbAlpha", "pillow", "source.png", "RGBA", "magick"},
    {"V4_108_Bitfields8888", "here", "source.png", "v4", "magick"},
    {"Win52_Bitfields565TopDown", "here", "opaque.png", "w52", "magick", k565},
    {"Win40_32BitUnusedFourthByte", "here", "opaque.png", "zero-alpha", "pillow"},
};

// BMPs that no installed writer makes, from the source picture's pixels (written here in Python:
// the file layout is plain struct packing).
void WriteHandMadeBmps(const TempDir& dir) {
  Python(
      "import struct\n"
      "from PIL import Image\n"
      "def bmp(path, header, width, height, bits, comp, masks, rows):\n"
      "    info = struct.pack('<IiiHHIIiiII', header, width, height, 1, bits, comp, 0, 0, 0, 0, "
      "0)\n"
      "    if header >= 52: info += struct.pack('<' + 'I' * len(masks), *masks)\n"
      "    info = info.ljust(header, b'\\0')\n"
      "    data = b''.join(r.ljust((len(r) + 3) // 4 * 4, b'\\0') for r in rows)\n"
      "    head = struct.pack('<2sIHHI', b'BM', 14 + header + len(data), 0, 0, 14 + header)\n"
      "    open(path, 'wb').write(head + info + data)\n"
      "src = Image.open('" +
      (dir / "source.png").string() +
      "').convert('RGBA')\n"
      "opq = Image.open('" +
      (dir / "opaque.png").string() +
      "').convert('RGBA')\n"
      "def px(im):\n"
      "    w, h = im.size\n"
      "    return w, h, [[im.getpixel((x, y)) for x in range(w)] for y in range(h)]\n"
      "w, h, p = px(src)\n"
      "bmp('" +
      (dir / "V4_108_Bitfields8888.bmp").string() +
      "', 108, w, h, 32, 3,\n"
      "    [0xFF0000, 0xFF00, 0xFF, 0xFF000000],\n"
      "    [b''.join(struct.pack('<BBBB', b, g, r, a) for r, g, b, a in row) for row in p[::-1]])\n"
      "w, h, p = px(opq)\n"
      "bmp('" +
      (dir / "Win52_Bitfields565TopDown.bmp").string() +
      "', 52, w, -h, 16, 3,\n"
      "    [0xF800, 0x7E0, 0x1F],\n"
      "    [b''.join(struct.pack('<H', (r >> 3) << 11 | (g >> 2) << 5 | b >> 3)\n"
      "              for r, g, b, a in row) for row in p])\n"
      "bmp('" +
      (dir / "Win40_32BitUnusedFourthByte.bmp").string() +
      "', 40, w, h, 32, 0, [],\n"
      "    [b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b, a in row) for row in "
      "p[::-1]])\n");
}

// The reader's pixels with each channel of n < 8 bits taken as its n-bit level and expanded by
// the tool's rule.
Bytes AsLevels(const Bytes& decoded, const std::array<int, 4>& bits) {
  Bytes expected = decoded;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto n = static_cast<unsigned>(bits[i % 4]);
    if (n >= 8) continue;
    const auto level = static_cast<std::uint32_t>(static_cast<std::uint8_t>(decoded[i]) >> (8 - n));
    expected[i] = static_cast<char>(bmp::ExpandChannel(level, n));
  }
  return expected;
}

TEST(FidelityTest, EveryBmpHeaderAndDepthIsReadAsOtherReadersSeeIt) {
  if (!HaveMagick() || !HasPillow()) GTEST_SKIP() << "needs ImageMagick and Pillow";
  TempDir dir;
  WriteSource(dir);
  WriteHandMadeBmps(dir);
  std::vector<std::string> lines;
  for (const BmpCase& c : kBmpCases) {
    const fs::path file = dir / (std::string(c.name) + ".bmp");
    if (std::string(c.writer) == "magick") {
      std::vector<std::string> argv = {"convert", (dir / c.source).string()};
      std::istringstream words(c.options);
      for (std::string word; words >> word;) argv.push_back(word);
      argv.push_back(file.string());
      RunOrFail(argv);
    } else if (std::string(c.writer) == "pillow") {
      const std::string mode = c.options;
      const std::string convert =
          mode == "P" ? "convert('RGB').quantize(200)" : "convert('" + mode + "')";
      Python("from PIL import Image\nImage.open('" + (dir / c.source).string() + "')." + convert +
             ".save('" + file.string() + "', 'BMP')\n");
    }
    lines.push_back(file.string() + ",BMP," + c.name + ".png,PNG,-1");
    lines.push_back(file.string() + ",BMP," + c.name + ".tif,TIFF,-1");
  }
  Convert(dir, lines);
  for (const BmpCase& c : kBmpCases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".bmp");
    const Bytes decoded = std::string(c.reader) == "magick" ? MagickSamples(file) : Pillow(file);
    const Bytes expected = AsLevels(decoded, c.bits);
    EXPECT_EQ(FirstDifference(expected, Pillow(dir / (std::string(c.name) + ".png"))), "");
    EXPECT_EQ(FirstDifference(expected, MagickSamples(dir / (std::string(c.name) + ".tif"))), "");
    // Where the library reads the file right, the tool's pixels are the library's.
    const Bitmap library = LoadBitmap32(FormatCode::kBmp, file.string());
    if (library && RgbaBytes(ViewOf(library.get())) == expected) {
      const Bitmap own = LoadPicture(FormatCode::kBmp, file.string()).bitmap;
      ASSERT_TRUE(own);
      EXPECT_EQ(RgbaBytes(ViewOf(own.get())), RgbaBytes(ViewOf(library.get())));
    }
  }
}

// --- PNG -----------------------------------------------------------------------------------------

TEST(FidelityTest, EveryPngSuiteFileKeepsItsSamplesAndAlphaInEveryLosslessOutput) {
  if (!HaveMagick()) GTEST_SKIP() << "needs ImageMagick";
  TempDir dir;
  std::vector<std::string> lines;
  const auto files = PngSuiteFiles();
  for (const fs::path& file : files) {
    for (const char* extension : {"png", "tif", "bmp"}) {
      const std::string format = std::string(extension) == "tif" ? "TIFF" : extension;
      lines.push_back(file.string() + ",PNG," + file.stem().string() + "." + extension + "," +
                      format + ",-1");
    }
  }
  Convert(dir, lines);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Bytes expected = MagickSamples(file);
    for (const char* extension : {"png", "tif", "bmp"}) {
      const fs::path output = dir / (file.stem().string() + "." + extension);
      EXPECT_EQ(FirstDifference(expected, MagickSamples(output)), "") << output.filename();
    }
  }
}

TEST(FidelityTest, PngColourChunksAndProfileGoIntoPngOutputs) {
  if (!HasPillow() || !HasProgram("pngcheck")) GTEST_SKIP() << "needs Pillow and pngcheck";
  TempDir dir;
  const fs::path icc = TestDataDir() / "tiff" / "display.icc";
  // RGB with tRNS, gAMA 1/2.2 and cHRM from Pillow, an ICC profile in a second file.
  Python(
      "import struct, zlib\n"
      "from PIL import Image, PngImagePlugin\n"
      "im = Image.open('" +
      (TestDataDir() / "pngsuite" / "basn2c08.png").string() +
      "')\n"
      "info = PngImagePlugin.PngInfo()\n"
      "info.add(b'gAMA', struct.pack('>I', 45455))\n"
      "info.add(b'cHRM', struct.pack('>8I', 31270, 32900, 64000, 33000, 30000, 60000, 15000, "
      "6000))\n"
      "info.add_text('Comment', 'made for the test')\n"
      "im.save('" +
      (dir / "trns.png").string() +
      "', pnginfo=info, transparency=(255, 255, 255))\n"
      "icc = open('" +
      icc.string() +
      "', 'rb').read()\n"
      "im.save('" +
      (dir / "icc.png").string() + "', icc_profile=icc)\n");
  Convert(dir, {"trns.png,PNG,trns-out.png,PNG,-1", "icc.png,PNG,icc-out.png,PNG,-1",
                "icc.png,PNG,icc-out.tif,TIFF,-1", "icc.png,PNG,icc-out.jpg,JPEG,-1",
                "icc.png,PNG,stripped.png,PNG,-1"});
  EXPECT_EQ(FirstDifference(Pillow(dir / "trns.png"), Pillow(dir / "trns-out.png")), "");
  const std::optional<ProgramRun> check =
      RunProgram({"pngcheck", "-vt", (dir / "trns-out.png").string()});
  ASSERT_TRUE(check && check->status == 0) << (check ? check->out : "");
  EXPECT_NE(check->out.find("gAMA"), std::string::npos) << check->out;
  EXPECT_NE(check->out.find("0.45455"), std::string::npos) << check->out;
  EXPECT_NE(check->out.find("cHRM"), std::string::npos) << check->out;
  EXPECT_NE(check->out.find("made for the test"), std::string::npos) << check->out;
  const std::string profile = Facts(dir / "icc.png")["icc"];
  ASSERT_NE(profile, "none");
  for (const char* output : {"icc-out.png", "icc-out.tif", "icc-out.jpg"}) {
    EXPECT_EQ(Facts(dir / output)["icc"], profile) << output;
  }
}

TEST(FidelityTest, ProfileOfAV5BmpGoesIntoEveryOutputThatHoldsOne) {
  if (!HaveMagick() || !HasPillow()) GTEST_SKIP() << "needs ImageMagick and Pillow";
  TempDir dir;
  WriteSource(dir);
  const fs::path icc = TestDataDir() / "tiff" / "display.icc";
  RunOrFail({"convert", (dir / "source.png").string(), "-profile", icc.string(),
             (dir / "profile.bmp").string()});
  Convert(dir, {"profile.bmp,BMP,profile.png,PNG,-1", "profile.bmp,BMP,profile.jpg,JPEG,-1",
                "profile.bmp,BMP,profile.tif,TIFF,-1"});
  // Pillow does not read a BMP's profile: the file ImageMagick embedded is the reference.
  const std::string expected = Python(
      "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())\n",
      {icc.string()});
  for (const char* output : {"profile.png", "profile.jpg", "profile.tif"}) {
    EXPECT_EQ(Facts(dir / output).at("icc") + "\n", expected) << output;
  }
}

// A large 32-bit BMP is converted from a mapping of the file, its rows the bitmap's own: a
// transparency value must still reach every pixel, keep the profile and resolution, and leave
// the input as it was.
TEST(FidelityTest, TransparencyValueOnAMappedBmpReachesEveryPixelAndKeepsItsProperties) {
  if (!HaveMagick() || !HasPillow()) GTEST_SKIP() << "needs ImageMagick and Pillow";
  TempDir dir;
  Python(
      "from PIL import Image\n"
      "im = Image.new('RGBA', (300, 240))\n"
      "im.putdata([((x * 7) % 256, (y * 11) % 256, (x ^ y) % 256, (x + y) % 256)\n"
      "            for y in range(240) for x in range(300)])\n"
      "im.save('" +
      (dir / "large.png").string() + "')\n");
  const fs::path icc = TestDataDir() / "tiff" / "display.icc";
  RunOrFail({"convert", (dir / "large.png").string(), "-profile", icc.string(), "-units",
             "PixelsPerInch", "-density", "150", (dir / "large.bmp").string()});
  ASSERT_GE(fs::file_size(dir / "large.bmp"), 256u * 1024) << "too small to be mapped";
  const std::vector<std::uint8_t> before = ReadBytes(dir / "large.bmp");
  Convert(dir, {"large.bmp,BMP,large-100.png,PNG,100", "large.bmp,BMP,large-0.png,PNG,0"});
  EXPECT_EQ(ReadBytes(dir / "large.bmp"), before) << "the input was written";
  const Bytes source = Pillow(dir / "large.png");
  const std::string profile = Python(
      "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest())\n",
      {icc.string()});
  for (const int alpha : {100, 0}) {
    const fs::path output = dir / ("large-" + std::to_string(alpha) + ".png");
    Bytes expected = source;
    for (std::size_t i = 3; i < expected.size(); i += 4) expected[i] = static_cast<char>(alpha);
    EXPECT_EQ(FirstDifference(expected, Pillow(output)), "") << output;
    const std::map<std::string, std::string> facts = Facts(output);
    EXPECT_EQ(facts.at("dpi"), "150,150") << output;
    EXPECT_EQ(facts.at("icc") + "\n", profile) << output;
  }
}

// --- JPEG, TIFF: accuracy, EXIF orientation, profiles, resolution
// ----------------------------------

// djpeg's decode (defaults: accurate transform, smooth upsampling) as RGBA bytes.
Bytes Djpeg(const fs::path& path) {
  const std::optional<ProgramRun> run = RunProgram({"djpeg", "-ppm", path.string()});
  EXPECT_TRUE(run && run->status == 0);
  Bytes rgba;
  if (!run) return rgba;
  // P6, width, height, 255, one white-space byte, then RGB triples.
  std::istringstream header(run->out);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  header >> magic >> width >> height >> maximum;
  const auto start = static_cast<std::size_t>(header.tellg()) + 1;
  const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  EXPECT_EQ(run->out.size(), start + 3 * pixels);
  for (std::size_t i = start; i + 3 <= run->out.size(); i += 3) {
    rgba += run->out.substr(i, 3);
    rgba += static_cast<char>(255);
  }
  return rgba;
}

// A photograph-like JPEG with thin stripes (where the fast decode was off by up to 18), an ICC
// profile and EXIF with orientation 6 and a camera make; a TIFF of orientation 6 without
// resolution tags.
void WriteJpegAndTiff(const TempDir& dir) {
  const fs::path icc = TestDataDir() / "tiff" / "display.icc";
  Python(
      "from PIL import Image\n"
      "im = Image.new('RGB', (45, 31))\n"
      "for y in range(31):\n"
      "    for x in range(45):\n"
      "        stripe = 255 if x % 2 == 0 else 0\n"
      "        im.putpixel((x, y), (stripe, (x * 5 + y * 3) % 256, (y * 8) % 256))\n"
      "exif = Image.Exif()\n"
      "exif[274] = 6\n"
      "exif[271] = 'Test camera'\n"
      "icc = open('" +
      icc.string() +
      "', 'rb').read()\n"
      "im.save('" +
      (dir / "photo.jpg").string() +
      "', quality=92, icc_profile=icc, exif=exif.tobytes())\n"
      "im.save('" +
      (dir / "turned.png").string() + "')\n");
  // Pillow writes a resolution of 1 x 1 into every TIFF; ImageMagick writes none for a PNG
  // without pHYs.
  RunOrFail({"convert", (dir / "turned.png").string(), "-orient", "RightTop",
             (dir / "turned.tif").string()});
}

TEST(FidelityTest, JpegIsDecodedWithinOneOfDjpegAndKeepsProfileAndExif) {
  if (!HasPillow() || !HasProgram("djpeg")) GTEST_SKIP() << "needs Pillow and djpeg";
  TempDir dir;
  WriteJpegAndTiff(dir);
  Convert(dir, {"photo.jpg,JPEG,photo.png,PNG,-1", "photo.jpg,JPEG,photo.tif,TIFF,-1",
                "photo.jpg,JPEG,photo-out.jpg,JPEG,-1"});
  EXPECT_EQ(FirstDifference(Djpeg(dir / "photo.jpg"), Pillow(dir / "photo.png"), 1), "");
  EXPECT_EQ(FirstDifference(Djpeg(dir / "photo.jpg"), MagickSamples(dir / "photo.tif"), 1), "");
  const std::string profile = Facts(dir / "photo.jpg")["icc"];
  ASSERT_NE(profile, "none");
  for (const char* output : {"photo.png", "photo.tif", "photo-out.jpg"}) {
    const auto facts = Facts(dir / output);
    EXPECT_EQ(facts.at("icc"), profile) << output;
    EXPECT_EQ(facts.at("orientation"), "6") << output;
  }
}

TEST(FidelityTest, TiffOrientationIsKeptAndNoResolutionIsInvented) {
  if (!HasPillow()) GTEST_SKIP() << "needs Pillow";
  TempDir dir;
  WriteJpegAndTiff(dir);
  ASSERT_EQ(Facts(dir / "turned.tif")["dpi"], "none");
  Convert(dir, {"turned.tif,TIFF,turned-out.tif,TIFF,-1", "turned.tif,TIFF,turned-out.png,PNG,-1",
                "turned.tif,TIFF,turned.jpg,JPEG,-1", "turned.tif,TIFF,turned.bmp,BMP,-1"});
  for (const char* output : {"turned-out.tif", "turned-out.png", "turned.jpg"}) {
    const auto facts = Facts(dir / output);
    EXPECT_EQ(facts.at("orientation"), "6") << output;
    EXPECT_EQ(facts.at("dpi"), "none") << output;
    EXPECT_EQ(facts.at("size"), "45x31") << output;
  }
  EXPECT_EQ(
      FirstDifference(MagickSamples(dir / "turned.tif"), MagickSamples(dir / "turned-out.tif")),
      "");
  // A BMP states no resolution with zeros.
  const std::vector<std::uint8_t> bmp = ReadBytes(dir / "turned.bmp");
  ASSERT_GE(bmp.size(), 46u);
  EXPECT_TRUE(std::all_of(bmp.begin() + 38, bmp.begin() + 46, [](auto b) { return b == 0; }));
}

std::string OrientedName(int orientation) {
  std::string name = "o";
  name += std::to_string(orientation);
  return name;
}

TEST(FidelityTest, AutoOrientTurnsAsImageMagickDoesAndWritesOrientationOne) {
  if (!HasPillow() || !HaveMagick()) GTEST_SKIP() << "needs Pillow and ImageMagick";
  TempDir dir;
  WriteSource(dir);
  std::vector<std::string> lines;
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::string name = OrientedName(orientation);
    Python("from PIL import Image\nImage.open('" + (dir / "source.png").string() + "').save('" +
           (dir / (name + ".tif")).string() + "', tiffinfo={274: " + std::to_string(orientation) +
           "})\n");
    RunOrFail({"convert", (dir / (name + ".tif")).string(), "-auto-orient",
               (dir / (name + "-magick.png")).string()});
    lines.push_back(name + ".tif,TIFF," + name + ".png,PNG,-1");
    lines.push_back(name + ".tif,TIFF," + name + ".jpg,JPEG,-1");
  }
  Convert(dir, lines, {"--auto-orient"});
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::string name = OrientedName(orientation);
    SCOPED_TRACE(name);
    EXPECT_EQ(FirstDifference(Pillow(dir / (name + "-magick.png")), Pillow(dir / (name + ".png"))),
              "");
    for (const std::string& output : {name + ".png", name + ".jpg"}) {
      const auto facts = Facts(dir / output);
      EXPECT_TRUE(facts.at("orientation") == "1" || facts.at("orientation") == "none") << output;
      EXPECT_EQ(facts.at("size"), orientation >= 5 ? "23x37" : "37x23") << output;
    }
  }
}

TEST(FidelityTest, StripWritesNoProfileExifOrTexts) {
  if (!HasPillow() || !HasProgram("pngcheck")) GTEST_SKIP() << "needs Pillow and pngcheck";
  TempDir dir;
  WriteJpegAndTiff(dir);
  Convert(dir,
          {"photo.jpg,JPEG,bare.png,PNG,-1", "photo.jpg,JPEG,bare.jpg,JPEG,-1",
           "photo.jpg,JPEG,bare.tif,TIFF,-1"},
          {"--strip"});
  for (const char* output : {"bare.png", "bare.jpg", "bare.tif"}) {
    const auto facts = Facts(dir / output);
    EXPECT_EQ(facts.at("icc"), "none") << output;
    EXPECT_TRUE(facts.at("orientation") == "none" || facts.at("orientation") == "1") << output;
  }
  const std::optional<ProgramRun> check =
      RunProgram({"pngcheck", "-v", (dir / "bare.png").string()});
  ASSERT_TRUE(check);
  EXPECT_EQ(check->out.find("eXIf"), std::string::npos) << check->out;
  EXPECT_EQ(check->out.find("iCCP"), std::string::npos) << check->out;
}

// --- ICO -----------------------------------------------------------------------------------------

// The pixels with every fully transparent one made 0, 0, 0, 0.
Bytes Visible(Bytes rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    if (rgba[i + 3] == 0) rgba.replace(i, 4, std::string(4, '\0'));
  }
  return rgba;
}
std::size_t TransparentCount(const Bytes& rgba) {
  std::size_t count = 0;
  for (std::size_t i = 3; i < rgba.size(); i += 4) count += rgba[i] == 0 ? 1 : 0;
  return count;
}

TEST(FidelityTest, IconMasksAreReadAndEveryPictureUpTo256IsWritten) {
  if (!HasPillow() || !HasProgram("icotool")) GTEST_SKIP() << "needs Pillow and icotool";
  TempDir dir;
  // A 16-colour picture with a transparent border of 400 pixels, as 4- and 8-bit icon entries
  // with AND masks.
  Python(
      "from PIL import Image\n"
      "im = Image.new('P', (32, 32), 0)\n"
      "im.putpalette([c for i in range(16) for c in (i * 16, 255 - i * 16, 128)])\n"
      "for y in range(4, 28):\n"
      "    for x in range(3, 29):\n"
      "        im.putpixel((x, y), 1 + (x // 4 + y // 4) % 15)\n"
      "im.save('" +
      (dir / "mask.png").string() +
      "', transparency=0)\n"
      "for w, h in ((32, 26), (1, 1), (255, 3), (256, 256), (200, 256), (257, 10)):\n"
      "    Image.open('" +
      (TestDataDir() / "pngsuite" / "basn6a08.png").string() + "').resize((w, h)).save('" +
      dir.path().string() + "/side-%dx%d.png' % (w, h))\n");
  for (const char* bits : {"4", "8"}) {
    RunOrFail({"icotool", "-c", "-b", bits, "-o",
               (dir / (std::string("mask") + bits + ".ico")).string(),
               (dir / "mask.png").string()});
  }
  std::vector<std::string> lines = {"mask4.ico,ICO,mask4.png,PNG,-1",
                                    "mask8.ico,ICO,mask8.png,PNG,-1"};
  const std::vector<std::string> sides = {"32x26", "1x1", "255x3", "256x256", "200x256"};
  for (const std::string& side : sides) {
    lines.push_back("side-" + side + ".png,PNG,side-" + side + ".ico,ICO,-1");
  }
  lines.push_back("side-257x10.png,PNG,side-257x10.ico,ICO,-1");
  const ToolResult result = RunList(dir, lines);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("not written: ICO holds at most 256 x 256"), std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(dir / "side-257x10.ico"));
  // A dry run says the same from the header alone.
  const ToolResult dry = RunList(dir, {"side-257x10.png,PNG,dry.ico,ICO,-1"}, {"-n"});
  EXPECT_NE(dry.err.find("not written: ICO holds at most 256 x 256; 'dry.ico' would be 257 x 10"),
            std::string::npos)
      << dry.err;
  for (const char* bits : {"4", "8"}) {
    const std::string name = std::string("mask") + bits;
    EXPECT_EQ(FirstDifference(Visible(Pillow(dir / (name + ".ico"))),
                              Visible(Pillow(dir / (name + ".png")))),
              "")
        << name;
    EXPECT_EQ(TransparentCount(Pillow(dir / (name + ".png"))), 400u) << name;
  }
  for (const std::string& side : sides) {
    SCOPED_TRACE(side);
    const fs::path icon = dir / ("side-" + side + ".ico");
    EXPECT_EQ(FirstDifference(Pillow(dir / ("side-" + side + ".png")), Pillow(icon)), "");
    const std::optional<ProgramRun> listed = RunProgram({"icotool", "-l", icon.string()});
    ASSERT_TRUE(listed && listed->status == 0);
    EXPECT_EQ(listed->err, "") << "icotool warns";
  }
}

// --- GIF -----------------------------------------------------------------------------------------

TEST(FidelityTest, GifOfFewColoursIsWrittenWithExactlyThoseColours) {
  if (!HasPillow()) GTEST_SKIP() << "needs Pillow";
  TempDir dir;
  // 43 colours and a transparent index, as a GIF; the same colours with alpha steps as a PNG.
  Python(
      "from PIL import Image\n"
      "im = Image.new('RGBA', (61, 29))\n"
      "for y in range(29):\n"
      "    for x in range(61):\n"
      "        i = (x // 3 + y // 4 * 7) % 43\n"
      "        a = 0 if (x + y) % 17 == 0 else (100 if (x + y) % 13 == 0 else 255)\n"
      "        im.putpixel((x, y), (i * 6, 255 - i * 5, (i * 37) % 256, a))\n"
      "im.save('" +
      (dir / "colours.png").string() +
      "')\n"
      "p = im.convert('RGB').quantize(colors=44, method=Image.Quantize.FASTOCTREE)\n"
      "p.save('" +
      (dir / "colours.gif").string() + "')\n");
  Convert(dir, {"colours.gif,GIF,again.gif,GIF,-1", "colours.png,PNG,from-png.gif,GIF,-1"});
  EXPECT_EQ(FirstDifference(Pillow(dir / "colours.gif"), Pillow(dir / "again.gif")), "");
  // Alpha below 128 is the one transparent colour (Pillow gives it as 0, 0, 0, 0); the rest opaque.
  Bytes expected = Pillow(dir / "colours.png");
  for (std::size_t i = 0; i < expected.size(); i += 4) {
    if (static_cast<std::uint8_t>(expected[i + 3]) < 128) {
      expected.replace(i, 4, std::string(4, '\0'));
    } else {
      expected[i + 3] = static_cast<char>(255);
    }
  }
  EXPECT_EQ(FirstDifference(expected, Pillow(dir / "from-png.gif")), "");
}

}  // namespace
}  // namespace imgbatch::testing
