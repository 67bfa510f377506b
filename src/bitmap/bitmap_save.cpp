// Encoding: 32-bit bitmaps into the library formats.
#include <FreeImage.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/library_io.h"
#include "codecs/exif/tiff_tags.h"
#include "codecs/gif/gif_palette.h"
#include "errors/runtime_error.h"

namespace imgbatch {

namespace {

constexpr std::uint8_t kOpaqueEnough = 128;  // GIF keeps one bit of alpha: below this is "clear"
constexpr unsigned kGifTransparentIndex = 255;

// An 8-bit palette picture of a 32-bit bitmap, for GIF: 255 quantised colours, and entry 255
// transparent for the pixels whose alpha is below 128 (only when there are such pixels).
Bitmap QuantiseForGif(FIBITMAP* bitmap) {
  Bitmap rgb(FreeImage_ConvertTo24Bits(bitmap));
  if (!rgb) return nullptr;
  Bitmap indexed(
      FreeImage_ColorQuantizeEx(rgb.get(), FIQ_WUQUANT, kGifTransparentIndex, 0, nullptr));
  if (!indexed) return nullptr;
  const std::int32_t width = Width(bitmap);
  const std::int32_t height = Height(bitmap);
  bool anyClear = false;
  for (std::int32_t y = 0; y < height; ++y) {
    const RGBQUAD* source = ScanLine(bitmap, y);
    BYTE* target = FreeImage_GetScanLine(indexed.get(), y);
    for (std::int32_t x = 0; x < width; ++x) {
      if (source[x].rgbReserved < kOpaqueEnough) {
        target[x] = kGifTransparentIndex;
        anyClear = true;
      }
    }
  }
  if (anyClear) {
    RGBQUAD* palette = FreeImage_GetPalette(indexed.get());
    palette[kGifTransparentIndex] = RGBQUAD{255, 255, 255, 0};
    FreeImage_SetTransparentIndex(indexed.get(), static_cast<int>(kGifTransparentIndex));
  }
  return indexed;
}

// The 24-bit copy the JPEG writer takes, with the ICC profile (the library's conversion keeps
// the metadata but not the profile).
Bitmap JpegCopy(FIBITMAP* bitmap) {
  Bitmap rgb(FreeImage_ConvertTo24Bits(bitmap));
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
  if (rgb && profile != nullptr && profile->data != nullptr && profile->size > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(profile->data);
    SetIccProfile(rgb.get(), {bytes, bytes + profile->size});
  }
  return rgb;
}

// The picture with exactly its own colours when it has at most 256 (transparent pixels counted
// as one), as an 8-bit palette bitmap; null when it has more.
Bitmap ExactForGif(FIBITMAP* bitmap) {
  const ConstPixelView view = ViewOf(bitmap);
  if (view.empty()) return nullptr;
  const std::optional<gif::IndexedPicture> exact = gif::ExactPalette(view);
  if (!exact) return nullptr;
  const std::int32_t width = exact->width;
  const std::int32_t height = exact->height;
  Bitmap indexed(FreeImage_Allocate(width, height, 8, 0, 0, 0));
  if (!indexed) {
    throw RuntimeError(ErrorNumber::kOutOfMemory, "a palette bitmap of " + std::to_string(width) +
                                                      " x " + std::to_string(height) + " pixels");
  }
  RGBQUAD* palette = FreeImage_GetPalette(indexed.get());
  for (std::size_t i = 0; i < 256; ++i) {
    const Pixel entry = i < exact->palette.size() ? exact->palette[i] : Pixel{0, 0, 0, 255};
    palette[i] = RGBQUAD{entry.blue, entry.green, entry.red, 0};
  }
  const auto rowBytes = static_cast<std::size_t>(width);
  for (std::int32_t row = 0; row < height; ++row) {
    std::memcpy(FreeImage_GetScanLine(indexed.get(), height - 1 - row),
                exact->indices.data() + static_cast<std::size_t>(row) * rowBytes, rowBytes);
  }
  if (exact->transparentIndex) {
    FreeImage_SetTransparentIndex(indexed.get(), static_cast<int>(*exact->transparentIndex));
  }
  return indexed;
}

// The library keeps an EXIF block for its JPEG writer as the APP1 segment's body: "Exif\0\0",
// then the block.
void SetRawExif(FIBITMAP* bitmap, const std::vector<std::uint8_t>& exif) {
  FreeImage_SetMetadata(FIMD_EXIF_RAW, bitmap, nullptr, nullptr);
  if (exif.empty()) return;
  std::vector<std::uint8_t> segment = {'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), exif.begin(), exif.end());
  if (segment.size() > 0xFFFF - 2) return;  // more than one APP1 segment holds
  FITAG* tag = FreeImage_CreateTag();
  if (tag == nullptr) throw RuntimeError(ErrorNumber::kOutOfMemory, "an EXIF tag");
  const auto length = static_cast<DWORD>(segment.size());
  FreeImage_SetTagKey(tag, "ExifRaw");
  FreeImage_SetTagType(tag, FIDT_BYTE);
  FreeImage_SetTagLength(tag, length);
  FreeImage_SetTagCount(tag, length);
  FreeImage_SetTagValue(tag, segment.data());
  FreeImage_SetMetadata(FIMD_EXIF_RAW, bitmap, "ExifRaw", tag);
  FreeImage_DeleteTag(tag);
}

// The EXIF block an output carries: the input's with its orientation as the picture now has it,
// or, for an input whose only EXIF was a TIFF orientation, a block of that orientation alone.
std::vector<std::uint8_t> OutputExif(const Picture& picture) {
  std::vector<std::uint8_t> exif = picture.exif;
  if (exif.empty()) {
    if (picture.orientation != exif::kOrientationAsStored) {
      exif = exif::OrientationOnlyExif(picture.orientation);
    }
  } else {
    exif::WriteOrientation(exif, picture.orientation);
  }
  return exif;
}

}  // namespace

int LibrarySaveFlags(FormatCode code, const LibrarySaveSettings& settings) {
  int flags = 0;
  // JPEG has no alpha: the library writes JPEG-compressed TIFF only from 24 bits too.
  if (code == FormatCode::kJpeg || (code == FormatCode::kTiff && (flags & TIFF_JPEG) != 0)) {
    // The library takes a quality of 1 to 100 as the flags' low seven bits.
    if (settings.jpegQuality >= 1 && settings.jpegQuality <= 100) flags |= settings.jpegQuality;
    switch (settings.jpegSubsampling) {
      case JpegSubsampling::kDefault:
        break;
      case JpegSubsampling::k420:
        flags |= JPEG_SUBSAMPLING_420;
        break;
      case JpegSubsampling::k422:
        flags |= JPEG_SUBSAMPLING_422;
        break;
      case JpegSubsampling::k444:
        flags |= JPEG_SUBSAMPLING_444;
        break;
    }
    if (settings.jpegProgressive) flags |= JPEG_PROGRESSIVE;
  } else if (code == FormatCode::kTiff) {
    switch (settings.tiffCompression) {
      case TiffCompression::kDefault:
        break;
      case TiffCompression::kNone:
        flags |= TIFF_NONE;
        break;
      case TiffCompression::kLzw:
        flags |= TIFF_LZW;
        break;
      case TiffCompression::kDeflate:
        flags |= TIFF_ADOBE_DEFLATE;
        break;
      case TiffCompression::kPackBits:
        flags |= TIFF_PACKBITS;
        break;
      case TiffCompression::kJpeg:
        flags |= TIFF_JPEG;
        break;
    }
  }
  return flags;
}

void PrepareForSave(Picture& picture, FormatCode code, bool strip) {
  FIBITMAP* bitmap = picture.bitmap.get();
  if (!picture.hasResolution) {
    FreeImage_SetDotsPerMeterX(bitmap, 0);
    FreeImage_SetDotsPerMeterY(bitmap, 0);
  }
  if (strip) {
    FreeImage_DestroyICCProfile(bitmap);
    for (const FREE_IMAGE_MDMODEL model :
         {FIMD_COMMENTS, FIMD_EXIF_MAIN, FIMD_EXIF_EXIF, FIMD_EXIF_GPS, FIMD_EXIF_MAKERNOTE,
          FIMD_EXIF_INTEROP, FIMD_IPTC, FIMD_XMP, FIMD_EXIF_RAW}) {
      FreeImage_SetMetadata(model, bitmap, nullptr, nullptr);
    }
    return;
  }
  if (code == FormatCode::kJpeg) SetRawExif(bitmap, OutputExif(picture));
  FITAG* orientation = nullptr;
  if (FromLibraryTruth(
          FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &orientation)) &&
      orientation != nullptr && FreeImage_GetTagType(orientation) == FIDT_SHORT &&
      FreeImage_GetTagCount(orientation) == 1) {
    std::uint16_t value = picture.orientation;
    FITAG* copy = FreeImage_CloneTag(orientation);
    if (copy == nullptr) throw RuntimeError(ErrorNumber::kOutOfMemory, "an EXIF tag");
    FreeImage_SetTagValue(copy, &value);
    FreeImage_SetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", copy);
    FreeImage_DeleteTag(copy);
  }
}

PixelsPerMetre ResolutionToWrite(const Picture& picture) {
  if (!picture.hasResolution) return {};
  FIBITMAP* bitmap = picture.bitmap.get();
  return {FreeImage_GetDotsPerMeterX(bitmap), FreeImage_GetDotsPerMeterY(bitmap)};
}

png::PngMetadata PngMetadataFor(const Picture& picture, bool strip) {
  png::PngMetadata metadata = picture.pngChunks.value_or(png::PngMetadata{});
  FIBITMAP* bitmap = picture.bitmap.get();
  if (!picture.pngChunks) {
    const FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
    if (profile != nullptr && profile->data != nullptr && profile->size > 0) {
      const auto* bytes = static_cast<const std::uint8_t*>(profile->data);
      metadata.iccProfile.assign(bytes, bytes + profile->size);
    }
    if (picture.hasResolution && FreeImage_GetDotsPerMeterX(bitmap) > 0 &&
        FreeImage_GetDotsPerMeterY(bitmap) > 0) {
      metadata.pixelsPerMetre = {FreeImage_GetDotsPerMeterX(bitmap),
                                 FreeImage_GetDotsPerMeterY(bitmap)};
    }
  }
  if (!picture.hasResolution) metadata.pixelsPerMetre.reset();
  // What a PNG cannot hold, the writer refuses: such values from a damaged input are dropped.
  constexpr std::uint32_t kLargestPngValue = 0x7FFFFFFF;
  if (metadata.gamma && (*metadata.gamma == 0 || *metadata.gamma > kLargestPngValue)) {
    metadata.gamma.reset();
  }
  if (metadata.srgbIntent && *metadata.srgbIntent > 3) metadata.srgbIntent.reset();
  if (metadata.pixelsPerMetre && (metadata.pixelsPerMetre->first > kLargestPngValue ||
                                  metadata.pixelsPerMetre->second > kLargestPngValue)) {
    metadata.pixelsPerMetre.reset();
  }
  if (strip) {
    metadata.iccProfile.clear();
    metadata.iccName.clear();
    metadata.texts.clear();
    metadata.exif.clear();
    return metadata;
  }
  metadata.exif = OutputExif(picture);
  return metadata;
}

namespace {

// A file in memory for the library's writers: a write past the end (after a seek) leaves zeros
// in the gap, as a file does, so the same picture always gives the same bytes.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
};

unsigned DLL_CALLCONV MemoryRead(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* file = static_cast<MemoryFile*>(handle);
  if (size == 0) return 0;
  const std::size_t left = file->at < file->bytes.size() ? file->bytes.size() - file->at : 0;
  const std::size_t items = std::min<std::size_t>(count, left / size);
  std::memcpy(buffer, file->bytes.data() + file->at, items * size);
  file->at += items * size;
  return static_cast<unsigned>(items);
}
unsigned DLL_CALLCONV MemoryWrite(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* file = static_cast<MemoryFile*>(handle);
  const std::size_t length = std::size_t{size} * count;
  if (file->bytes.size() < file->at + length) file->bytes.resize(file->at + length, 0);
  std::memcpy(file->bytes.data() + file->at, buffer, length);
  file->at += length;
  return count;
}
int DLL_CALLCONV MemorySeek(fi_handle handle, long offset, int origin) {
  auto* file = static_cast<MemoryFile*>(handle);
  const long base = origin == SEEK_SET   ? 0
                    : origin == SEEK_CUR ? static_cast<long>(file->at)
                                         : static_cast<long>(file->bytes.size());
  if (offset < -base) return -1;
  file->at = static_cast<std::size_t>(base + offset);
  return 0;
}
long DLL_CALLCONV MemoryTell(fi_handle handle) {
  return static_cast<long>(static_cast<MemoryFile*>(handle)->at);
}
FreeImageIO MemoryIo() {
  FreeImageIO io{};
  io.read_proc = MemoryRead;
  io.write_proc = MemoryWrite;
  io.seek_proc = MemorySeek;
  io.tell_proc = MemoryTell;
  return io;
}

// A JFIF header (the library's JPEG writer puts one first) that gives dots per inch becomes one
// that gives only the aspect ratio 1:1: unit 0, densities 1 and 1.
void ClearJfifDensity(std::vector<std::uint8_t>& jpeg) {
  // FF D8, FF E0, length (2), "JFIF\0", version (2), then unit (1), x (2), y (2) density
  constexpr std::size_t kUnit = 13;
  if (jpeg.size() < kUnit + 5 || jpeg[2] != 0xFF || jpeg[3] != 0xE0 ||
      std::memcmp(jpeg.data() + 6, "JFIF", 5) != 0) {
    return;
  }
  const std::uint8_t aspectOnly[] = {0, 0, 1, 0, 1};
  std::memcpy(jpeg.data() + kUnit, aspectOnly, sizeof aspectOnly);
}

}  // namespace

