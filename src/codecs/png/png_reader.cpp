// PNG reader: libspng parses the chunks and decodes, this file sets its limits, maps the decoded
// rows into a pixel view and turns the metadata chunks into plain data. The commonest files (8-bit
// RGB or RGBA, not interlaced, the image data sound and last before IEND) are decoded here
// instead, with ISA-L's inflate and the filters undone straight into the view; anything else, and
// any of those whose data turns out not to be sound, goes through libspng as before.
//
// The file, as far as this reader cares (all numbers big-endian):
//
//   offset  bytes  what
//   0       8      signature 89 50 4E 47 0D 0A 1A 0A ("\x89PNG\r\n\x1a\n")
//   8       ...    chunks, each:  length (4, at most 2^31 - 1) | type (4 ASCII letters)
//                                 | data (length bytes) | CRC-32 of type and data (4)
//
//   IHDR  first chunk, 13 bytes: width (4), height (4), bit depth (1), colour type (1),
//         compression 0, filter 0, interlace 0 (none) or 1 (Adam7)
//   PLTE  palette, 3 bytes an entry (colour type 3; optional for 2 and 6)
//   tRNS  palette alphas (type 3), or the one grey (type 0) or RGB (type 2) sample value, at the
//         file's bit depth, that is fully transparent
//   gAMA  4 bytes, gamma x 100000;  cHRM  8 x 4 bytes;  sRGB  1 byte, the rendering intent
//   iCCP  name (1-79 bytes Latin-1), 0, method 0, zlib-compressed ICC profile
//   pHYs  pixels per unit across (4) and down (4), unit (1): 0 none, 1 metre
//   tEXt  keyword, 0, Latin-1 text;  zTXt  keyword, 0, method 0, zlib text;
//   iTXt  keyword, 0, compressed flag, method, language, 0, translated keyword, 0, UTF-8 text
//   eXIf  an EXIF block that starts with its TIFF header
//   IDAT  one or more, back to back: together one zlib stream of the filtered scanlines
//   IEND  empty, last
//
// Colour types and depths: 0 grey 1/2/4/8/16, 2 RGB 8/16, 3 palette 1/2/4/8, 4 grey + alpha
// 8/16, 6 RGBA 8/16. The colour and text chunks come before the first IDAT; texts and eXIf may
// also come after it.
//
// Decoding rules here:
//   - The samples are the pixel values: gAMA, cHRM, sRGB and iCCP are reported, never applied.
//   - Grey g becomes (g, g, g); samples below 8 bits are scaled to 8 bits by repeating their bit
//     pattern (a 4-bit 0xA becomes 0xAA), as PNG defines it. 16-bit samples keep their top byte
//     (0xABCD becomes 0xAB), as 16-bit input does everywhere else in the tool: libspng is asked
//     for 16-bit RGBA and the shift is made here, so libspng's own narrowing plays no part.
//   - Alpha: from the alpha channel, from PLTE + tRNS, or 0 for the pixels whose samples equal
//     the tRNS value (compared at the file's bit depth) and 255 for the others.
//   - Example: a 1 x 1 grey 4-bit file with sample 0x3 and tRNS 0x3 gives B,G,R,A = 33 33 33 00.
//
// Filters (the first byte of each row of the inflated data; a, b, c the samples left, above and
// above-left of sample x, 0 outside the picture; sums mod 256): 0 None x, 1 Sub x + a, 2 Up x + b,
// 3 Average x + floor((a + b) / 2), 4 Paeth x + whichever of a, b, c is nearest to a + b - c (ties
// to a, then b). A row is (width x channels) samples after its filter byte.
//
// The direct decode takes a file when: bit depth 8, colour type 2 without tRNS or 6, no
// interlace, the IDAT chunks back to back with sound CRCs and the next chunk a whole IEND; the
// zlib header of deflate with a window of at most 32 KiB, no dictionary and a sound check value
// (a smaller window taken as 32 KiB, as zlib takes it, or refused by ISA-L); and then when
// the stream inflates to exactly height x (1 + width x channels) bytes, every filter byte is 0..4,
// the Adler-32 matches and not a byte of the image data is left over. It inflates into a band of
// rows behind 32 KiB of history (ISA-L reads its matches from the output) and undoes each row's
// filter into the view as the row is complete, the row above read back from the view; the
// picture is then the one libspng gives (a test compares the two on every such file).
//
// Damage: a file that ends inside its last IDAT chunk is read as if that chunk stopped where the
// file does (the chunk is closed with a fresh CRC and an IEND is added, in a copy); libspng then
// decodes every row that the data holds, and the reader returns those rows with a warning, the
// same as for a CRC error or a broken deflate stream further on. Damage before the image data
// (signature, IHDR, PLTE, a cut header chunk) gives no picture. An ancillary chunk with a wrong
// CRC is skipped, as other readers do.
#include "codecs/png/png_reader.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "codecs/png/vector_registers.h"

