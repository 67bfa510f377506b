// Library calls behind the bitmap layer.
#include "bitmap/bitmap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/library_io.h"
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

}  // namespace

FreeImageIO StreamIo() {
  FreeImageIO io{};
  io.read_proc = ReadProc;
  io.write_proc = WriteProc;
  io.seek_proc = SeekProc;
  io.tell_proc = TellProc;
  return io;
}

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

namespace {

// The pixel block kept for the next bitmap (see KeepFreedBitmapPixels).
struct KeptPixels {
  std::mutex lock;
  bool on = false;
  void* pixels = nullptr;
  std::size_t bytes = 0;
};
KeptPixels& Kept() {
  static KeptPixels kept;
  return kept;
}

// Larger blocks are not kept: the heap hands such blocks back to the system when they are freed
// (a worker's mmap threshold), and the memory budget counts on that.
constexpr std::size_t kLargestKeptBytes = std::size_t{32} << 20;

// The kept block when it fits `bytes` without wasting more than as much again, and its size in
// `capacity`; null otherwise, and a kept block that does not fit goes back to the heap, where
// the new one may take its place.
void* TakeKeptPixels(std::size_t bytes, std::size_t& capacity) {
  KeptPixels& kept = Kept();
  const std::lock_guard<std::mutex> hold(kept.lock);
  void* pixels = std::exchange(kept.pixels, nullptr);
  const std::size_t held = std::exchange(kept.bytes, 0);
  if (pixels != nullptr && (held < bytes || held / 2 > bytes)) {
    std::free(pixels);
    return nullptr;
  }
  if (pixels != nullptr) capacity = held;
  return pixels;
}

}  // namespace

void KeepFreedBitmapPixels(bool keep) {
  KeptPixels& kept = Kept();
  const std::lock_guard<std::mutex> hold(kept.lock);
  kept.on = keep;
  if (!keep) {
    std::free(kept.pixels);
    kept.pixels = nullptr;
    kept.bytes = 0;
  }
}

void ReleaseBitmapPixels(void* pixels, std::size_t bytes) noexcept {
  KeptPixels& kept = Kept();
  const std::lock_guard<std::mutex> hold(kept.lock);
  if (!kept.on || bytes > kLargestKeptBytes) {
    std::free(pixels);
    return;
  }
  std::free(kept.pixels);  // the newest block is the likeliest fit for the next picture
  kept.pixels = pixels;
  kept.bytes = bytes;
}

Bitmap AllocateBitmap32ForOverwrite(std::int32_t width, std::int32_t height) {
  const auto pitch = static_cast<std::size_t>(width) * 4;
  // aligned_alloc wants a multiple of the alignment; a cache line keeps wide stores whole.
  constexpr std::size_t kAlignment = 64;
  const std::size_t bytes =
      (pitch * static_cast<std::size_t>(height) + kAlignment - 1) / kAlignment * kAlignment;
  std::size_t capacity = bytes;
  void* taken = TakeKeptPixels(bytes, capacity);
  auto* pixels =
      static_cast<BYTE*>(taken != nullptr ? taken : std::aligned_alloc(kAlignment, bytes));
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
  return Bitmap(bitmap, BitmapDeleter(pixels, capacity));
}

Bitmap BitmapOverRows(std::shared_ptr<void> owner, std::uint8_t* rows, std::int32_t width,
                      std::int32_t height) {
  FIBITMAP* bitmap = FreeImage_ConvertFromRawBitsEx(FALSE, rows, FIT_BITMAP, width, height,
                                                    width * 4, 32, FI_RGBA_RED_MASK,
                                                    FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, FALSE);
  if (bitmap == nullptr) {
    throw RuntimeError(ErrorNumber::kOutOfMemory, "a bitmap of " + std::to_string(width) + " x " +
                                                      std::to_string(height) + " pixels");
  }
  return Bitmap(bitmap, BitmapDeleter(std::move(owner)));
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

// What a picture carries besides its pixels: the metadata and resolution (which the library
// clones together) and the ICC profile.
void CarryProperties(FIBITMAP* from, FIBITMAP* to) {
  FreeImage_CloneMetadata(to, from);
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(from);
  if (profile != nullptr && profile->size > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(profile->data);
    SetIccProfile(to, {bytes, bytes + profile->size});
  }
}

}  // namespace

