// The image library, opened the first time the tool calls it.
//
// The tool's own process reads the list, checks its lines and hands out the jobs; only the
// workers decode and encode. The image library, with the thirty libraries it links, takes most
// of the time a process needs to start (their relocations and constructors), and its mappings
// make each fork of the process slower. So the executable does not link it: this file defines
// each library call that the tool makes, and the first such call opens the library by its
// soname (WorkerMain makes one before its system-call filter goes on). Each call then finds its
// real address once, with dlsym(RTLD_NEXT): a preloaded library that defines the call comes
// first, as it would before a linked library. A worker whose jobs need no more of the library
// than its bitmaps leaves it closed (LeaveImageLibraryClosed): the bitmap calls are then served
// by own_bitmaps.h and any other call aborts. The tests, benchmarks and fuzzers link the library
// and not this file.
#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bitmap/bitmap.h"
#include "bitmap/own_bitmaps.h"
#include "platform/shared_library.h"

namespace {

void OpenLibraryOnce() {
  static const bool opened = [] {
    const std::string reason = imgbatch::platform::OpenSharedLibrary(IMGBATCH_IMAGE_LIBRARY);
    if (!reason.empty()) {
      std::fprintf(stderr, "imgbatch: cannot load the image library: %s\n", reason.c_str());
      std::abort();
    }
    return true;
  }();
  static_cast<void>(opened);
}

template <typename Function>
Function RealCall(const char* name) {
  if (imgbatch::ImageLibraryLeftClosed()) {
    std::fprintf(stderr, "imgbatch: %s needs the image library, which this worker left closed\n",
                 name);
    std::abort();
  }
  OpenLibraryOnce();
  void* address = imgbatch::platform::NextSymbol(name);
  if (address == nullptr) {
    std::fprintf(stderr, "imgbatch: the image library has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Function>(address);
}

}  // namespace

// The body of each call: its real address, found once, called with the same arguments.
#define IMGBATCH_FORWARD(name, ...)                            \
  static const auto real = RealCall<decltype(&::name)>(#name); \
  return real(__VA_ARGS__)

// The body of a call on bitmaps: in a worker that left the library closed, `own` (the bitmaps of
// own_bitmaps.h, which carry no metadata and print no messages).
#define IMGBATCH_OWN_OR_FORWARD(own, name, ...)       \
  if (imgbatch::ImageLibraryLeftClosed()) return own; \
  IMGBATCH_FORWARD(name, __VA_ARGS__)

extern "C" {

FIBITMAP* DLL_CALLCONV FreeImage_Allocate(int width, int height, int bpp, unsigned red_mask,
                                          unsigned green_mask, unsigned blue_mask) {
  IMGBATCH_OWN_OR_FORWARD(imgbatch::own_bitmaps::Allocate(width, height, bpp), FreeImage_Allocate,
                          width, height, bpp, red_mask, green_mask, blue_mask);
}
FIBITMAP* DLL_CALLCONV FreeImage_Clone(FIBITMAP* dib) {
  IMGBATCH_FORWARD(FreeImage_Clone, dib);
}
BOOL DLL_CALLCONV FreeImage_CloneMetadata(FIBITMAP* dst, FIBITMAP* src) {
  IMGBATCH_OWN_OR_FORWARD(imgbatch::own_bitmaps::CloneMetadata(dst, src), FreeImage_CloneMetadata,
                          dst, src);
}
FITAG* DLL_CALLCONV FreeImage_CloneTag(FITAG* tag) {
  IMGBATCH_FORWARD(FreeImage_CloneTag, tag);
}
FIBITMAP* DLL_CALLCONV FreeImage_ColorQuantizeEx(FIBITMAP* dib, FREE_IMAGE_QUANTIZE quantize,
                                                 int PaletteSize, int ReserveSize,
                                                 RGBQUAD* ReservePalette) {
  IMGBATCH_FORWARD(FreeImage_ColorQuantizeEx, dib, quantize, PaletteSize, ReserveSize,
                   ReservePalette);
}
FIBITMAP* DLL_CALLCONV FreeImage_ConvertFromRawBitsEx(BOOL copySource, BYTE* bits,
                                                      FREE_IMAGE_TYPE type, int width, int height,
                                                      int pitch, unsigned bpp, unsigned red_mask,
                                                      unsigned green_mask, unsigned blue_mask,
                                                      BOOL topdown) {
  IMGBATCH_OWN_OR_FORWARD(
      imgbatch::own_bitmaps::OverBits(copySource, bits, type, width, height, pitch, bpp, topdown),
      FreeImage_ConvertFromRawBitsEx, copySource, bits, type, width, height, pitch, bpp, red_mask,
      green_mask, blue_mask, topdown);
}
FIBITMAP* DLL_CALLCONV FreeImage_ConvertTo24Bits(FIBITMAP* dib) {
  IMGBATCH_FORWARD(FreeImage_ConvertTo24Bits, dib);
}
FIBITMAP* DLL_CALLCONV FreeImage_ConvertTo32Bits(FIBITMAP* dib) {
  IMGBATCH_FORWARD(FreeImage_ConvertTo32Bits, dib);
}
FIBITMAP* DLL_CALLCONV FreeImage_ConvertToRGBA16(FIBITMAP* dib) {
  IMGBATCH_FORWARD(FreeImage_ConvertToRGBA16, dib);
}
FIICCPROFILE* DLL_CALLCONV FreeImage_CreateICCProfile(FIBITMAP* dib, void* data, long size) {
  IMGBATCH_OWN_OR_FORWARD(imgbatch::own_bitmaps::CreateIccProfile(dib, data, size),
                          FreeImage_CreateICCProfile, dib, data, size);
}
FITAG* DLL_CALLCONV FreeImage_CreateTag() {
  IMGBATCH_FORWARD(FreeImage_CreateTag);
}
void DLL_CALLCONV FreeImage_DeleteTag(FITAG* tag) {
  IMGBATCH_FORWARD(FreeImage_DeleteTag, tag);
}
void DLL_CALLCONV FreeImage_DestroyICCProfile(FIBITMAP* dib) {
  IMGBATCH_OWN_OR_FORWARD((imgbatch::own_bitmaps::DestroyIccProfile(dib)),
                          FreeImage_DestroyICCProfile, dib);
}
BOOL DLL_CALLCONV FreeImage_FIFSupportsNoPixels(FREE_IMAGE_FORMAT fif) {
  IMGBATCH_FORWARD(FreeImage_FIFSupportsNoPixels, fif);
}
unsigned DLL_CALLCONV FreeImage_GetBPP(FIBITMAP* dib) {
  IMGBATCH_OWN_OR_FORWARD((dib != nullptr ? 32u : 0u), FreeImage_GetBPP, dib);
}
unsigned DLL_CALLCONV FreeImage_GetDotsPerMeterX(FIBITMAP* dib) {
  IMGBATCH_OWN_OR_FORWARD(imgbatch::own_bitmaps::DotsPerMeterX(dib), FreeImage_GetDotsPerMeterX,
                          dib);
}
unsigned DLL_CALLCONV FreeImage_GetDotsPerMeterY(FIBITMAP* dib) {
  IMGBATCH_OWN_OR_FORWARD(imgbatch::own_bitmaps::DotsPerMeterY(dib), FreeImage_GetDotsPerMeterY,
                          dib);
}
FREE_IMAGE_FORMAT DLL_CALLCONV FreeImage_GetFileType(const char* filename, int size) {
  IMGBATCH_FORWARD(FreeImage_GetFileType, filename, size);
}
FREE_IMAGE_FORMAT DLL_CALLCONV FreeImage_GetFileTypeFromHandle(FreeImageIO* io, fi_handle handle,
                                                               int size) {
  IMGBATCH_FORWARD(FreeImage_GetFileTypeFromHandle, io, handle, size);
}
unsigned DLL_CALLCONV FreeImage_GetHeight(FIBITMAP* dib) {
  IMGBATCH_OWN_OR_FORWARD(imgbatch::own_bitmaps::Height(dib), FreeImage_GetHeight, dib);
}
FIICCPROFILE* DLL_CALLCONV FreeImage_GetICCProfile(FIBITMAP* dib) {
  IMGBATCH_OWN_OR_FORWARD(imgbatch::own_bitmaps::IccProfile(dib), FreeImage_GetICCProfile, dib);
}
FREE_IMAGE_TYPE DLL_CALLCONV FreeImage_GetImageType(FIBITMAP* dib) {
  IMGBATCH_OWN_OR_FORWARD((dib != nullptr ? FIT_BITMAP : FIT_UNKNOWN), FreeImage_GetImageType, dib);
}
BOOL DLL_CALLCONV FreeImage_GetMetadata(FREE_IMAGE_MDMODEL model, FIBITMAP* dib, const char* key,
                                        FITAG** tag) {
  IMGBATCH_FORWARD(FreeImage_GetMetadata, model, dib, key, tag);
}
unsigned DLL_CALLCONV FreeImage_GetMetadataCount(FREE_IMAGE_MDMODEL model, FIBITMAP* dib) {
  IMGBATCH_OWN_OR_FORWARD(0u, FreeImage_GetMetadataCount, model, dib);
}
RGBQUAD* DLL_CALLCONV FreeImage_GetPalette(FIBITMAP* dib) {
  IMGBATCH_FORWARD(FreeImage_GetPalette, dib);
}
unsigned DLL_CALLCONV FreeImage_GetPitch(FIBITMAP* dib) {
  IMGBATCH_OWN_OR_FORWARD(imgbatch::own_bitmaps::Pitch(dib), FreeImage_GetPitch, dib);
}
BYTE* DLL_CALLCONV FreeImage_GetScanLine(FIBITMAP* dib, int scanline) {
  IMGBATCH_OWN_OR_FORWARD(imgbatch::own_bitmaps::ScanLine(dib, scanline), FreeImage_GetScanLine,
                          dib, scanline);
}
DWORD DLL_CALLCONV FreeImage_GetTagCount(FITAG* tag) {
  IMGBATCH_FORWARD(FreeImage_GetTagCount, tag);
}
DWORD DLL_CALLCONV FreeImage_GetTagLength(FITAG* tag) {
  IMGBATCH_FORWARD(FreeImage_GetTagLength, tag);
}
FREE_IMAGE_MDTYPE DLL_CALLCONV FreeImage_GetTagType(FITAG* tag) {
  IMGBATCH_FORWARD(FreeImage_GetTagType, tag);
}
const void* DLL_CALLCONV FreeImage_GetTagValue(FITAG* tag) {
  IMGBATCH_FORWARD(FreeImage_GetTagValue, tag);
}
const char* DLL_CALLCONV FreeImage_GetVersion() {
  IMGBATCH_FORWARD(FreeImage_GetVersion);
}
unsigned DLL_CALLCONV FreeImage_GetWidth(FIBITMAP* dib) {
  IMGBATCH_OWN_OR_FORWARD(imgbatch::own_bitmaps::Width(dib), FreeImage_GetWidth, dib);
}
void DLL_CALLCONV FreeImage_Initialise(BOOL load_local_plugins_only) {
  IMGBATCH_FORWARD(FreeImage_Initialise, load_local_plugins_only);
}
FIBITMAP* DLL_CALLCONV FreeImage_Load(FREE_IMAGE_FORMAT fif, const char* filename, int flags) {
  IMGBATCH_FORWARD(FreeImage_Load, fif, filename, flags);
}
FIBITMAP* DLL_CALLCONV FreeImage_LoadFromHandle(FREE_IMAGE_FORMAT fif, FreeImageIO* io,
                                                fi_handle handle, int flags) {
  IMGBATCH_FORWARD(FreeImage_LoadFromHandle, fif, io, handle, flags);
}
BOOL DLL_CALLCONV FreeImage_SaveToHandle(FREE_IMAGE_FORMAT fif, FIBITMAP* dib, FreeImageIO* io,
                                         fi_handle handle, int flags) {
  IMGBATCH_FORWARD(FreeImage_SaveToHandle, fif, dib, io, handle, flags);
}
void DLL_CALLCONV FreeImage_SetDotsPerMeterX(FIBITMAP* dib, unsigned res) {
  IMGBATCH_OWN_OR_FORWARD((imgbatch::own_bitmaps::SetDotsPerMeterX(dib, res)),
                          FreeImage_SetDotsPerMeterX, dib, res);
}
void DLL_CALLCONV FreeImage_SetDotsPerMeterY(FIBITMAP* dib, unsigned res) {
  IMGBATCH_OWN_OR_FORWARD((imgbatch::own_bitmaps::SetDotsPerMeterY(dib, res)),
                          FreeImage_SetDotsPerMeterY, dib, res);
}
BOOL DLL_CALLCONV FreeImage_SetMetadata(FREE_IMAGE_MDMODEL model, FIBITMAP* dib, const char* key,
                                        FITAG* tag) {
  IMGBATCH_FORWARD(FreeImage_SetMetadata, model, dib, key, tag);
}
void DLL_CALLCONV FreeImage_SetOutputMessage(FreeImage_OutputMessageFunction omf) {
  IMGBATCH_OWN_OR_FORWARD(static_cast<void>(omf), FreeImage_SetOutputMessage, omf);
}
BOOL DLL_CALLCONV FreeImage_SetTagCount(FITAG* tag, DWORD count) {
  IMGBATCH_FORWARD(FreeImage_SetTagCount, tag, count);
}
BOOL DLL_CALLCONV FreeImage_SetTagKey(FITAG* tag, const char* key) {
  IMGBATCH_FORWARD(FreeImage_SetTagKey, tag, key);
}
BOOL DLL_CALLCONV FreeImage_SetTagLength(FITAG* tag, DWORD length) {
  IMGBATCH_FORWARD(FreeImage_SetTagLength, tag, length);
}
BOOL DLL_CALLCONV FreeImage_SetTagType(FITAG* tag, FREE_IMAGE_MDTYPE type) {
  IMGBATCH_FORWARD(FreeImage_SetTagType, tag, type);
}
BOOL DLL_CALLCONV FreeImage_SetTagValue(FITAG* tag, const void* value) {
  IMGBATCH_FORWARD(FreeImage_SetTagValue, tag, value);
}
void DLL_CALLCONV FreeImage_SetTransparent(FIBITMAP* dib, BOOL enabled) {
  IMGBATCH_OWN_OR_FORWARD((imgbatch::own_bitmaps::SetTransparent(dib, enabled)),
                          FreeImage_SetTransparent, dib, enabled);
}
void DLL_CALLCONV FreeImage_SetTransparentIndex(FIBITMAP* dib, int index) {
  IMGBATCH_FORWARD(FreeImage_SetTransparentIndex, dib, index);
}
void DLL_CALLCONV FreeImage_Unload(FIBITMAP* dib) {
  IMGBATCH_OWN_OR_FORWARD((imgbatch::own_bitmaps::Unload(dib)), FreeImage_Unload, dib);
}

}  // extern "C"