namespace imgbatch::png {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kChunkHeaderBytes = 8;  // length and type
constexpr std::size_t kCrcBytes = 4;
constexpr std::uint32_t kLargestChunkLength = 0x7FFFFFFF;  // PNG's own limit on a length
constexpr std::array<std::uint8_t, 12> kIendChunk = {0,   0,   0,    0,    'I',  'E',
                                                     'N', 'D', 0xAE, 0x42, 0x60, 0x82};
constexpr int kAdam7Passes = 7;
// Adam7: the first column and the column step of each pass.
constexpr std::array<std::uint32_t, kAdam7Passes> kPassFirstColumn = {0, 4, 0, 2, 0, 1, 0};
constexpr std::array<std::uint32_t, kAdam7Passes> kPassColumnStep = {8, 8, 4, 4, 2, 2, 1};

std::uint32_t ReadBigEndian32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

void AppendBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift & 0xFF));
}

// CRC-32 as PNG computes it (reflected polynomial 0xEDB88320, start and final xor all ones).
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

bool IsType(const std::uint8_t* type, const char (&name)[5]) {
  return std::memcmp(type, name, 4) == 0;
}

// What a walk over the chunk frames finds, without looking inside them.
struct ChunkScan {
  std::uint64_t imageDataBytes = 0;  // IDAT data present in the file
  bool idatCut = false;              // the file ends inside an IDAT chunk
  std::size_t cutChunkAt = 0;        // where that chunk starts
  std::size_t cutDataBytes = 0;      // how much of its data is there
  bool ended = false;                // a whole IEND chunk was found
  // Where a chunk other than IDAT starts whose length runs past the end of the file (0: none).
  // libspng may allocate a chunk's length before it reads the data, so such a chunk is not
  // passed on: a few bytes that claim 64 MB of text would cost 64 MB.
  std::size_t cutOtherAt = 0;
};

ChunkScan ScanChunks(std::span<const std::uint8_t> file) {
  ChunkScan scan;
  std::size_t at = kSignature.size();
  while (file.size() - at >= kChunkHeaderBytes) {
    const std::uint32_t length = ReadBigEndian32(file.data() + at);
    const std::uint8_t* type = file.data() + at + 4;
    if (length > kLargestChunkLength) break;  // libspng names the damage
    const std::size_t dataAt = at + kChunkHeaderBytes;
    const std::size_t available = file.size() - dataAt;
    const bool isImageData = IsType(type, "IDAT");
    if (available < std::size_t{length} + kCrcBytes) {
      if (isImageData) {
        scan.idatCut = true;
        scan.cutChunkAt = at;
        scan.cutDataBytes = std::min<std::size_t>(length, available);
        scan.imageDataBytes += scan.cutDataBytes;
      } else {
        scan.cutOtherAt = at;
      }
      break;
    }
    if (isImageData) scan.imageDataBytes += length;
    if (IsType(type, "IEND")) {
      scan.ended = true;
      break;
    }
    at = dataAt + length + kCrcBytes;
  }
  return scan;
}

// The file up to its cut IDAT chunk, that chunk shortened to the data that is there with a CRC
// to match, and an IEND.
std::vector<std::uint8_t> CloseCutImageData(std::span<const std::uint8_t> file,
                                            const ChunkScan& scan) {
  std::vector<std::uint8_t> copy;
  copy.reserve(scan.cutChunkAt + kChunkHeaderBytes + scan.cutDataBytes + kCrcBytes +
               kIendChunk.size());
  copy.insert(copy.end(), file.begin(),
              file.begin() + static_cast<std::ptrdiff_t>(scan.cutChunkAt));
  AppendBigEndian32(copy, static_cast<std::uint32_t>(scan.cutDataBytes));
  const std::size_t typeAt = copy.size();
  const auto typeAndData = file.subspan(scan.cutChunkAt + 4, 4 + scan.cutDataBytes);
  copy.insert(copy.end(), typeAndData.begin(), typeAndData.end());
  AppendBigEndian32(copy, Crc32(std::span<const std::uint8_t>(copy).subspan(typeAt)));
  copy.insert(copy.end(), kIendChunk.begin(), kIendChunk.end());
  return copy;
}

