// Tests of the PNG writer, judged by other readers: every PngSuite picture and a few made here
// (photograph-like noise, smooth alpha, a flat screenshot, the edge sizes) at every level must
// decode to exactly the input pixels in Pillow and in the image library, pass pngcheck without a
// warning, and carry the metadata chunks that Pillow and pngcheck read back.
#include "codecs/png/png_writer.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "errors/runtime_error.h"
#include "support/test_support.h"

namespace imgbatch::png {
namespace {

namespace support = imgbatch::testing;
using Bytes = std::vector<std::uint8_t>;

constexpr PngLevel kLevels[] = {PngLevel::kFast, PngLevel::kDefault, PngLevel::kSmall};

// ---- Pictures ------------------------------------------------------------------------------

struct Picture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<Pixel> pixels;  // top row first

  ConstPixelView View() const { return ConstPixelView(pixels.data(), width, height, width); }
  // Red, green, blue, alpha a pixel, top row first: what Pillow's RGBA bytes are.
  Bytes Rgba() const {
    Bytes bytes;
    for (const Pixel& p : pixels) bytes.insert(bytes.end(), {p.red, p.green, p.blue, p.alpha});
    return bytes;
  }
};

template <typename Colour>
Picture Make(std::int32_t width, std::int32_t height, Colour colour) {
  Picture picture{width, height, {}};
  picture.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  std::uint32_t noise = 12345;
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      picture.pixels.push_back(colour(x, y, noise >> 24));
    }
  }
  return picture;
}

std::uint8_t Clamp(double value) {
  return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// Gradients with pixel noise, opaque.
Pixel PhotoPixel(std::int32_t x, std::int32_t y, std::uint32_t noise) {
  const double jitter = static_cast<double>(noise % 17) - 8;
  return Pixel{Clamp(200 - x * 0.3 + jitter), Clamp(60 + y * 0.5 + jitter),
               Clamp(40 + x * 0.4 + jitter), 255};
}
// Smooth colours under smooth alpha, transparent at the left edge.
Pixel SmoothAlphaPixel(std::int32_t x, std::int32_t y, std::uint32_t) {
  return Pixel{Clamp(x * 2), Clamp(255 - y), Clamp(128 + 100 * std::sin(x * 0.05)),
               Clamp(x * 3 + y)};
}
// A window: flat panels, a title bar and text-like marks.
Pixel FlatUiPixel(std::int32_t x, std::int32_t y, std::uint32_t) {
  if (y < 12) return Pixel{180, 120, 60, 255};
  if ((x / 3 + y / 5) % 7 == 0 && y % 10 < 6) return Pixel{20, 20, 20, 255};
  return x < 40 ? Pixel{230, 230, 230, 255} : Pixel{255, 255, 255, 255};
}
// Pixel noise with random alpha: incompressible, so its stream spans several IDAT chunks.
Pixel NoisePixel(std::int32_t, std::int32_t, std::uint32_t noise) {
  const std::uint32_t more = noise * 2654435761u;
  return Pixel{static_cast<std::uint8_t>(noise), static_cast<std::uint8_t>(more >> 8),
               static_cast<std::uint8_t>(more >> 16), static_cast<std::uint8_t>(more >> 24)};
}

// The pixels of a library bitmap, converted to 32 bits.
Picture FromBitmap(FIBITMAP* bitmap) {
  Picture picture{Width(bitmap), Height(bitmap), {}};
  for (std::int32_t row = 0; row < picture.height; ++row) {
    const auto* line = reinterpret_cast<const Pixel*>(TopDownRow(bitmap, row));
    picture.pixels.insert(picture.pixels.end(), line, line + picture.width);
  }
  return picture;
}

// ---- Other readers -------------------------------------------------------------------------

struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult Run(const std::string& command) {
  CommandResult result;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  result.status = pclose(pipe);
  return result;
}

bool HavePillow() {
  static const bool have = Run("/usr/bin/python3 -c 'import PIL'").status == 0;
  return have;
}
bool HavePngcheck() {
  static const bool have = Run("command -v pngcheck").status == 0;
  return have;
}

Bytes PillowRgba(const std::filesystem::path& png, const std::filesystem::path& out) {
  const CommandResult result =
      Run("/usr/bin/python3 -c 'import sys; from PIL import Image; "
          "open(sys.argv[2], \"wb\").write(Image.open(sys.argv[1]).convert(\"RGBA\").tobytes())' " +
          png.string() + " " + out.string());
  EXPECT_EQ(result.status, 0) << result.output;
  return support::ReadBytes(out);
}

// What Pillow finds in the file's info, one "key value" line each.
std::string PillowInfo(const std::filesystem::path& png) {
  const CommandResult result =
      Run("/usr/bin/python3 -c '\n"
          "import sys\n"
          "from PIL import Image\n"
          "im = Image.open(sys.argv[1]); im.load(); i = im.info\n"
          "if \"gamma\" in i: print(\"gamma %.5f\" % i[\"gamma\"])\n"
          "if \"chromaticity\" in i: print(\"chromaticity\", \" \".join(\"%.5f\" % v for v in "
          "i[\"chromaticity\"]))\n"
          "if \"srgb\" in i: print(\"srgb\", i[\"srgb\"])\n"
          "if \"icc_profile\" in i: print(\"icc\", i[\"icc_profile\"].hex())\n"
          "if \"dpi\" in i: print(\"dpi %.2f %.2f\" % i[\"dpi\"])\n"
          "if \"exif\" in i: print(\"exif\", i[\"exif\"].hex())\n"
          "for k, v in im.text.items(): print(\"text\", k.encode(\"latin-1\").hex(), "
          "v.encode(\"latin-1\").hex())\n"
          "' " +
          png.string());
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

Bytes LibraryRgba(const Bytes& png) {
  FIMEMORY* memory =
      FreeImage_OpenMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()));
  FIBITMAP* loaded = FreeImage_LoadFromMemory(FIF_PNG, memory, 0);
  FreeImage_CloseMemory(memory);
  if (loaded == nullptr) return {};
  Bitmap converted = ConvertTo32Bits(loaded);
  FreeImage_Unload(loaded);
  return FromBitmap(converted.get()).Rgba();
}

