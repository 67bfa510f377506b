// Bitmaps of the tool's own for a worker that never opens the image library.
//
// A worker whose jobs all read and write formats of the own codecs (BMP, PNG, B15 and TGF in,
// those and ICO out) needs of the library only its bitmap: 32-bit pixels, a resolution, an ICC
// profile and a transparency flag. Opening the library and the thirty libraries it links is most
// of the time such a worker takes to start, so it leaves the library closed, and the library's
// bitmap calls (library_loader.cpp) are served here instead. Each function has the meaning of the
// library call of the same name for a 32-bit bitmap of FIT_BITMAP type, bottom row first, and
// these bitmaps never reach the library. Any other call in such a worker is a fault of the tool:
// the loader says so and aborts.
#pragma once

#include <FreeImage.h>

#include <cstdint>

namespace imgbatch::own_bitmaps {

// Zeroed pixels, 72 dpi as the library sets; null when the memory is not there. Only 32 bits per
// pixel: anything else aborts.
FIBITMAP* Allocate(int width, int height, int bitsPerPixel);
// A bitmap over `bits`, which stay the caller's: the library's ConvertFromRawBitsEx without a
// copy, for 32-bit bottom-up rows; anything else aborts.
FIBITMAP* OverBits(BOOL copySource, BYTE* bits, FREE_IMAGE_TYPE type, int width, int height,
                   int pitch, unsigned bitsPerPixel, BOOL topDown);
void Unload(FIBITMAP* bitmap);

unsigned Width(FIBITMAP* bitmap);
unsigned Height(FIBITMAP* bitmap);
unsigned Pitch(FIBITMAP* bitmap);
BYTE* Bits(FIBITMAP* bitmap);
BYTE* ScanLine(FIBITMAP* bitmap, int line);

unsigned DotsPerMeterX(FIBITMAP* bitmap);
unsigned DotsPerMeterY(FIBITMAP* bitmap);
void SetDotsPerMeterX(FIBITMAP* bitmap, unsigned value);
void SetDotsPerMeterY(FIBITMAP* bitmap, unsigned value);

// Never null for a bitmap: a profile of size 0 when there is none.
FIICCPROFILE* IccProfile(FIBITMAP* bitmap);
// A copy of `size` bytes; null when the memory is not there.
FIICCPROFILE* CreateIccProfile(FIBITMAP* bitmap, void* data, long size);
void DestroyIccProfile(FIBITMAP* bitmap);

// The library clones the resolution with the metadata; these bitmaps have no other metadata.
BOOL CloneMetadata(FIBITMAP* to, FIBITMAP* from);

void SetTransparent(FIBITMAP* bitmap, BOOL enabled);
BOOL IsTransparent(FIBITMAP* bitmap);

}  // namespace imgbatch::own_bitmaps