std::string SpngText(int error) {
  return spng_strerror(error);
}

// Why libspng refused the header, with the offending value where IHDR holds it.
std::string HeaderReason(int error, std::span<const std::uint8_t> file) {
  constexpr std::size_t kIhdrDataAt = 16;
  constexpr std::size_t kIhdrBytes = 13;
  const bool haveIhdr = file.size() >= kIhdrDataAt + kIhdrBytes;
  const auto field32 = [&](std::size_t offset) {
    return std::to_string(ReadBigEndian32(file.data() + kIhdrDataAt + offset));
  };
  const auto field8 = [&](std::size_t offset) {
    return std::to_string(file[kIhdrDataAt + offset]);
  };
  const std::string largest = " is above the largest side, " + std::to_string(kLargestSide);
  switch (error) {
    case SPNG_ESIGNATURE:
      return "not a PNG file";
    case SPNG_IO_EOF:
    case SPNG_EOF:
      return "the file ends inside its header";
    default:
      break;
  }
  if (!haveIhdr) return "IHDR: " + SpngText(error);
  switch (error) {
    case SPNG_EWIDTH:
      return "IHDR: width " + field32(0);
    case SPNG_EHEIGHT:
      return "IHDR: height " + field32(4);
    case SPNG_EUSER_WIDTH:
      return "IHDR: width " + field32(0) + largest;
    case SPNG_EUSER_HEIGHT:
      return "IHDR: height " + field32(4) + largest;
    case SPNG_EBIT_DEPTH:
      return "IHDR: bit depth " + field8(8) + " with colour type " + field8(9);
    case SPNG_ECOLOR_TYPE:
      return "IHDR: colour type " + field8(9);
    case SPNG_ECOMPRESSION_METHOD:
      return "IHDR: compression method " + field8(10);
    case SPNG_EFILTER_METHOD:
      return "IHDR: filter method " + field8(11);
    case SPNG_EINTERLACE_METHOD:
      return "IHDR: interlace method " + field8(12);
    default:
      return "IHDR: " + SpngText(error);
  }
}

std::string Latin1ToUtf8(const char* text, std::size_t length) {
  std::string utf8;
  utf8.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      utf8.push_back(static_cast<char>(byte));
    } else {
      utf8.push_back(static_cast<char>(0xC0 | byte >> 6));
      utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return utf8;
}

// libspng's answer for one optional chunk: there, not there, or an error that stops the read.
bool Present(int result, int& error) {
  if (result == SPNG_OK) return true;
  if (result != SPNG_ECHUNKAVAIL) error = result;
  return false;
}

// Everything libspng has read so far into `metadata`; 0, or the first error.
int ReadMetadata(spng_ctx* context, PngMetadata& metadata) {
  int error = 0;
  PngMetadata read;
  std::uint32_t gamma = 0;
  if (Present(spng_get_gama_int(context, &gamma), error)) read.gamma = gamma;
  spng_chrm_int chrm{};
  if (Present(spng_get_chrm_int(context, &chrm), error)) {
    read.chromaticities = {chrm.white_point_x, chrm.white_point_y, chrm.red_x,  chrm.red_y,
                           chrm.green_x,       chrm.green_y,       chrm.blue_x, chrm.blue_y};
  }
  std::uint8_t intent = 0;
  if (Present(spng_get_srgb(context, &intent), error)) read.srgbIntent = intent;
  spng_iccp iccp{};
  if (Present(spng_get_iccp(context, &iccp), error)) {
    const auto* profile = reinterpret_cast<const std::uint8_t*>(iccp.profile);
    read.iccProfile.assign(profile, profile + iccp.profile_len);
    read.iccName = Latin1ToUtf8(iccp.profile_name, strnlen(iccp.profile_name, 80));
  }
  spng_phys phys{};
  constexpr std::uint8_t kUnitMetre = 1;
  if (Present(spng_get_phys(context, &phys), error) && phys.unit_specifier == kUnitMetre)
    read.pixelsPerMetre = std::pair{phys.ppu_x, phys.ppu_y};
  std::uint32_t textCount = 0;
  if (Present(spng_get_text(context, nullptr, &textCount), error) && textCount > 0) {
    std::vector<spng_text> texts(textCount);
    if (Present(spng_get_text(context, texts.data(), &textCount), error)) {
      for (const spng_text& text : texts) {
        std::string keyword = Latin1ToUtf8(text.keyword, strnlen(text.keyword, 80));
        std::string value = text.type == SPNG_ITXT ? std::string(text.text, text.length)
                                                   : Latin1ToUtf8(text.text, text.length);
        read.texts.emplace_back(std::move(keyword), std::move(value));
      }
    }
  }
  spng_exif exif{};
  if (Present(spng_get_exif(context, &exif), error)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(exif.data);
    read.exif.assign(data, data + exif.length);
  }
  if (error == 0) metadata = std::move(read);
  return error;
}

