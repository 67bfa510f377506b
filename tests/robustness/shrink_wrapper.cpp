// A stand-in for a file that changes while the tool reads it, for the input tests only.
//
// Preloaded into the tool (LD_PRELOAD=libimgbatch_shrink_wrapper.so), it interposes open() and
// open64(): opening a path that contains "shrinks-" first cuts the file to half its size, then
// opens it as usual. A reader that took the file's size before opening it sees the size of the
// whole file and the bytes of half of it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFunction = int (*)(const char*, int, ...);

OpenFunction Real(const char* name) {
  void* symbol = ::dlsym(RTLD_NEXT, name);
  if (!symbol) std::abort();
  return reinterpret_cast<OpenFunction>(symbol);
}

void ShrinkMarked(const char* path) {
  struct stat info {};
  if (path != nullptr && std::strstr(path, "shrinks-") != nullptr && ::stat(path, &info) == 0) {
    [[maybe_unused]] const int ignored = ::truncate(path, info.st_size / 2);
  }
}

int Open(OpenFunction real, const char* path, int flags, va_list more) {
  ShrinkMarked(path);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(more, mode_t) : 0;
  return real(path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const OpenFunction real = Real("open");
  va_list more;
  va_start(more, flags);
  const int fd = Open(real, path, flags, more);
  va_end(more);
  return fd;
}

int open64(const char* path, int flags, ...) {
  static const OpenFunction real = Real("open64");
  va_list more;
  va_start(more, flags);
  const int fd = Open(real, path, flags, more);
  va_end(more);
  return fd;
}

}  // extern "C"
