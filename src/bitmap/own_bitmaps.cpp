// Bitmaps of the tool's own for a worker that never opens the image library.
#include "bitmap/own_bitmaps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace imgbatch::own_bitmaps {

namespace {

// 72 dots per inch, the library's resolution for a new bitmap.
constexpr unsigned kDefaultDotsPerMetre = 2835;
constexpr std::size_t kAlignment = 64;

struct OwnBitmap {
  FIBITMAP handle{};  // handle.data points back here
  unsigned width = 0;
  unsigned height = 0;
  unsigned pitch = 0;
  BYTE* bits = nullptr;
  bool ownsBits = false;
  unsigned dotsPerMetreX = kDefaultDotsPerMetre;
  unsigned dotsPerMetreY = kDefaultDotsPerMetre;
  std::vector<std::uint8_t> profileBytes;
  FIICCPROFILE profile{};
  BOOL transparent = FALSE;
};

OwnBitmap& Own(FIBITMAP* bitmap) {
  return *static_cast<OwnBitmap*>(bitmap->data);
}

[[noreturn]] void Unsupported(const char* what) {
  std::fprintf(stderr, "imgbatch: a worker without the image library was asked for %s\n", what);
  std::abort();
}

FIBITMAP* Made(OwnBitmap* own) {
  own->handle.data = own;
  return &own->handle;
}

}  // namespace

FIBITMAP* Allocate(int width, int height, int bitsPerPixel) {
  if (bitsPerPixel != 32) Unsupported("a bitmap of other than 32 bits per pixel");
  if (width <= 0 || height <= 0) return nullptr;
  const std::size_t pitch = static_cast<std::size_t>(width) * 4;
  if (pitch > 0xFFFFFFFFu || static_cast<std::size_t>(height) > SIZE_MAX / pitch) return nullptr;
  const std::size_t bytes =
      (pitch * static_cast<std::size_t>(height) + kAlignment - 1) / kAlignment * kAlignment;
  auto* bits = static_cast<BYTE*>(std::aligned_alloc(kAlignment, bytes));
  if (bits == nullptr) return nullptr;
  std::memset(bits, 0, bytes);
  auto* own = new (std::nothrow) OwnBitmap;
  if (own == nullptr) {
    std::free(bits);
    return nullptr;
  }
  own->width = static_cast<unsigned>(width);
  own->height = static_cast<unsigned>(height);
  own->pitch = static_cast<unsigned>(pitch);
  own->bits = bits;
  own->ownsBits = true;
  return Made(own);
}

FIBITMAP* OverBits(BOOL copySource, BYTE* bits, FREE_IMAGE_TYPE type, int width, int height,
                   int pitch, unsigned bitsPerPixel, BOOL topDown) {
  if (copySource != FALSE || type != FIT_BITMAP || bitsPerPixel != 32 || topDown != FALSE) {
    Unsupported("a bitmap converted from other than its own 32-bit bottom-up rows");
  }
  if (bits == nullptr || width <= 0 || height <= 0 || pitch < width * 4) return nullptr;
  auto* own = new (std::nothrow) OwnBitmap;
  if (own == nullptr) return nullptr;
  own->width = static_cast<unsigned>(width);
  own->height = static_cast<unsigned>(height);
  own->pitch = static_cast<unsigned>(pitch);
  own->bits = bits;
  return Made(own);
}

void Unload(FIBITMAP* bitmap) {
  if (bitmap == nullptr) return;
  OwnBitmap* own = &Own(bitmap);
  if (own->ownsBits) std::free(own->bits);
  delete own;
}

unsigned Width(FIBITMAP* bitmap) {
  return bitmap != nullptr ? Own(bitmap).width : 0;
}
unsigned Height(FIBITMAP* bitmap) {
  return bitmap != nullptr ? Own(bitmap).height : 0;
}
unsigned Pitch(FIBITMAP* bitmap) {
  return bitmap != nullptr ? Own(bitmap).pitch : 0;
}
BYTE* Bits(FIBITMAP* bitmap) {
  return bitmap != nullptr ? Own(bitmap).bits : nullptr;
}
BYTE* ScanLine(FIBITMAP* bitmap, int line) {
  if (bitmap == nullptr) return nullptr;
  const OwnBitmap& own = Own(bitmap);
  return own.bits + static_cast<std::ptrdiff_t>(line) * own.pitch;
}

unsigned DotsPerMeterX(FIBITMAP* bitmap) {
  return bitmap != nullptr ? Own(bitmap).dotsPerMetreX : 0;
}
unsigned DotsPerMeterY(FIBITMAP* bitmap) {
  return bitmap != nullptr ? Own(bitmap).dotsPerMetreY : 0;
}
void SetDotsPerMeterX(FIBITMAP* bitmap, unsigned value) {
  if (bitmap != nullptr) Own(bitmap).dotsPerMetreX = value;
}
void SetDotsPerMeterY(FIBITMAP* bitmap, unsigned value) {
  if (bitmap != nullptr) Own(bitmap).dotsPerMetreY = value;
}

FIICCPROFILE* IccProfile(FIBITMAP* bitmap) {
  if (bitmap == nullptr) return nullptr;
  OwnBitmap& own = Own(bitmap);
  own.profile.size = static_cast<DWORD>(own.profileBytes.size());
  own.profile.data = own.profileBytes.empty() ? nullptr : own.profileBytes.data();
  return &own.profile;
}

FIICCPROFILE* CreateIccProfile(FIBITMAP* bitmap, void* data, long size) {
  if (bitmap == nullptr || size < 0 || (size > 0 && data == nullptr) || size > 0x7FFFFFFF) {
    return nullptr;
  }
  OwnBitmap& own = Own(bitmap);
  try {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    own.profileBytes.assign(bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return IccProfile(bitmap);
}

void DestroyIccProfile(FIBITMAP* bitmap) {
  if (bitmap == nullptr) return;
  std::vector<std::uint8_t>().swap(Own(bitmap).profileBytes);
}

BOOL CloneMetadata(FIBITMAP* to, FIBITMAP* from) {
  if (to == nullptr || from == nullptr) return FALSE;
  if (to != from) {
    Own(to).dotsPerMetreX = Own(from).dotsPerMetreX;
    Own(to).dotsPerMetreY = Own(from).dotsPerMetreY;
  }
  return TRUE;
}

void SetTransparent(FIBITMAP* bitmap, BOOL enabled) {
  if (bitmap != nullptr) Own(bitmap).transparent = enabled != FALSE ? TRUE : FALSE;
}
BOOL IsTransparent(FIBITMAP* bitmap) {
  return bitmap != nullptr ? Own(bitmap).transparent : FALSE;
}

}  // namespace imgbatch::own_bitmaps
