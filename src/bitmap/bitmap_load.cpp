// Decoding: library formats into 32-bit bitmaps, and what can be known without decoding.
#include <FreeImage.h>

#include <algorithm>
#include <cstdio>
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
#include "platform/input_file.h"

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

// Where a picture is read from: a path, or a file opened beforehand (a worker inside the
// sandbox opens nothing).
struct Source {
  const std::string* path = nullptr;
  platform::InputFile* file = nullptr;

  // Whether the file can be read at all; when not, the picture stays empty and the job gives the
  // system's reason.
  bool Readable() const { return file != nullptr || platform::ReadAccessError(*path) == 0; }
  ByteBuffer Bytes() const {
    return file != nullptr ? ReadFileBytes(file->path(), 0, file) : ReadFileBytes(*path);
  }
  // The library's load of the whole file.
  FIBITMAP* Load(FREE_IMAGE_FORMAT format, int flags) const {
    if (file == nullptr) return FreeImage_Load(format, path->c_str(), flags);
    std::FILE* stream = file->Stream();
    if (stream == nullptr) return nullptr;
    FreeImageIO io = StreamIo();
    return FreeImage_LoadFromHandle(format, &io, stream, flags);
  }
  FREE_IMAGE_FORMAT FileType() const {
    if (file == nullptr) return FreeImage_GetFileType(path->c_str(), 0);
    std::FILE* stream = file->Stream();
    if (stream == nullptr) return FIF_UNKNOWN;
    FreeImageIO io = StreamIo();
    const FREE_IMAGE_FORMAT type = FreeImage_GetFileTypeFromHandle(&io, stream, 0);
    std::rewind(stream);
    return type;
  }
};

Bitmap LoadBitmap32From(FormatCode code, const Source& source);
bool LibraryWouldDecodeFrom(FormatCode code, const Source& source);

// Little-endian 16-bit value of two bytes.
std::int32_t Word(const unsigned char* bytes) {
  return static_cast<std::int32_t>(bytes[0] | bytes[1] << 8);
}

// The sides of a BMP or PNG from the start of the file, which the own readers decode; nothing
// where their readers would refuse the header.
std::optional<PictureHeader> ReadOwnReaderHeader(FormatCode code, std::FILE* stream) {
  std::uint8_t bytes[std::max(bmp::kSidesAtStartBytes, png::kSidesAtStartBytes)] = {};
  const std::size_t got = std::fread(bytes, 1, sizeof bytes, stream);
  std::rewind(stream);
  const std::span<const std::uint8_t> start(bytes, got);
  PictureHeader header;
  if (code == FormatCode::kBmp) {
    const std::optional<bmp::BmpSides> sides = bmp::BmpSidesAtStart(start);
    if (!sides) return std::nullopt;
    header.width = sides->width;
    header.height = sides->height;
  } else {
    const std::optional<png::PngSides> sides = png::PngSidesAtStart(start);
    if (!sides) return std::nullopt;
    header.width = sides->width;
    header.height = sides->height;
  }
  return header;
}

// A GIF file's logical screen (bytes 6..9 after the "GIF87a"/"GIF89a" signature) and its first
// image descriptor (after the global colour table and any extension blocks, each a run of
// sub-blocks ended by a 0 length): the library decodes the first frame into a picture of the
// larger of the two.
std::optional<PictureHeader> ReadGifHeader(std::FILE* stream) {
  unsigned char start[13];
  if (std::fread(start, 1, sizeof start, stream) != sizeof start ||
      std::memcmp(start, "GIF8", 4) != 0) {
    return std::nullopt;
  }
  PictureHeader header;
  header.width = Word(start + 6);
  header.height = Word(start + 8);
  header.bitsPerPixel = 8;
  if ((start[10] & 0x80) != 0) {
    const long table = 3L << ((start[10] & 7) + 1);
    if (std::fseek(stream, table, SEEK_CUR) != 0) return std::nullopt;
  }
  while (true) {
    const int block = std::fgetc(stream);
    if (block == 0x2C) {  // image descriptor: left, top, width, height
      unsigned char frame[8];
      if (std::fread(frame, 1, sizeof frame, stream) != sizeof frame) break;
      header.width = std::max(header.width, Word(frame + 4));
      header.height = std::max(header.height, Word(frame + 6));
      break;
    }
    if (block != 0x21 || std::fgetc(stream) == EOF) break;  // an extension and its label
    int length = 0;
    while ((length = std::fgetc(stream)) > 0) {
      if (std::fseek(stream, length, SEEK_CUR) != 0) return std::nullopt;
    }
    if (length == EOF) break;
  }
  std::rewind(stream);
  if (header.width <= 0 || header.height <= 0) return std::nullopt;
  return header;
}

