// A stand-in for a fault inside the image library, for the crash isolation tests only.
//
// Preloaded into the tool (LD_PRELOAD=libimgbatch_crash_wrapper.so), it interposes three library
// calls and passes every other call through to the real library:
//   FreeImage_Load         an input path containing "crash-me" dies of SIGSEGV, one containing
//                          "abort-me" calls abort(), before anything is decoded;
//   FreeImage_LoadFromHandle  the worker's load, which knows no path: a picture (or a header)
//                          kCrashOnLoadWidth pixels wide dies of SIGSEGV, one kAbortOnLoadWidth
//                          wide calls abort(), one kKillOnLoadWidth wide gets SIGKILL (as from
//                          the OOM killer), as soon as the library has read its header;
//   FreeImage_SaveToHandle a picture exactly kCrashOnSaveWidth pixels wide is encoded into the
//                          output as usual (so a part of it reaches the file), then dies of
//                          SIGSEGV; one kHoldOnSaveWidth wide is saved after kHoldSeconds of
//                          waiting (read off the clock, which needs no system call: a job that
//                          runs long inside the worker's filter).
#include <FreeImage.h>
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Unusual widths that no other test picture has.
constexpr unsigned kCrashOnSaveWidth = 77;
constexpr unsigned kCrashOnLoadWidth = 71;
constexpr unsigned kAbortOnLoadWidth = 73;
constexpr unsigned kKillOnLoadWidth = 79;
constexpr unsigned kHoldOnSaveWidth = 83;
constexpr double kHoldSeconds = 3;

double Seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

template <typename Function>
Function Real(const char* name) {
  void* symbol = ::dlsym(RTLD_NEXT, name);
  if (!symbol) std::abort();
  return reinterpret_cast<Function>(symbol);
}

}  // namespace

extern "C" {

FIBITMAP* DLL_CALLCONV FreeImage_Load(FREE_IMAGE_FORMAT format, const char* path, int flags) {
  using LoadFunction = FIBITMAP*(DLL_CALLCONV*)(FREE_IMAGE_FORMAT, const char*, int);
  static const auto real = Real<LoadFunction>("FreeImage_Load");
  if (path && std::strstr(path, "crash-me")) ::raise(SIGSEGV);
  if (path && std::strstr(path, "abort-me")) std::abort();
  return real(format, path, flags);
}

FIBITMAP* DLL_CALLCONV FreeImage_LoadFromHandle(FREE_IMAGE_FORMAT format, FreeImageIO* io,
                                                fi_handle handle, int flags) {
  using LoadFunction = FIBITMAP*(DLL_CALLCONV*)(FREE_IMAGE_FORMAT, FreeImageIO*, fi_handle, int);
  static const auto real = Real<LoadFunction>("FreeImage_LoadFromHandle");
  FIBITMAP* bitmap = real(format, io, handle, flags);
  if (bitmap && FreeImage_GetWidth(bitmap) == kCrashOnLoadWidth) ::raise(SIGSEGV);
  if (bitmap && FreeImage_GetWidth(bitmap) == kAbortOnLoadWidth) std::abort();
  if (bitmap && FreeImage_GetWidth(bitmap) == kKillOnLoadWidth) ::raise(SIGKILL);
  return bitmap;
}

BOOL DLL_CALLCONV FreeImage_SaveToHandle(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap,
                                         FreeImageIO* io, fi_handle handle, int flags) {
  using SaveFunction =
      BOOL(DLL_CALLCONV*)(FREE_IMAGE_FORMAT, FIBITMAP*, FreeImageIO*, fi_handle, int);
  static const auto real = Real<SaveFunction>("FreeImage_SaveToHandle");
  if (bitmap && FreeImage_GetWidth(bitmap) == kHoldOnSaveWidth) {
    const double until = Seconds() + kHoldSeconds;
    while (Seconds() < until) {
    }
  }
  const BOOL saved = real(format, bitmap, io, handle, flags);
  if (bitmap && FreeImage_GetWidth(bitmap) == kCrashOnSaveWidth) {
    // The tool writes through a FILE: push what the encoder wrote to the file, then die.
    std::fflush(nullptr);
    ::raise(SIGSEGV);
  }
  return saved;
}

}  // extern "C"