// pngcheck -v on the file: its report, and whether it found nothing to complain about.
CommandResult Pngcheck(const std::filesystem::path& png) {
  return Run("pngcheck -v " + png.string());
}
bool PngcheckClean(const CommandResult& result) {
  return result.status == 0 && result.output.find("WARNING") == std::string::npos &&
         result.output.find("ERROR") == std::string::npos &&
         result.output.find("No errors detected") != std::string::npos;
}
// The chunk types in pngcheck's report, in file order.
std::vector<std::string> ChunkTypes(const std::string& report) {
  std::vector<std::string> types;
  for (std::size_t at = report.find("chunk "); at != std::string::npos;
       at = report.find("chunk ", at + 1)) {
    types.push_back(report.substr(at + 6, 4));
  }
  return types;
}

std::uint8_t ColourType(const Bytes& png) {
  return png.at(25);
}

// Every check a written picture must pass.
void ExpectReadersAgree(const Picture& picture, const Bytes& png) {
  const Bytes expected = picture.Rgba();
  EXPECT_EQ(LibraryRgba(png), expected) << "the image library reads other pixels";
  support::TempDir dir;
  support::WriteBytes(dir / "out.png", png);
  if (HavePillow()) {
    EXPECT_EQ(PillowRgba(dir / "out.png", dir / "rgba"), expected) << "Pillow reads other pixels";
  }
  if (HavePngcheck()) {
    const CommandResult check = Pngcheck(dir / "out.png");
    EXPECT_TRUE(PngcheckClean(check)) << check.output;
  }
}

bool AnyTransparent(const Picture& picture) {
  for (const Pixel& p : picture.pixels) {
    if (p.alpha != 255) return true;
  }
  return false;
}

// ---- PngSuite ------------------------------------------------------------------------------