std::uint32_t ChannelsOf(std::uint8_t colourType) {
  switch (colourType) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      return 4;
    default:
      return 1;  // grey, palette index
  }
}

// libspng's 8-bit RGBA, decoded in place into the row, put into the pixel byte order.
void SwapRedAndBlue(Pixel* row, std::int32_t width) {
  for (std::int32_t x = 0; x < width; ++x) std::swap(row[x].blue, row[x].red);
}

// Pixels first, first + step, ... of a row of libspng's RGBA (8 or 16 bits a sample, host byte
// order) into the view's row.
void CopyColumns(const std::uint8_t* decoded, bool sixteenBit, Pixel* row, std::uint32_t width,
                 std::uint32_t first, std::uint32_t step) {
  for (std::uint32_t x = first; x < width; x += step) {
    if (sixteenBit) {
      std::array<std::uint16_t, 4> samples{};
      std::memcpy(samples.data(), decoded + std::size_t{x} * 8, 8);
      row[x] = Pixel{
          static_cast<std::uint8_t>(samples[2] >> 8), static_cast<std::uint8_t>(samples[1] >> 8),
          static_cast<std::uint8_t>(samples[0] >> 8), static_cast<std::uint8_t>(samples[3] >> 8)};
    } else {
      const std::uint8_t* rgba = decoded + std::size_t{x} * 4;
      row[x] = Pixel{rgba[2], rgba[1], rgba[0], rgba[3]};
    }
  }
}

void ClearRows(PixelView view, std::int32_t from) {
  for (std::int32_t row = from; row < view.height(); ++row)
    std::fill_n(view.Row(row), view.width(), Pixel{0, 0, 0, 0});
}

// ---- Direct decode -------------------------------------------------------------------------

// Where a file's image data lies, for the direct decode.
struct ImageDataChunks {
  std::vector<std::span<const std::uint8_t>> data;  // the IDAT chunks' data, in order
  std::size_t firstAt = 0;                          // where the first IDAT chunk starts
  std::size_t afterAt = 0;                          // where the chunk after the last one starts
  bool iendNext = false;                            // that chunk is a whole, sound IEND
};

// The image data of a file the direct decode may take (see the top of this file): nothing (no
// data) unless the IDAT chunks are back to back with sound CRCs and no IDAT follows the chunk
// after them.
ImageDataChunks SoundImageData(std::span<const std::uint8_t> file) {
  ImageDataChunks chunks;
  std::size_t at = kSignature.size();
  while (file.size() - at >= kChunkHeaderBytes) {
    const std::uint32_t length = ReadBigEndian32(file.data() + at);
    const std::uint8_t* type = file.data() + at + 4;
    if (length > kLargestChunkLength ||
        file.size() - at - kChunkHeaderBytes < std::size_t{length} + kCrcBytes) {
      break;
    }
    const bool imageData = IsType(type, "IDAT");
    if (chunks.afterAt != 0) {
      if (imageData) break;  // image data after another chunk: libspng's to judge
      if (IsType(type, "IEND")) return chunks;
    } else if (!chunks.data.empty() && !imageData) {
      chunks.afterAt = at;
      chunks.iendNext = file.size() - at >= kIendChunk.size() &&
                        std::equal(kIendChunk.begin(), kIendChunk.end(), file.data() + at);
      if (chunks.iendNext) return chunks;
    } else if (imageData) {
      const std::uint32_t stored = ReadBigEndian32(type + 4 + length);
      if (libdeflate_crc32(0, type, 4 + std::size_t{length}) != stored) break;
      if (chunks.data.empty()) chunks.firstAt = at;
      chunks.data.push_back(file.subspan(at + kChunkHeaderBytes, length));
    }
    at += kChunkHeaderBytes + length + kCrcBytes;
  }
  return {};
}

void AppendChunk(std::vector<std::uint8_t>& out, const char (&type)[5],
                 std::span<const std::uint8_t> data) {
  AppendBigEndian32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  AppendBigEndian32(out, static_cast<std::uint32_t>(
                             libdeflate_crc32(0, out.data() + typeAt, out.size() - typeAt)));
}

