// Library calls behind the bitmap layer.
#include "bitmap/bitmap.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "errors/runtime_error.h"

namespace imgbatch {

namespace {

unsigned DLL_CALLCONV ReadProc(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<std::FILE*>(handle)));
}
unsigned DLL_CALLCONV WriteProc(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(std::fwrite(buffer, size, count, static_cast<std::FILE*>(handle)));
}
int DLL_CALLCONV SeekProc(fi_handle handle, long offset, int origin) {
  return std::fseek(static_cast<std::FILE*>(handle), offset, origin);
}
long DLL_CALLCONV TellProc(fi_handle handle) {
  return std::ftell(static_cast<std::FILE*>(handle));
}

FreeImageIO FileIo() {
  FreeImageIO io{};
  io.read_proc = ReadProc;
  io.write_proc = WriteProc;
  io.seek_proc = SeekProc;
  io.tell_proc = TellProc;
  return io;
}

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

std::int32_t Width(FIBITMAP* bitmap) {
  return bitmap ? static_cast<std::int32_t>(FreeImage_GetWidth(bitmap)) : 0;
}
std::int32_t Height(FIBITMAP* bitmap) {
  return bitmap ? static_cast<std::int32_t>(FreeImage_GetHeight(bitmap)) : 0;
}
bool HasPixels(FIBITMAP* bitmap) {
  return Width(bitmap) > 0 && Height(bitmap) > 0;
}

Bitmap AllocateBitmap32(std::int32_t width, std::int32_t height) {
  Bitmap bitmap(FreeImage_Allocate(width, height, 32, 0, 0, 0));
  if (!bitmap) {
    throw RuntimeError(ErrorNumber::kOutOfMemory, "a bitmap of " + std::to_string(width) + " x " +
                                                      std::to_string(height) + " pixels");
  }
  return bitmap;
}

Bitmap AllocateBitmap32ForOverwrite(std::int32_t width, std::int32_t height) {
  const auto pitch = static_cast<std::size_t>(width) * 4;
  // aligned_alloc wants a multiple of the alignment; a cache line keeps wide stores whole.
  constexpr std::size_t kAlignment = 64;
  const std::size_t bytes =
      (pitch * static_cast<std::size_t>(height) + kAlignment - 1) / kAlignment * kAlignment;
  auto* pixels = static_cast<BYTE*>(std::aligned_alloc(kAlignment, bytes));
  FIBITMAP* bitmap = pixels == nullptr
                         ? nullptr
                         : FreeImage_ConvertFromRawBitsEx(
                               FALSE, pixels, FIT_BITMAP, width, height, static_cast<int>(pitch),
                               32, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, FALSE);
  if (bitmap == nullptr) {
    std::free(pixels);
    throw RuntimeError(ErrorNumber::kOutOfMemory, "a bitmap of " + std::to_string(width) + " x " +
                                                      std::to_string(height) + " pixels");
  }
  return Bitmap(bitmap, BitmapDeleter(pixels));
}

PixelView ViewOf(FIBITMAP* bitmap) {
  if (!HasPixels(bitmap) || FreeImage_GetImageType(bitmap) != FIT_BITMAP ||
      FreeImage_GetBPP(bitmap) != 32) {
    return {};
  }
  const std::int32_t height = Height(bitmap);
  auto* top = reinterpret_cast<Pixel*>(FreeImage_GetScanLine(bitmap, height - 1));
  const auto pitch = static_cast<std::ptrdiff_t>(FreeImage_GetPitch(bitmap) / sizeof(Pixel));
  return PixelView(top, Width(bitmap), height, -pitch);
}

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

}  // namespace

Bitmap LoadBitmap32(FormatCode code, const std::string& path) {
  Bitmap loaded(FreeImage_Load(static_cast<FREE_IMAGE_FORMAT>(code), path.c_str(), 0));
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
  if (FreeImage_GetImageType(bitmap) == FIT_UINT16) {
    // 16-bit greyscale (PNG and TIFF decode it so) has no direct 32-bit conversion in the
    // library; through 16-bit RGBA it keeps the top 8 bits of each sample, as for 16-bit colour.
    Bitmap wide(FreeImage_ConvertToRGBA16(bitmap));
    return wide ? Bitmap(FreeImage_ConvertTo32Bits(wide.get())) : nullptr;
  }
  return Bitmap(FreeImage_ConvertTo32Bits(bitmap));
}

void FillAlpha(FIBITMAP* bitmap, std::uint8_t alpha) {
  FreeImage_SetTransparent(bitmap, -1);
  const PixelView picture = ViewOf(bitmap);
  for (std::int32_t y = 0; y < picture.height(); ++y) {
    for (std::int32_t x = 0; x < picture.width(); ++x) {
      Pixel pixel;
      GetPixel(picture, x, y, pixel);
      pixel.alpha = alpha;
      SetPixel(picture, x, y, pixel);
    }
  }
}

bool SaveBitmap(FormatCode code, FIBITMAP* bitmap, std::FILE* file, int flags) {
  FreeImageIO io = FileIo();
  const auto format = static_cast<FREE_IMAGE_FORMAT>(code);
  Bitmap converted;
  FIBITMAP* toSave = bitmap;
  if (code == FormatCode::kJpeg) {
    converted.reset(FreeImage_ConvertTo24Bits(bitmap));
    toSave = converted.get();
  } else if (code == FormatCode::kGif) {
    converted = QuantiseForGif(bitmap);
    toSave = converted.get();
  }
  if (!toSave) return false;
  return FromLibraryTruth(FreeImage_SaveToHandle(format, toSave, &io, file, flags));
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

std::string LibraryVersion() {
  return FreeImage_GetVersion();
}

namespace {

std::vector<std::string>* g_messageSink = nullptr;

void DLL_CALLCONV OnLibraryMessage(FREE_IMAGE_FORMAT /*format*/, const char* message) {
  if (g_messageSink != nullptr && message != nullptr) g_messageSink->emplace_back(message);
}

}  // namespace

LibraryMessageScope::LibraryMessageScope() {
  static const bool installed = [] {
    FreeImage_SetOutputMessage(OnLibraryMessage);
    return true;
  }();
  (void)installed;
  g_messageSink = &texts_;
}

LibraryMessageScope::~LibraryMessageScope() {
  g_messageSink = nullptr;
}

std::string LibraryMessageScope::Last() const {
  for (auto it = texts_.rbegin(); it != texts_.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return {};
}

}  // namespace imgbatch