class PngSuiteRoundTrip
    : public ::testing::TestWithParam<std::tuple<std::filesystem::path, PngLevel>> {};

TEST_P(PngSuiteRoundTrip, ReadersSeeTheInputPixels) {
  const auto& [path, level] = GetParam();
  FIBITMAP* loaded = FreeImage_Load(FIF_PNG, path.string().c_str(), 0);
  ASSERT_NE(loaded, nullptr) << path;
  Bitmap converted = ConvertTo32Bits(loaded);
  FreeImage_Unload(loaded);
  const Picture picture = FromBitmap(converted.get());

  PngEncoder encoder;
  const Bytes png = encoder.Encode(picture.View(), {}, level);
  EXPECT_EQ(ColourType(png), AnyTransparent(picture) ? 6 : 2);
  ExpectReadersAgree(picture, png);
}

INSTANTIATE_TEST_SUITE_P(AllFiles, PngSuiteRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(support::PngSuiteFiles()),
                                            ::testing::ValuesIn(kLevels)),
                         [](const auto& info) {
                           return std::get<0>(info.param).stem().string() + "_" +
                                  std::string(PngLevelName(std::get<1>(info.param)));
                         });

// ---- Made pictures, edge sizes -------------------------------------------------------------

struct MadeCase {
  const char* name;
  Picture picture;
  std::uint8_t colourType;
};

std::vector<MadeCase> MadeCases() {
  Picture oneTransparent = Make(37, 23, PhotoPixel);
  oneTransparent.pixels[500].alpha = 254;
  return {
      {"Photo", Make(301, 200, PhotoPixel), 2},
      {"SmoothAlpha", Make(256, 181, SmoothAlphaPixel), 6},
      {"FlatUi", Make(640, 360, FlatUiPixel), 2},
      {"OnePixelOpaque",
       Make(1, 1,
            [](auto, auto, auto) {
              return Pixel{0, 0, 255, 255};
            }),
       2},
      {"OnePixelClear",
       Make(1, 1,
            [](auto, auto, auto) {
              return Pixel{9, 8, 7, 0};
            }),
       6},
      {"WidthOneTall", Make(1, 777, SmoothAlphaPixel), 6},
      {"HeightOneWide", Make(1500, 1, PhotoPixel), 2},
      {"OneAlpha254MakesRgba", std::move(oneTransparent), 6},
      // 4 x 700 x 500 bytes of noise: the stream needs two IDAT chunks or more.
      {"NoiseBeyondOneIdatChunk", Make(700, 500, NoisePixel), 6},
      // Large enough that the default level judges them by sample strips, not by the whole.
      {"LargeFlatUi", Make(1280, 720, FlatUiPixel), 2},
      {"LargePhoto", Make(1280, 720, PhotoPixel), 2},
      // Wider than the table of c log2 c the RGBA filter choice looks counts up in.
      {"WideSmoothAlpha", Make(2100, 3, SmoothAlphaPixel), 6},
  };
}

class MadePictures : public ::testing::TestWithParam<PngLevel> {};

TEST_P(MadePictures, ReadersSeeTheInputPixelsInTheRightColourType) {
  PngEncoder encoder;  // one encoder for all: its kept buffers must not leak between pictures
  for (const MadeCase& made : MadeCases()) {
    SCOPED_TRACE(made.name);
    const Bytes png = encoder.Encode(made.picture.View(), {}, GetParam());
    EXPECT_EQ(ColourType(png), made.colourType);
    ExpectReadersAgree(made.picture, png);
  }
}

TEST_P(MadePictures, EncoderGivesTheSameFileFreshOrReused) {
  const Picture large = Make(300, 300, SmoothAlphaPixel);
  const Picture small = Make(20, 10, PhotoPixel);
  PngEncoder reused;
  reused.Encode(large.View(), {}, GetParam());
  EXPECT_EQ(reused.Encode(small.View(), {}, GetParam()),
            PngEncoder().Encode(small.View(), {}, GetParam()));
  EXPECT_EQ(reused.Encode(large.View(), {}, GetParam()),
            PngEncoder().Encode(large.View(), {}, GetParam()));
}

