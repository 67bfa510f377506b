// Encoding: 32-bit bitmaps into the library formats.
#include <FreeImage.h>

#include <cstdio>

#include "bitmap/bitmap.h"
#include "bitmap/library_io.h"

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

bool SaveBitmap(FormatCode code, FIBITMAP* bitmap, std::FILE* file, int flags) {
  FreeImageIO io = StreamIo();
  const auto format = static_cast<FREE_IMAGE_FORMAT>(code);
  Bitmap converted;
  FIBITMAP* toSave = bitmap;
  // JPEG has no alpha: the library writes JPEG-compressed TIFF only from 24 bits too.
  if (code == FormatCode::kJpeg || (code == FormatCode::kTiff && (flags & TIFF_JPEG) != 0)) {
    converted.reset(FreeImage_ConvertTo24Bits(bitmap));
    toSave = converted.get();
  } else if (code == FormatCode::kGif) {
    converted = QuantiseForGif(bitmap);
    toSave = converted.get();
  }
  if (!toSave) return false;
  return FromLibraryTruth(FreeImage_SaveToHandle(format, toSave, &io, file, flags));
}

}  // namespace imgbatch
