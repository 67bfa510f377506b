// PNG reader on libspng: every PNG input goes through it, so that the pixels are the file's
// samples (no gamma applied), transparency from tRNS holds for every colour type and bit depth,
// and the colour chunks (gAMA, cHRM, sRGB, iCCP), pHYs, texts and EXIF come out as data. The
// commonest files (8-bit RGB and RGBA) it decodes itself, with ISA-L's inflate, to the same
// pixels at about 2.5 x libspng's speed. (The format and the decoding rules open png_reader.cpp.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/pixel_view.h"
#include "codecs/png/png_metadata.h"

struct spng_ctx;

namespace imgbatch::png {

// A side of a million pixels is beyond any camera or scanner, and keeps a row of 16-bit RGBA
// samples (8 bytes a pixel) and every count in the decoder far inside 32 bits.
inline constexpr std::uint32_t kLargestSide = 1u << 20;
// 2^30 pixels is a 4 GiB picture at 4 bytes a pixel: the most one worker is let to hold.
inline constexpr std::uint64_t kLargestPixelCount = std::uint64_t{1} << 30;
// No real ancillary chunk (an ICC profile, EXIF, a text) comes near 64 MiB; a larger length is
// damage, and libspng refuses it before allocating. Image data (IDAT) is not held to this.
inline constexpr std::size_t kLargestChunkBytes = std::size_t{64} << 20;
// What libspng may keep of all ancillary chunks together (texts, profile, EXIF, decompressed):
// twice the largest chunk, so that a profile and an EXIF block of the largest size both fit.
inline constexpr std::size_t kLargestCachedChunkBytes = 2 * kLargestChunkBytes;
// Deflate never expands more than 1032 to 1 (a 258-byte match costs at least 2 bits), so image
// data shorter than the picture's samples / 1032 cannot hold the picture: such a file is refused
// before any memory is taken for it.
inline constexpr std::uint64_t kDeflateLargestExpansion = 1032;

// The bytes of a file's start that PngSidesAtStart reads: the signature and the IHDR chunk.
inline constexpr std::size_t kSidesAtStartBytes = 33;
struct PngSides {
  std::int32_t width = 0;
  std::int32_t height = 0;
};
// The sides IHDR gives, from the first kSidesAtStartBytes of the file alone, for an estimate
// before the file is read: nothing when there are fewer bytes, the signature or IHDR's length,
// type or CRC is wrong, or a side is 0 or the picture larger than Info takes.
std::optional<PngSides> PngSidesAtStart(std::span<const std::uint8_t> start);

struct PngInfo {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint8_t bitDepth = 0;    // 1, 2, 4, 8 or 16 bits a sample
  std::uint8_t colourType = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  bool interlaced = false;      // Adam7
  // The chunks before the image data. Chunks after it are read by Decode (see Metadata()).
  PngMetadata metadata;
};

// One PNG file, whole in memory; the bytes must outlive the reader. Info, then Decode, each at
// most once; the libspng context is kept between the two.
class PngReader {
 public:
  explicit PngReader(std::span<const std::uint8_t> file);
  ~PngReader();
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  // Reads the header (IHDR and the chunks before the first IDAT) without allocating the
  // picture. Nothing, with the reason ("not a PNG file", "IHDR: width 0", libspng's text for
  // other damage), when the file gives no picture: a bad signature or IHDR, a side above
  // kLargestSide, more than kLargestPixelCount pixels, damage before the image data, or image
  // data too short to hold the picture.
  std::optional<PngInfo> Info(std::string& reason);

  // Decodes the picture into `into`, which must be Info's width x height: 8-bit RGBA, 16-bit
  // samples cut to their top 8 bits, palette and tRNS applied, no gamma. True when there is a
  // picture. Damage in the image data (a file cut short, a CRC error in IDAT, a broken deflate
  // stream) still gives the rows decoded before it, the rest transparent black, and says so in
  // `warning`; damage after the image data leaves the picture whole, with a warning. False, with
  // the reason, when not a single row could be decoded.
  bool Decode(PixelView into, std::string& reason, std::string& warning);
  // Whether Decode may decode the commonest files itself rather than through libspng (on unless
  // turned off; the picture is the same either way).
  void AllowDirectDecode(bool allow) { directDecode_ = allow; }
  // Whether Decode took the file without libspng.
  bool DecodedDirectly() const { return decodedDirectly_; }
  // The alpha that Decode's own decode gives the pixels of a file without alpha (RGB without
  // tRNS) instead of 255, for a caller that would write it into every pixel next; whether Decode
  // did so, which spares that pass, is OpaqueAlphaGiven.
  void GiveOpaquePixels(std::uint8_t alpha) { opaqueAlpha_ = alpha; }
  bool OpaqueAlphaGiven() const { return opaqueAlphaGiven_; }

  // The file's metadata: after Info the chunks before the image data, after Decode also those
  // after it (texts and EXIF may come last).
  const PngMetadata& Metadata() const { return metadata_; }

 private:
  bool Open(std::string& reason);

  std::span<const std::uint8_t> file_;
  std::vector<std::uint8_t> repaired_;  // the file with its cut last IDAT closed (see .cpp)
  std::string cutWarning_;
  bool directDecode_ = true;
  bool decodedDirectly_ = false;
  std::optional<std::uint8_t> opaqueAlpha_;
  bool opaqueAlphaGiven_ = false;
  bool hasTransparency_ = false;  // a tRNS chunk came before the image data
  spng_ctx* context_ = nullptr;
  bool opened_ = false;
  std::string failure_;  // why Open found no picture
  std::optional<PngInfo> info_;
  PngMetadata metadata_;
  bool decoded_ = false;
};

}  // namespace imgbatch::png