// Every engine a level may pick, at its ends and in between, gives a stream the readers take,
// with the same encoder reused from one engine to the next (zlib's state is kept and remade for
// another level or strategy).
TEST(PngWriter, EveryDeflateEngineGivesThePixels) {
  const std::vector<std::pair<const char*, PngCompression>> engines = {
      {"isal 0", {PngDeflater::kIsal, 0}},
      {"isal 3", {PngDeflater::kIsal, 3}},
      {"libdeflate 1", {PngDeflater::kLibdeflate, 1}},
      {"zlib 1", {PngDeflater::kZlib, 1}},
      {"zlib 4", {PngDeflater::kZlib, 4}},
      {"zlib 4 again", {PngDeflater::kZlib, 4}},
      {"zlib runs", {PngDeflater::kZlibRuns, 4}},
      {"zlib literals", {PngDeflater::kZlibLiterals, 4}},
      {"zlib 4 after literals", {PngDeflater::kZlib, 4}},
      // the second stream is kept where it is smaller, the first elsewhere
      {"zlib runs, then libdeflate 4", {PngDeflater::kZlibRuns, 1, 0.5, 4}},
      {"zlib 6, then libdeflate 6", {PngDeflater::kZlib, 6, 0.5, 6}},
  };
  PngEncoder encoder;
  for (const auto& [name, compression] : engines) {
    for (const MadeCase& made : MadeCases()) {
      SCOPED_TRACE(std::string(name) + " " + made.name);
      ExpectReadersAgree(made.picture, encoder.Encode(made.picture.View(), {}, compression));
    }
  }
}

// A kept compressor state must be remade when the strategy changes and the level does not: a
// reused encoder writes what a fresh one writes, whatever ran before.
TEST(PngWriter, ReusedEncoderFollowsEachEngineAsAFreshOneDoes) {
  const Picture flat = Make(200, 120, FlatUiPixel);
  const std::vector<PngCompression> sequence = {
      {PngDeflater::kZlibLiterals, 4}, {PngDeflater::kZlib, 4},     {PngDeflater::kZlibRuns, 4},
      {PngDeflater::kZlib, 4},         {PngDeflater::kIsal, 1},     {PngDeflater::kLibdeflate, 4},
      {PngDeflater::kZlibLiterals, 4}, {PngDeflater::kZlibRuns, 4},
  };
  PngEncoder reused;
  for (std::size_t step = 0; step < sequence.size(); ++step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(reused.Encode(flat.View(), {}, sequence[step]),
              PngEncoder().Encode(flat.View(), {}, sequence[step]));
  }
}

// Helpers that run the pieces on `threads` threads of their own, each taking the next piece, and
// count how often they were asked.
PngHelpers CountingHelpers(std::size_t threads, std::atomic<int>& runs) {
  return {threads, [threads, &runs](std::size_t pieces, std::size_t most,
                                    const std::function<void(std::size_t, std::size_t)>& work) {
            ++runs;
            std::atomic<std::size_t> next{0};
            std::vector<std::thread> started;
            for (std::size_t thread = 0; thread < std::min(threads, most); ++thread) {
              started.emplace_back([&, thread] {
                for (std::size_t piece; (piece = next.fetch_add(1)) < pieces;) work(piece, thread);
              });
            }
            for (std::thread& thread : started) thread.join();
          }};
}