Picture LoadBmp(const Source& source) {
  Picture picture;
  if (!source.Readable()) return picture;
  auto file = std::make_shared<ByteBuffer>(source.Bytes());
  const std::optional<bmp::BmpInfo> info = bmp::ReadBmpInfo(file->bytes(), picture.failure);
  if (!info) return picture;
  Bitmap bitmap;
  if (const std::span<const std::uint8_t> rows = bmp::StoredBitmapRows(*info); !rows.empty()) {
    // The file's rows are the bitmap's: the bitmap keeps the file (a worker's large input is a
    // private mapping of it) instead of a copy.
    std::uint8_t* pixels = file->data() + (rows.data() - file->bytes().data());
    bitmap = BitmapOverRows(file, pixels, info->width, info->height);
  } else {
    // DecodeBmp writes every pixel of the view.
    bitmap = AllocateBitmap32ForOverwrite(info->width, info->height);
    if (!bmp::DecodeBmp(file->bytes(), *info, ViewOf(bitmap.get()), picture.failure)) {
      return picture;
    }
  }
  picture.failure.clear();
  if (info->xPixelsPerMetre > 0 && info->yPixelsPerMetre > 0) {
    SetResolution(bitmap.get(), info->xPixelsPerMetre, info->yPixelsPerMetre);
    picture.hasResolution = true;
  }
  SetIccProfile(bitmap.get(), {info->iccProfile.begin(), info->iccProfile.end()});
  picture.bitmap = std::move(bitmap);
  return picture;
}