// The file with its picture made one black pixel: the signature, IHDR of 1 x 1 (the depth and
// colour type kept), every chunk before the image data, one IDAT of that pixel, and every chunk
// after the image data. libspng reads the chunks after the image data only once it has decoded
// the picture; of this stand-in it decodes one pixel, and meets every chunk as it would in the
// file.
std::vector<std::uint8_t> WithOnePixel(std::span<const std::uint8_t> file,
                                       const ImageDataChunks& chunks) {
  constexpr std::size_t kIhdrDataAt = 16;
  constexpr std::size_t kIhdrChunkEnd = kIhdrDataAt + 13 + kCrcBytes;
  std::vector<std::uint8_t> out(kSignature.begin(), kSignature.end());
  std::vector<std::uint8_t> header(file.begin() + kIhdrDataAt, file.begin() + kIhdrDataAt + 13);
  for (const std::size_t side : {std::size_t{0}, std::size_t{4}}) {
    std::fill_n(header.begin() + static_cast<std::ptrdiff_t>(side), 3, 0);
    header[side + 3] = 1;
  }
  AppendChunk(out, "IHDR", header);
  out.insert(out.end(), file.begin() + kIhdrChunkEnd,
             file.begin() + static_cast<std::ptrdiff_t>(chunks.firstAt));
  // A row of filter 0 and four zero samples at most, in one stored deflate block.
  const std::uint8_t rowBytes = header[9] == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 5 : 4;
  std::vector<std::uint8_t> stream = {
      0x78, 0x01, 0x01, rowBytes, 0x00, static_cast<std::uint8_t>(~rowBytes), 0xFF};
  stream.insert(stream.end(), rowBytes, 0);
  AppendBigEndian32(stream,
                    static_cast<std::uint32_t>(libdeflate_adler32(1, stream.data() + 7, rowBytes)));
  AppendChunk(out, "IDAT", stream);
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(chunks.afterAt), file.end());
  return out;
}

// A sample of the file's channel order (red, green, blue, alpha) in a pixel.
template <int kChannel>
std::uint8_t& Sample(Pixel& pixel) {
  if constexpr (kChannel == 0) return pixel.red;
  if constexpr (kChannel == 1) return pixel.green;
  if constexpr (kChannel == 2) return pixel.blue;
  return pixel.alpha;
}

// The samples of one row of `kChannels` samples a pixel (`in`, after the filter byte) plus what
// `predict` makes of the samples left (a), above (b) and above-left (c), into `out`.
template <int kChannels, typename Predict>
void UnfilterRow(const std::uint8_t* in, const Pixel* above, Pixel* out, std::int32_t width,
                 Predict predict) {
  Pixel left{0, 0, 0, 0};
  Pixel upLeft{0, 0, 0, 0};
  for (std::int32_t x = 0; x < width; ++x, in += kChannels) {
    Pixel up = above[x];
    Pixel pixel;
    const auto one = [&]<int kChannel>() {
      Sample<kChannel>(pixel) = static_cast<std::uint8_t>(
          in[kChannel] +
          predict(Sample<kChannel>(left), Sample<kChannel>(up), Sample<kChannel>(upLeft)));
    };
    one.template operator()<0>();
    one.template operator()<1>();
    one.template operator()<2>();
    if constexpr (kChannels == 4) one.template operator()<3>();
    out[x] = pixel;  // alpha 255 when the file has none
    left = pixel;
    upLeft = up;
  }
}

// Undoes filter `type` (0..4) on a row; `above` is the row above, a row of zeros for the first.
template <int kChannels>
void UnfilterRow(std::uint8_t type, const std::uint8_t* in, const Pixel* above, Pixel* out,
                 std::int32_t width) {
  using Byte = std::uint8_t;
  switch (type) {
    case 0:
      UnfilterRow<kChannels>(in, above, out, width, [](Byte, Byte, Byte) { return Byte{0}; });
      break;
    case 1:
      UnfilterRow<kChannels>(in, above, out, width, [](Byte a, Byte, Byte) { return a; });
      break;
    case 2:
      UnfilterRow<kChannels>(in, above, out, width, [](Byte, Byte b, Byte) { return b; });
      break;
    case 3:
      UnfilterRow<kChannels>(in, above, out, width, [](Byte a, Byte b, Byte) {
        return static_cast<Byte>((unsigned{a} + b) / 2);
      });
      break;
    default:
      UnfilterRow<kChannels>(in, above, out, width, [](Byte a, Byte b, Byte c) {
        const int pa = std::abs(int{b} - int{c});
        const int pb = std::abs(int{a} - int{c});
        const int pc = std::abs(int{a} + int{b} - 2 * int{c});
        const Byte bc = pb <= pc ? b : c;
        return pa <= pb && pa <= pc ? a : bc;
      });
      break;
  }
}