// The filter's bands of rows, and zlib's slices, go to the helpers' threads for pictures of
// several (1280 x 720 RGB is six), and the file is the same byte for byte whichever thread did
// which; a picture of one band and one slice does not ask the helpers.
TEST(PngWriter, BandsAndSlicesOnThreadsGiveTheSameBytes) {
  const std::vector<std::pair<const char*, PngCompression>> engines = {
      {"isal 1, fewest symbols",
       {PngDeflater::kIsal, 1, 0, 6, 0, 6, 0, 6, PngFilterChoice::kFewestSymbols}},
      {"libdeflate 4", {PngDeflater::kLibdeflate, 4}},
      {"zlib 4", {PngDeflater::kZlib, 4}},
      {"zlib 6", {PngDeflater::kZlib, 6}},
      {"zlib runs", {PngDeflater::kZlibRuns, 4}},
      {"zlib literals", {PngDeflater::kZlibLiterals, 4}},
      {"zlib runs, then libdeflate 4", {PngDeflater::kZlibRuns, 1, 0.5, 4}},
  };
  const Picture photo = Make(1280, 720, PhotoPixel);
  const Picture alpha = Make(700, 500, SmoothAlphaPixel);
  const Picture small = Make(300, 200, PhotoPixel);
  for (const auto& [name, compression] : engines) {
    for (const Picture* picture : {&photo, &alpha, &small}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(picture->width));
      const std::vector<std::uint8_t> alone = PngEncoder().Encode(picture->View(), {}, compression);
      for (const std::size_t threads : {std::size_t{2}, std::size_t{5}}) {
        std::atomic<int> runs{0};
        PngEncoder shared;
        shared.SetHelpers(CountingHelpers(threads, runs));
        EXPECT_EQ(shared.Encode(picture->View(), {}, compression), alone) << threads;
        EXPECT_EQ(runs.load() > 0, picture != &small) << threads;
      }
    }
  }
  // The default level as a worker runs it, through the readers.
  std::atomic<int> runs{0};
  PngEncoder shared;
  shared.SetHelpers(CountingHelpers(4, runs));
  ExpectReadersAgree(photo, shared.Encode(photo.View(), {}, PngLevel::kDefault));
}

TEST(PngWriter, LargeStreamIsCutIntoSeveralIdatChunks) {
  if (!HavePngcheck()) GTEST_SKIP() << "pngcheck is not installed";
  const Picture noise = Make(700, 500, NoisePixel);
  support::TempDir dir;
  support::WriteBytes(dir / "noise.png", PngEncoder().Encode(noise.View(), {}, PngLevel::kFast));
  const std::vector<std::string> types = ChunkTypes(Pngcheck(dir / "noise.png").output);
  EXPECT_GE(std::count(types.begin(), types.end(), "IDAT"), 2);
}

TEST(PngWriter, PiecesLeaveTheImageDataInTheDeflateOutput) {
  // As a job writes it: the encoder's pieces one after another, the IDAT data uncopied.
  const Picture noise = Make(700, 500, NoisePixel);
  PngEncoder encoder;
  const png::PngFile file = encoder.EncodeInPieces(noise.View(), {}, PngLevel::kFast);
  const Bytes whole = PngEncoder().Encode(noise.View(), {}, PngLevel::kFast);
  EXPECT_EQ(file.Bytes(), whole);
  EXPECT_EQ(file.Size(), whole.size());
  // The signature and IHDR, a header, data and CRC for each IDAT chunk, then IEND.
  ASSERT_GE(file.pieces.size(), 2 + 3 * 2U);
  EXPECT_EQ((file.pieces.size() - 2) % 3, 0U);
  std::size_t largest = 0;
  for (const auto& piece : file.pieces) largest = std::max(largest, piece.size());
  EXPECT_EQ(largest, std::size_t{1} << 20);  // a whole IDAT chunk's data is one piece
}

// A view whose rows run bottom-up in memory (negative step), as a library bitmap lends it.
TEST(PngWriter, BottomUpViewIsWrittenTopRowFirst) {
  const Picture picture = Make(5, 4, SmoothAlphaPixel);
  Picture flippedMemory{5, 4, {}};
  for (int row = 3; row >= 0; --row) {
    flippedMemory.pixels.insert(flippedMemory.pixels.end(), picture.pixels.begin() + row * 5,
                                picture.pixels.begin() + row * 5 + 5);
  }
  const ConstPixelView bottomUp(flippedMemory.pixels.data() + 3 * 5, 5, 4, -5);
  EXPECT_EQ(LibraryRgba(PngEncoder().Encode(bottomUp, {}, PngLevel::kDefault)), picture.Rgba());
}