void MarkTransparent(FIBITMAP* bitmap) {
  FreeImage_SetTransparent(bitmap, TRUE);
}

void FillAlpha(Bitmap& bitmap, std::uint8_t alpha) {
  MarkTransparent(bitmap.get());
  const PixelView picture = ViewOf(bitmap.get());
  if (picture.empty()) return;
  if (bitmap.get_deleter().BorrowsPixels()) {
    // Borrowed rows are a private mapping of the input file, where the first write to each page
    // copies it in the kernel (twice the time of a whole BMP -> BMP job): the rows are copied
    // once here instead, alpha and all.
    Bitmap own = AllocateBitmap32ForOverwrite(picture.width(), picture.height());
    const PixelView target = ViewOf(own.get());
    for (std::int32_t row = 0; row < picture.height(); ++row) {
      const Pixel* from = picture.Row(row);
      Pixel* to = target.Row(row);
      std::memcpy(to, from, static_cast<std::size_t>(picture.width()) * sizeof(Pixel));
      FillRowAlpha(to, picture.width(), alpha);
    }
    CarryProperties(bitmap.get(), own.get());
    MarkTransparent(own.get());
    bitmap = std::move(own);
    return;
  }
  for (std::int32_t row = 0; row < picture.height(); ++row) {
    FillRowAlpha(picture.Row(row), picture.width(), alpha);
  }
}

namespace {

// Where the pixel (x, row) of the displayed picture lies in the stored one, `width` x `height`
// (row 0 the top), for each EXIF orientation: 2 mirrors across, 3 turns half round, 4 mirrors
// down, 5 transposes, 6 is stored a quarter turn anticlockwise (shown turned clockwise), 7
// transposes across the other diagonal, 8 is stored a quarter turn clockwise.
struct Source {
  std::int32_t x;
  std::int32_t row;
};
Source StoredPixel(std::uint16_t orientation, std::int32_t x, std::int32_t row, std::int32_t width,
                   std::int32_t height) {
  switch (orientation) {
    case 2:
      return {width - 1 - x, row};
    case 3:
      return {width - 1 - x, height - 1 - row};
    case 4:
      return {x, height - 1 - row};
    case 5:
      return {row, x};
    case 6:
      return {row, height - 1 - x};
    case 7:
      return {width - 1 - row, height - 1 - x};
    case 8:
      return {width - 1 - row, x};
    default:
      return {x, row};
  }
}

}  // namespace

Bitmap Oriented(FIBITMAP* bitmap, std::uint16_t orientation) {
  const ConstPixelView stored = ViewOf(bitmap);
  if (stored.empty()) return nullptr;
  const bool turned = orientation >= 5 && orientation <= 8;
  const std::int32_t width = turned ? stored.height() : stored.width();
  const std::int32_t height = turned ? stored.width() : stored.height();
  Bitmap shown = AllocateBitmap32ForOverwrite(width, height);
  const PixelView target = ViewOf(shown.get());
  for (std::int32_t row = 0; row < height; ++row) {
    Pixel* line = target.Row(row);
    for (std::int32_t x = 0; x < width; ++x) {
      const Source from = StoredPixel(orientation, x, row, stored.width(), stored.height());
      line[x] = stored.Row(from.row)[from.x];
    }
  }
  CarryProperties(bitmap, shown.get());
  if (turned) {
    FreeImage_SetDotsPerMeterX(shown.get(), FreeImage_GetDotsPerMeterY(bitmap));
    FreeImage_SetDotsPerMeterY(shown.get(), FreeImage_GetDotsPerMeterX(bitmap));
  }
  return shown;
}

std::string LibraryVersion() {
  return FreeImage_GetVersion();
}

namespace {
bool g_libraryLeftClosed = false;
}  // namespace

void LeaveImageLibraryClosed() {
  g_libraryLeftClosed = true;
}
bool ImageLibraryLeftClosed() {
  return g_libraryLeftClosed;
}

void OpenImageLibrary() {
  // Any call opens it where the executable defines the library's calls itself.
  static_cast<void>(FreeImage_GetVersion());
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