// One inflate state and band of rows a thread, kept from picture to picture.
struct DirectDecoder {
  std::unique_ptr<inflate_state> state = std::make_unique<inflate_state>();
  std::vector<std::uint8_t> band;
  std::vector<Pixel> zeros;  // the row above the first
};

// See the top of this file. False, with nothing promised about the view, when the data does not
// decode exactly as a sound file's does; libspng then decodes it.
bool DecodeDirect(const std::vector<std::span<const std::uint8_t>>& data, const PngInfo& info,
                  PixelView into, std::uint8_t opaque) {
  const std::span<const std::uint8_t> first = data.front();
  // Deflate with a window of at most 32 KiB (zlib's inflate refuses more, and reaches 32 KiB back
  // whatever the header says), no preset dictionary.
  if (first.size() < 2 || (first[0] & 0x0F) != 8 || first[0] >> 4 > 7 || (first[1] & 0x20) != 0 ||
      (first[0] * 256u + first[1]) % 31 != 0) {
    return false;
  }
  const bool alpha = info.colourType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  const std::size_t channels = alpha ? 4 : 3;
  const std::size_t stride = 1 + static_cast<std::size_t>(info.width) * channels;
  constexpr std::size_t kHistory = std::size_t{32} << 10;
  thread_local DirectDecoder decoder;
  std::vector<std::uint8_t>& band = decoder.band;
  decoder.zeros.assign(static_cast<std::size_t>(info.width), Pixel{0, 0, 0, 0});
  band.resize(kHistory + std::max<std::size_t>(std::size_t{256} << 10, 2 * stride));
  inflate_state& state = *decoder.state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_ZLIB;

  std::uint8_t* const begin = band.data();
  std::uint8_t* const end = begin + band.size();
  std::uint8_t* filled = begin;  // the end of the output so far
  std::uint8_t* rowAt = begin;   // the start of the next row
  std::int32_t row = 0;
  std::size_t chunk = 0;
  state.next_in = const_cast<std::uint8_t*>(first.data());
  state.avail_in = static_cast<std::uint32_t>(first.size());
  while (true) {
    state.next_out = filled;
    state.avail_out = static_cast<std::uint32_t>(end - filled);
    const int result = isal_inflate(&state);
    ClearUpperVectorHalves();
    if (result != ISAL_DECOMP_OK) return false;
    filled = state.next_out;
    for (; static_cast<std::size_t>(filled - rowAt) >= stride; rowAt += stride) {
      if (row == info.height || *rowAt > 4) return false;
      Pixel* out = into.Row(row);
      const Pixel* above = row > 0 ? into.Row(row - 1) : decoder.zeros.data();
      if (alpha) {
        UnfilterRow<4>(*rowAt, rowAt + 1, above, out, info.width);
      } else {
        UnfilterRow<3>(*rowAt, rowAt + 1, above, out, info.width);
        // The alpha asked for, while the row is in the cache (the filters do not use it).
        if (opaque != 255) FillRowAlpha(out, info.width, opaque);
      }
      ++row;
    }
    if (state.block_state == ISAL_BLOCK_FINISH) {
      return row == info.height && rowAt == filled && state.avail_in == 0 &&
             chunk + 1 == data.size();
    }
    if (state.avail_in == 0) {
      if (++chunk == data.size()) return false;  // the stream goes on past the image data
      state.next_in = const_cast<std::uint8_t*>(data[chunk].data());
      state.avail_in = static_cast<std::uint32_t>(data[chunk].size());
    }
    if (filled == end) {
      // Keep the history the matches may reach and the part of a row, at the front.
      std::uint8_t* keep = std::min(rowAt, std::max(begin, filled - kHistory));
      const auto kept = static_cast<std::size_t>(filled - keep);
      std::memmove(begin, keep, kept);
      rowAt = begin + (rowAt - keep);
      filled = begin + kept;
    }
  }
}

}  // namespace

PngReader::PngReader(std::span<const std::uint8_t> file) : file_(file) {}

PngReader::~PngReader() {
  if (context_) spng_ctx_free(context_);
}