Picture LoadPng(const Source& source, std::optional<std::uint8_t> alpha) {
  Picture picture;
  if (!source.Readable()) return picture;
  const ByteBuffer file = source.Bytes();
  png::PngReader reader(file.bytes());
  if (alpha) reader.GiveOpaquePixels(*alpha);
  const std::optional<png::PngInfo> info = reader.Info(picture.failure);
  if (!info) return picture;
  // Decode writes every pixel of the view (rows it cannot decode transparent black).
  Bitmap bitmap = AllocateBitmap32ForOverwrite(info->width, info->height);
  std::string warning;
  if (!reader.Decode(ViewOf(bitmap.get()), picture.failure, warning)) return picture;
  picture.failure.clear();
  if (!warning.empty()) picture.warnings.push_back(warning);
  if (alpha && reader.OpaqueAlphaGiven()) picture.alphaGiven = alpha;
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

Picture LoadWithLibrary(FormatCode code, const Source& source) {
  Picture picture;
  picture.bitmap = LoadBitmap32From(code, source);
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
      const ByteBuffer file = source.Bytes();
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

Picture LoadPictureFrom(FormatCode code, const Source& source,
                        std::optional<std::uint8_t> alpha = std::nullopt) {
  switch (code) {
    case FormatCode::kBmp:
      return LoadBmp(source);
    case FormatCode::kPng:
      return LoadPng(source, alpha);
    default:
      return LoadWithLibrary(code, source);
  }
}

Bitmap LoadBitmap32From(FormatCode code, const Source& source) {
  Bitmap loaded(source.Load(static_cast<FREE_IMAGE_FORMAT>(code), LoadFlags(code)));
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

}  // namespace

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

namespace {

bool PictureWouldDecodeFrom(FormatCode code, const Source& source, HeaderSides& sides) {
  sides = {};
  if (code != FormatCode::kBmp && code != FormatCode::kPng) {
    if (code == FormatCode::kUnknown || IsOwnCodec(code)) return false;
    const auto format = static_cast<FREE_IMAGE_FORMAT>(code);
    if (!FreeImage_FIFSupportsNoPixels(format)) return LibraryWouldDecodeFrom(code, source);
    Bitmap header(source.Load(format, FIF_LOAD_NOPIXELS));
    if (!HasPixels(header.get())) return false;
    sides = {Width(header.get()), Height(header.get())};
    return true;
  }
  if (!source.Readable()) return false;
  const ByteBuffer file = source.Bytes();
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

bool LibraryWouldDecodeFrom(FormatCode code, const Source& source) {
  if (code == FormatCode::kUnknown || IsOwnCodec(code)) return false;
  const auto format = static_cast<FREE_IMAGE_FORMAT>(code);
  if (FreeImage_FIFSupportsNoPixels(format)) {
    Bitmap header(source.Load(format, FIF_LOAD_NOPIXELS));
    return HasPixels(header.get());
  }
  return source.FileType() == format;
}

}  // namespace

Picture LoadPicture(FormatCode code, const std::string& path) {
  return LoadPictureFrom(code, Source{&path, nullptr});
}
Picture LoadPicture(FormatCode code, platform::InputFile& file, std::optional<std::uint8_t> alpha) {
  return LoadPictureFrom(code, Source{nullptr, &file}, alpha);
}
Bitmap LoadBitmap32(FormatCode code, const std::string& path) {
  return LoadBitmap32From(code, Source{&path, nullptr});
}
bool PictureWouldDecode(FormatCode code, const std::string& path, HeaderSides& sides) {
  return PictureWouldDecodeFrom(code, Source{&path, nullptr}, sides);
}
bool PictureWouldDecode(FormatCode code, platform::InputFile& file, HeaderSides& sides) {
  return PictureWouldDecodeFrom(code, Source{nullptr, &file}, sides);
}
bool LibraryWouldDecode(FormatCode code, const std::string& path) {
  return LibraryWouldDecodeFrom(code, Source{&path, nullptr});
}

std::optional<PictureHeader> ReadLibraryHeader(FormatCode code, std::FILE* stream) {
  if (code == FormatCode::kUnknown || IsOwnCodec(code) || stream == nullptr) return std::nullopt;
  std::rewind(stream);
  if (code == FormatCode::kGif) return ReadGifHeader(stream);
  if (code == FormatCode::kBmp || code == FormatCode::kPng)
    return ReadOwnReaderHeader(code, stream);
  const auto format = static_cast<FREE_IMAGE_FORMAT>(code);
  if (!FreeImage_FIFSupportsNoPixels(format)) return std::nullopt;
  FreeImageIO io = StreamIo();
  const Bitmap header(FreeImage_LoadFromHandle(format, &io, stream, FIF_LOAD_NOPIXELS));
  std::rewind(stream);
  if (!HasPixels(header.get())) return std::nullopt;
  PictureHeader result;
  result.width = Width(header.get());
  result.height = Height(header.get());
  result.bitsPerPixel = FreeImage_GetBPP(header.get());
  // 16-bit grey goes through a 16-bit RGBA copy (ConvertTo32Bits); 16-bit colour is converted
  // at once.
  result.wideSamples = FreeImage_GetImageType(header.get()) == FIT_UINT16;
  return result;
}

bool SaysOutOfMemory(const std::string& text) {
  // What the library and the libraries under it say when an allocation fails.
  static constexpr const char* kOutOfMemoryTexts[] = {
      "DIB allocation failed", "Memory allocation failed", "Out of memory",
      "out of memory",         "Insufficient memory",      "No space for",
      "Not enough memory",
  };
  for (const char* said : kOutOfMemoryTexts) {
    if (text.find(said) != std::string::npos) return true;
  }
  return false;
}

}  // namespace imgbatch