INSTANTIATE_TEST_SUITE_P(EveryLevel, MadePictures, ::testing::ValuesIn(kLevels),
                         [](const auto& info) { return std::string(PngLevelName(info.param)); });

// ---- Metadata ------------------------------------------------------------------------------

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}
std::string Hex(const Bytes& bytes) {
  return Hex(std::string(bytes.begin(), bytes.end()));
}

const Bytes kExif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};

struct MetadataCase {
  const char* name;
  PngMetadata metadata;
  std::vector<std::string> infoLines;   // lines Pillow's info must show
  std::vector<std::string> absentKeys;  // info keys that must not be there
  std::vector<std::string> chunks;      // chunk order before IDAT, from pngcheck
};

std::vector<MetadataCase> MetadataCases() {
  std::vector<MetadataCase> cases;
  {
    MetadataCase c{"GammaAndChromaticities", {}, {}, {}, {}};
    c.metadata.gamma = 45455;
    c.metadata.chromaticities = {{31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000}};
    c.infoLines = {"gamma 0.45455",
                   "chromaticity 0.31270 0.32900 0.64000 0.33000 0.30000 0.60000 0.15000 0.06000"};
    c.chunks = {"IHDR", "cHRM", "gAMA"};
    cases.push_back(std::move(c));
  }
  {
    MetadataCase c{"SrgbIntent", {}, {"srgb 1"}, {"icc"}, {"IHDR", "sRGB"}};
    c.metadata.srgbIntent = 1;
    cases.push_back(std::move(c));
  }
  {
    MetadataCase c{"ProfileWinsOverSrgb", {}, {}, {"srgb"}, {"IHDR", "gAMA", "iCCP", "pHYs"}};
    c.metadata.srgbIntent = 0;
    c.metadata.gamma = 45455;
    c.metadata.pixelsPerMetre = {{2835, 2835}};
    c.metadata.iccProfile = Bytes(3000, 0x42);
    c.metadata.iccProfile[17] = 7;
    c.infoLines = {"icc " + Hex(c.metadata.iccProfile)};
    cases.push_back(std::move(c));
  }
  {
    MetadataCase c{"PixelsPerMetre", {}, {"dpi 72.01 299.97"}, {}, {"IHDR", "pHYs"}};
    c.metadata.pixelsPerMetre = {{2835, 11810}};
    cases.push_back(std::move(c));
  }
  {
    MetadataCase c{"Exif", {}, {"exif 457869660000" + Hex(kExif)}, {}, {"IHDR", "eXIf"}};
    c.metadata.exif = kExif;
    cases.push_back(std::move(c));
  }
  {
    MetadataCase c{"ExifWithJpegPrefix", {}, {"exif 457869660000" + Hex(kExif)}, {}, {}};
    c.metadata.exif = {'E', 'x', 'i', 'f', 0, 0};
    c.metadata.exif.insert(c.metadata.exif.end(), kExif.begin(), kExif.end());
    cases.push_back(std::move(c));
  }
  {
    MetadataCase c{"TextsWithFixedKeywords", {}, {}, {}, {}};
    c.metadata.texts = {{"Title", "A picture"},
                        {"  two  spaces\x01 key ", "x"},
                        {std::string(100, 'k'), "long"},
                        {"\x01\x02", "dropped: no keyword left"},
                        {"Comment", std::string("nul\0gone", 8) + " caf\xc3\xa9"}};
    c.infoLines = {
        "text " + Hex(std::string("Title")) + " " + Hex(std::string("A picture")),
        "text " + Hex(std::string("two spaces key")) + " " + Hex(std::string("x")),
        "text " + Hex(std::string(79, 'k')) + " " + Hex(std::string("long")),
        "text " + Hex(std::string("Comment")) + " " + Hex(std::string("nulgone caf\xe9"))};
    // Texts are UTF-8: one that is not plain ASCII goes into iTXt.
    c.chunks = {"IHDR", "tEXt", "tEXt", "tEXt", "iTXt"};
    cases.push_back(std::move(c));
  }
  {
    MetadataCase c{"EveryChunkInOrder", {}, {}, {}, {}};
    c.metadata.gamma = 45455;
    c.metadata.chromaticities = {{31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000}};
    c.metadata.srgbIntent = 0;
    c.metadata.pixelsPerMetre = {{3780, 3780}};
    c.metadata.exif = kExif;
    c.metadata.texts = {{"Software", "test"}};
    c.chunks = {"IHDR", "cHRM", "gAMA", "sRGB", "pHYs", "eXIf", "tEXt"};
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(PngWriter, MetadataChunksAreWrittenInOrderAndReadBack) {
  if (!HavePillow() || !HavePngcheck()) GTEST_SKIP() << "Pillow or pngcheck is not installed";
  const Picture picture = Make(17, 9, SmoothAlphaPixel);
  PngEncoder encoder;
  for (const MetadataCase& c : MetadataCases()) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const Bytes png = encoder.Encode(picture.View(), c.metadata, PngLevel::kDefault);
    support::WriteBytes(dir / "meta.png", png);
    // The image library corrects a gAMA other than 1 / 2.2 as it reads; every gamma here is that.
    EXPECT_EQ(LibraryRgba(png), picture.Rgba());

    const CommandResult check = Pngcheck(dir / "meta.png");
    EXPECT_TRUE(PngcheckClean(check)) << check.output;
    std::vector<std::string> before;
    for (const std::string& type : ChunkTypes(check.output)) {
      if (type == "IDAT") break;
      before.push_back(type);
    }
    if (!c.chunks.empty()) {
      EXPECT_EQ(before, c.chunks) << check.output;
    }

    const std::string info = PillowInfo(dir / "meta.png");
    for (const std::string& line : c.infoLines) {
      EXPECT_NE(info.find(line + "\n"), std::string::npos) << line << "\nnot in\n" << info;
    }
    for (const std::string& key : c.absentKeys) {
      EXPECT_EQ(info.find(key + " "), std::string::npos) << key << " in\n" << info;
    }
  }
}

// ---- Refusals and names --------------------------------------------------------------------

TEST(PngWriter, RefusesWhatAPngCannotHold) {
  const Picture picture = Make(2, 2, PhotoPixel);
  struct Refusal {
    const char* name;
    ConstPixelView view;
    PngMetadata metadata;
  };
  PngMetadata gammaZero, intentFour, ppmTooLarge;
  gammaZero.gamma = 0;
  intentFour.srgbIntent = 4;
  ppmTooLarge.pixelsPerMetre = {{1, 0x80000000u}};
  const std::vector<Refusal> refusals = {
      {"EmptyView", ConstPixelView(), {}},
      {"ZeroWidth", ConstPixelView(picture.pixels.data(), 0, 2, 2), {}},
      {"GammaZero", picture.View(), gammaZero},
      {"SrgbIntentFour", picture.View(), intentFour},
      {"PixelsPerMetreAbove31Bits", picture.View(), ppmTooLarge},
  };
  PngEncoder encoder;
  for (const Refusal& r : refusals) {
    EXPECT_EQ(support::ErrorNumberOf([&] { encoder.Encode(r.view, r.metadata, PngLevel::kFast); }),
              ErrorNumber::kInvalidCall)
        << r.name;
  }
}

TEST(PngWriter, LevelNamesRoundTripAndOthersAreRefused) {
  for (const PngLevel level : kLevels) EXPECT_EQ(PngLevelFromName(PngLevelName(level)), level);
  EXPECT_EQ(PngLevelFromName("fast"), PngLevel::kFast);
  EXPECT_EQ(PngLevelFromName("default"), PngLevel::kDefault);
  EXPECT_EQ(PngLevelFromName("small"), PngLevel::kSmall);
  for (const char* name : {"", "Fast", "SMALL", "best", "default "}) {
    EXPECT_EQ(PngLevelFromName(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace imgbatch::png