bool PngReader::Open(std::string& reason) {
  if (file_.size() < kSignature.size() ||
      !std::equal(kSignature.begin(), kSignature.end(), file_.begin())) {
    reason = "not a PNG file";
    return false;
  }
  const ChunkScan scan = ScanChunks(file_);
  std::span<const std::uint8_t> input = file_;
  if (scan.idatCut) {
    repaired_ = CloseCutImageData(file_, scan);
    input = repaired_;
    cutWarning_ = "the file ends inside its image data";
  } else if (!scan.ended) {
    cutWarning_ = "the file ends before its IEND chunk";
    // libspng meets the end of the file where the cut chunk would begin, as it would inside it.
    if (scan.cutOtherAt > 0) input = input.first(scan.cutOtherAt);
  }
  context_ = spng_ctx_new(0);
  if (!context_) {
    reason = "out of memory";
    return false;
  }
  int error = spng_set_image_limits(context_, kLargestSide, kLargestSide);
  if (!error) error = spng_set_chunk_limits(context_, kLargestChunkBytes, kLargestCachedChunkBytes);
  if (!error) error = spng_set_crc_action(context_, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
  if (!error) error = spng_set_png_buffer(context_, input.data(), input.size());
  if (error) {
    reason = SpngText(error);
    return false;
  }
  spng_ihdr ihdr{};
  error = spng_get_ihdr(context_, &ihdr);
  if (error) {
    reason = HeaderReason(error, input);
    return false;
  }
  const std::uint64_t pixels = std::uint64_t{ihdr.width} * ihdr.height;
  const std::string size = std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height);
  if (pixels > kLargestPixelCount) {
    reason = "IHDR: " + size + " is more than " + std::to_string(kLargestPixelCount) + " pixels";
    return false;
  }
  const std::uint64_t sampleBytes = pixels * ChannelsOf(ihdr.color_type) * ihdr.bit_depth / 8;
  if (sampleBytes > scan.imageDataBytes * kDeflateLargestExpansion) {
    reason = "IDAT: " + std::to_string(scan.imageDataBytes) +
             " bytes of image data cannot hold a " + size + " picture";
    return false;
  }
  error = ReadMetadata(context_, metadata_);
  if (error) {
    reason = SpngText(error);
    return false;
  }
  spng_trns trns{};
  hasTransparency_ = spng_get_trns(context_, &trns) == SPNG_OK;
  PngInfo info;
  info.width = static_cast<std::int32_t>(ihdr.width);
  info.height = static_cast<std::int32_t>(ihdr.height);
  info.bitDepth = ihdr.bit_depth;
  info.colourType = ihdr.color_type;
  info.interlaced = ihdr.interlace_method == SPNG_INTERLACE_ADAM7;
  info.metadata = metadata_;
  info_ = std::move(info);
  return true;
}

std::optional<PngInfo> PngReader::Info(std::string& reason) {
  if (!opened_) {
    opened_ = true;
    if (!Open(failure_)) info_.reset();
  }
  if (!info_) reason = failure_;
  return info_;
}

