// Decoding: library formats into 32-bit bitmaps, and what can be known without decoding.
#include <FreeImage.h>

#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/library_io.h"
#include "bytes/file_bytes.h"
#include "codecs/bmp/bmp.h"
#include "codecs/exif/tiff_tags.h"
#include "codecs/png/png_reader.h"
#include "errors/runtime_error.h"
#include "platform/file_access.h"

namespace imgbatch {

namespace {

// An ICC profile starts with its own length (big-endian) and has "acsp" at byte 36.
bool IccHeaderIsSound(const FIICCPROFILE& profile) {
  if (profile.data == nullptr || profile.size < 40) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(profile.data);
  const std::uint32_t declared = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                 std::uint32_t{bytes[2]} << 8 | bytes[3];
  return declared == profile.size && std::memcmp(bytes + 36, "acsp", 4) == 0;
}

// The library's TIFF reader takes the ICC profile's address, reads the EXIF directory (which
// frees the main directory's values, the profile among them) and then copies the profile: with
// EXIF data the copy is of freed memory, and a file saved with it carries a corrupt profile (a
// PNG save refuses it). Such a profile is dropped; without EXIF data it is kept.
void DropIccProfileReadAfterFree(FIBITMAP* bitmap) {
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
  if (profile == nullptr || profile->size == 0) return;
  if (FreeImage_GetMetadataCount(FIMD_EXIF_EXIF, bitmap) > 0 || !IccHeaderIsSound(*profile)) {
    FreeImage_DestroyICCProfile(bitmap);
  }
}

// The load flags that make the library read a format right: JPEG with the accurate transform
// and smooth upsampling (within 1 of other decoders, where the fast path is off by up to 18), an
// icon's 1-, 4- and 8-bit entries with their AND mask as alpha.
int LoadFlags(FormatCode code) {
  switch (code) {
    case FormatCode::kJpeg:
      return JPEG_ACCURATE;
    case FormatCode::kIco:
      return ICO_MAKEALPHA;
    default:
      return 0;
  }
}

std::vector<std::uint8_t> IccBytes(FIBITMAP* bitmap) {
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
  if (profile == nullptr || profile->data == nullptr || profile->size <= 0) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(profile->data);
  return {bytes, bytes + profile->size};
}

// The raw EXIF block the library keeps of a JPEG's APP1 segment, TIFF header first.
std::vector<std::uint8_t> RawExif(FIBITMAP* bitmap) {
  FITAG* tag = nullptr;
  if (!FromLibraryTruth(FreeImage_GetMetadata(FIMD_EXIF_RAW, bitmap, "ExifRaw", &tag)) ||
      tag == nullptr || FreeImage_GetTagValue(tag) == nullptr) {
    return {};
  }
  const std::span<const std::uint8_t> raw(
      static_cast<const std::uint8_t*>(FreeImage_GetTagValue(tag)), FreeImage_GetTagLength(tag));
  const std::span<const std::uint8_t> tiff = exif::WithoutExifPrefix(raw);
  return {tiff.begin(), tiff.end()};
}

void SetResolution(FIBITMAP* bitmap, std::uint32_t xPerMetre, std::uint32_t yPerMetre) {
  FreeImage_SetDotsPerMeterX(bitmap, xPerMetre);
  FreeImage_SetDotsPerMeterY(bitmap, yPerMetre);
}

// Whether a file can be read at all; when not, the picture stays empty and the job gives the
// system's reason.
bool Readable(const std::string& path) {
  return platform::ReadAccessError(path) == 0;
}

Picture LoadBmp(const std::string& path) {
  Picture picture;
  if (!Readable(path)) return picture;
  const ByteBuffer file = ReadFileBytes(path);
  const std::optional<bmp::BmpInfo> info = bmp::ReadBmpInfo(file.bytes(), picture.failure);
  if (!info) return picture;
  // DecodeBmp writes every pixel of the view.
  Bitmap bitmap = AllocateBitmap32ForOverwrite(info->width, info->height);
  if (!bmp::DecodeBmp(file.bytes(), *info, ViewOf(bitmap.get()), picture.failure)) return picture;
  picture.failure.clear();
  if (info->xPixelsPerMetre > 0 && info->yPixelsPerMetre > 0) {
    SetResolution(bitmap.get(), info->xPixelsPerMetre, info->yPixelsPerMetre);
    picture.hasResolution = true;
  }
  SetIccProfile(bitmap.get(), {info->iccProfile.begin(), info->iccProfile.end()});
  picture.bitmap = std::move(bitmap);
  return picture;
}

Picture LoadPng(const std::string& path) {
  Picture picture;
  if (!Readable(path)) return picture;
  const ByteBuffer file = ReadFileBytes(path);
  png::PngReader reader(file.bytes());
  const std::optional<png::PngInfo> info = reader.Info(picture.failure);
  if (!info) return picture;
  // Decode writes every pixel of the view (rows it cannot decode transparent black).
  Bitmap bitmap = AllocateBitmap32ForOverwrite(info->width, info->height);
  std::string warning;
  if (!reader.Decode(ViewOf(bitmap.get()), picture.failure, warning)) return picture;
  picture.failure.clear();
  if (!warning.empty()) picture.warnings.push_back(warning);
  const png::PngMetadata& metadata = reader.Metadata();
  if (metadata.pixelsPerMetre) {
    SetResolution(bitmap.get(), metadata.pixelsPerMetre->first, metadata.pixelsPerMetre->second);
    picture.hasResolution = true;
  }
  SetIccProfile(bitmap.get(), metadata.iccProfile);
  picture.exif = metadata.exif;
  picture.orientation = exif::ReadOrientation(picture.exif).value_or(exif::kOrientationAsStored);
  picture.pngChunks = metadata;
  picture.bitmap = std::move(bitmap);
  return picture;
}

Picture LoadWithLibrary(FormatCode code, const std::string& path) {
  Picture picture;
  picture.bitmap = LoadBitmap32(code, path);
  if (!picture.bitmap) return picture;
  switch (code) {
    case FormatCode::kJpeg:
      // JFIF and EXIF give the density; without either the library's default is kept.
      picture.hasResolution = true;
      picture.exif = RawExif(picture.bitmap.get());
      break;
    case FormatCode::kTiff: {
      // The library reads a TIFF without resolution tags as 300 dpi, and does not keep the
      // orientation: both come from the file's own first directory.
      const ByteBuffer file = ReadFileBytes(path);
      picture.hasResolution = exif::HasResolution(file.bytes());
      picture.orientation =
          exif::ReadOrientation(file.bytes()).value_or(exif::kOrientationAsStored);
      return picture;
    }
    default:
      break;
  }
  picture.orientation = exif::ReadOrientation(picture.exif).value_or(exif::kOrientationAsStored);
  return picture;
}

}  // namespace

Picture LoadPicture(FormatCode code, const std::string& path) {
  switch (code) {
    case FormatCode::kBmp:
      return LoadBmp(path);
    case FormatCode::kPng:
      return LoadPng(path);
    default:
      return LoadWithLibrary(code, path);
  }
}

void SetIccProfile(FIBITMAP* bitmap, const std::vector<std::uint8_t>& profile) {
  FreeImage_DestroyICCProfile(bitmap);
  if (profile.empty()) return;
  if (profile.size() > static_cast<std::size_t>(std::numeric_limits<long>::max()) ||
      FreeImage_CreateICCProfile(bitmap, const_cast<std::uint8_t*>(profile.data()),
                                 static_cast<long>(profile.size())) == nullptr) {
    throw RuntimeError(ErrorNumber::kOutOfMemory,
                       "an ICC profile of " + std::to_string(profile.size()) + " bytes");
  }
}

Bitmap LoadBitmap32(FormatCode code, const std::string& path) {
  Bitmap loaded(
      FreeImage_Load(static_cast<FREE_IMAGE_FORMAT>(code), path.c_str(), LoadFlags(code)));
  if (!loaded) return nullptr;
  if (code == FormatCode::kTiff) DropIccProfileReadAfterFree(loaded.get());
  Bitmap converted = ConvertTo32Bits(loaded.get());
  if (!converted && HasPixels(loaded.get())) {
    // For the picture types the library converts, no copy means no memory for it.
    switch (FreeImage_GetImageType(loaded.get())) {
      case FIT_BITMAP:
      case FIT_UINT16:
      case FIT_RGB16:
      case FIT_RGBA16:
        throw RuntimeError(ErrorNumber::kOutOfMemory,
                           "the 32-bit copy of a " + std::to_string(Width(loaded.get())) + " x " +
                               std::to_string(Height(loaded.get())) + " picture");
      default:
        break;
    }
  }
  return converted;
}

Bitmap ConvertTo32Bits(FIBITMAP* bitmap) {
  if (!bitmap) return nullptr;
  Bitmap converted;
  if (FreeImage_GetImageType(bitmap) == FIT_UINT16) {
    // 16-bit greyscale (PNG and TIFF decode it so) has no direct 32-bit conversion in the
    // library; through 16-bit RGBA it keeps the top 8 bits of each sample, as for 16-bit colour.
    Bitmap wide(FreeImage_ConvertToRGBA16(bitmap));
    if (wide) converted.reset(FreeImage_ConvertTo32Bits(wide.get()));
  } else {
    converted.reset(FreeImage_ConvertTo32Bits(bitmap));
  }
  // The library's conversions keep the metadata and the resolution but not the ICC profile.
  if (converted && FreeImage_GetICCProfile(converted.get())->size == 0) {
    SetIccProfile(converted.get(), IccBytes(bitmap));
  }
  return converted;
}

bool PictureWouldDecode(FormatCode code, const std::string& path, HeaderSides& sides) {
  sides = {};
  if (code != FormatCode::kBmp && code != FormatCode::kPng) {
    if (code == FormatCode::kUnknown || IsOwnCodec(code)) return false;
    const auto format = static_cast<FREE_IMAGE_FORMAT>(code);
    if (!FreeImage_FIFSupportsNoPixels(format)) return LibraryWouldDecode(code, path);
    Bitmap header(FreeImage_Load(format, path.c_str(), FIF_LOAD_NOPIXELS));
    if (!HasPixels(header.get())) return false;
    sides = {Width(header.get()), Height(header.get())};
    return true;
  }
  if (!Readable(path)) return false;
  const ByteBuffer file = ReadFileBytes(path);
  std::string reason;
  if (code == FormatCode::kBmp) {
    const std::optional<bmp::BmpInfo> info = bmp::ReadBmpInfo(file.bytes(), reason);
    if (info) sides = {info->width, info->height};
    return info.has_value();
  }
  png::PngReader reader(file.bytes());
  const std::optional<png::PngInfo> info = reader.Info(reason);
  if (info) sides = {info->width, info->height};
  return info.has_value();
}

bool LibraryWouldDecode(FormatCode code, const std::string& path) {
  if (code == FormatCode::kUnknown || IsOwnCodec(code)) return false;
  const auto format = static_cast<FREE_IMAGE_FORMAT>(code);
  if (FreeImage_FIFSupportsNoPixels(format)) {
    Bitmap header(FreeImage_Load(format, path.c_str(), FIF_LOAD_NOPIXELS));
    return HasPixels(header.get());
  }
  return FreeImage_GetFileType(path.c_str(), 0) == format;
}

}  // namespace imgbatch