bool SavePicture(FormatCode code, const Picture& picture, std::FILE* file, int flags) {
  FIBITMAP* bitmap = picture.bitmap.get();
  if (code != FormatCode::kJpeg && code != FormatCode::kTiff) {
    return SaveBitmap(code, bitmap, file, flags);
  }
  Bitmap converted;
  FIBITMAP* toSave = bitmap;
  if (code == FormatCode::kJpeg || (flags & TIFF_JPEG) != 0) {
    converted = JpegCopy(bitmap);
    toSave = converted.get();
    if (!toSave) return false;
  }
  MemoryFile memory;
  FreeImageIO io = MemoryIo();
  if (!FromLibraryTruth(FreeImage_SaveToHandle(static_cast<FREE_IMAGE_FORMAT>(code), toSave, &io,
                                               &memory, flags))) {
    return false;
  }
  std::vector<std::uint8_t>& bytes = memory.bytes;
  if (code == FormatCode::kJpeg) {
    if (!picture.hasResolution) ClearJfifDensity(bytes);
  } else {
    // The library's TIFF writer always writes orientation 1 and a resolution.
    exif::WriteOrientation(bytes, picture.orientation);
    if (!picture.hasResolution) exif::RemoveResolution(bytes);
  }
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

bool SaveBitmap(FormatCode code, FIBITMAP* bitmap, std::FILE* file, int flags) {
  FreeImageIO io = StreamIo();
  const auto format = static_cast<FREE_IMAGE_FORMAT>(code);
  Bitmap converted;
  FIBITMAP* toSave = bitmap;
  // JPEG has no alpha: the library writes JPEG-compressed TIFF only from 24 bits too.
  if (code == FormatCode::kJpeg || (code == FormatCode::kTiff && (flags & TIFF_JPEG) != 0)) {
    converted = JpegCopy(bitmap);
    toSave = converted.get();
  } else if (code == FormatCode::kGif) {
    converted = ExactForGif(bitmap);
    if (!converted) converted = QuantiseForGif(bitmap);
    toSave = converted.get();
  }
  if (!toSave) return false;
  return FromLibraryTruth(FreeImage_SaveToHandle(format, toSave, &io, file, flags));
}

}  // namespace imgbatch