bool PngReader::Decode(PixelView into, std::string& reason, std::string& warning) {
  if (!Info(reason)) return false;
  if (decoded_) {
    reason = "the picture has been decoded already";
    return false;
  }
  decoded_ = true;
  const PngInfo& info = *info_;
  if (into.empty() || into.width() != info.width || into.height() != info.height) {
    reason = "the picture is " + std::to_string(info.width) + " x " + std::to_string(info.height) +
             ", the view " + std::to_string(into.width()) + " x " + std::to_string(into.height());
    return false;
  }
  if (directDecode_ && info.bitDepth == 8 && !info.interlaced && cutWarning_.empty() &&
      (info.colourType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
       (info.colourType == SPNG_COLOR_TYPE_TRUECOLOR && !hasTransparency_))) {
    const ImageDataChunks chunks = SoundImageData(file_);
    if (!chunks.data.empty() && DecodeDirect(chunks.data, info, into, opaqueAlpha_.value_or(255))) {
      const bool given = opaqueAlpha_ && info.colourType == SPNG_COLOR_TYPE_TRUECOLOR;
      if (chunks.iendNext) {
        decodedDirectly_ = true;
        opaqueAlphaGiven_ = given;
        warning.clear();
        return true;
      }
      // The chunks after the image data, through libspng and a stand-in of the file.
      const std::vector<std::uint8_t> standIn = WithOnePixel(file_, chunks);
      spng_ctx* context = spng_ctx_new(0);
      std::array<std::uint8_t, 4> pixel{};
      const bool read =
          context != nullptr && !spng_set_image_limits(context, kLargestSide, kLargestSide) &&
          !spng_set_chunk_limits(context, kLargestChunkBytes, kLargestCachedChunkBytes) &&
          !spng_set_crc_action(context, SPNG_CRC_ERROR, SPNG_CRC_DISCARD) &&
          !spng_set_png_buffer(context, standIn.data(), standIn.size()) &&
          !spng_decode_image(context, pixel.data(), pixel.size(), SPNG_FMT_RGBA8, 0);
      if (read) {
        decodedDirectly_ = true;
        opaqueAlphaGiven_ = given;
        warning.clear();
        if (const int error = spng_decode_chunks(context); error) {
          warning = "after the image data: " + SpngText(error);
        } else {
          ReadMetadata(context, metadata_);
        }
      }
      if (context != nullptr) spng_ctx_free(context);
      if (read) return true;
    }
  }
  const bool sixteenBit = info.bitDepth == 16;
  const int format = sixteenBit ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  int error =
      spng_decode_image(context_, nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
  if (error) {
    reason = "image data: " + SpngText(error);
    return false;
  }
  const auto width = static_cast<std::uint32_t>(info.width);
  // Rows in place need 4 bytes a pixel in libspng's order and every column at once.
  const bool inPlace = !sixteenBit && !info.interlaced;
  std::vector<std::uint8_t> scratch(inPlace ? 0 : std::size_t{width} * (sixteenBit ? 8 : 4));
  // A pass of an interlaced picture fills only some pixels of each row.
  if (info.interlaced) ClearRows(into, 0);

  std::int32_t rowsDecoded = 0;
  spng_row_info rowInfo{};
  bool complete = false;
  while (!complete) {
    error = spng_get_row_info(context_, &rowInfo);
    if (error) break;
    Pixel* row = into.Row(static_cast<std::int32_t>(rowInfo.row_num));
    if (inPlace) {
      error = spng_decode_row(context_, row, std::size_t{width} * sizeof(Pixel));
    } else {
      error = spng_decode_row(context_, scratch.data(), scratch.size());
    }
    if (error != SPNG_OK && error != SPNG_EOI) break;
    complete = error == SPNG_EOI;  // the last row comes with the end of the image
    error = SPNG_OK;
    if (inPlace) {
      SwapRedAndBlue(row, info.width);
    } else {
      const auto pass = static_cast<std::size_t>(info.interlaced ? rowInfo.pass : kAdam7Passes - 1);
      CopyColumns(scratch.data(), sixteenBit, row, width, kPassFirstColumn[pass],
                  kPassColumnStep[pass]);
    }
    ++rowsDecoded;
  }

  std::vector<std::string> notes;
  if (!cutWarning_.empty()) notes.push_back(cutWarning_);
  if (!complete) {
    if (rowsDecoded == 0) {
      reason = "image data: " + SpngText(error);
      return false;
    }
    std::string note = "image data: " + SpngText(error) + "; ";
    if (info.interlaced) {
      note += "decoded up to pass " + std::to_string(rowInfo.pass + 1) + " of 7, row " +
              std::to_string(rowInfo.row_num);
    } else {
      ClearRows(into, rowsDecoded);
      note += std::to_string(rowsDecoded) + " of " + std::to_string(info.height) + " rows decoded";
    }
    notes.push_back(note);
  } else {
    // The chunks after the image data: texts and EXIF may be there.
    error = spng_decode_chunks(context_);
    if (error) {
      notes.push_back("after the image data: " + SpngText(error));
    } else {
      ReadMetadata(context_, metadata_);
    }
  }
  warning.clear();
  for (const std::string& note : notes) warning += (warning.empty() ? "" : "; ") + note;
  return true;
}

std::optional<PngSides> PngSidesAtStart(std::span<const std::uint8_t> start) {
  static constexpr std::uint8_t kIhdrLengthAndType[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (start.size() < kSidesAtStartBytes ||
      !std::equal(kSignature.begin(), kSignature.end(), start.begin()) ||
      std::memcmp(start.data() + 8, kIhdrLengthAndType, sizeof kIhdrLengthAndType) != 0) {
    return std::nullopt;
  }
  if (Crc32(start.subspan(12, 4 + 13)) != ReadBigEndian32(start.data() + 29)) return std::nullopt;
  const std::uint32_t width = ReadBigEndian32(start.data() + 16);
  const std::uint32_t height = ReadBigEndian32(start.data() + 20);
  if (width == 0 || height == 0 || width > kLargestSide || height > kLargestSide ||
      std::uint64_t{width} * height > kLargestPixelCount) {
    return std::nullopt;
  }
  return PngSides{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

}  // namespace imgbatch::png
