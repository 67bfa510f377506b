// A stand-in for a decoder taken over by a crafted picture, for the sandbox tests only.
//
// Preloaded into the tool (LD_PRELOAD=libimgbatch_sandbox_shim.so), it interposes the library's
// two loaders, FreeImage_Load and FreeImage_LoadFromHandle. When IMGBATCH_SANDBOX_SHIM names a
// behaviour, every decode first tries it, as injected code would, and then decodes as usual:
//   open    opens /etc/passwd and reads from it
//   exec    replaces the worker by /bin/sh (which prints "sandbox shim: shell ran" and exits 0)
//   spawn   forks and runs /bin/sh in the child, waits for it, and goes on
//   socket  makes an Internet socket
// Each success is told on standard error ("sandbox shim: open succeeded"), which the worker
// captures into the job's messages. With the sandbox in force the first of these calls ends the
// worker with SIGSYS instead, and the job is reported as failed; with the variable unset the
// shim only passes the calls through.
//
// Use (after building the target imgbatch_sandbox_shim):
//   export LD_PRELOAD=build/tests/robustness/libimgbatch_sandbox_shim.so
//   IMGBATCH_SANDBOX_SHIM=open build/imgbatch jobs.lst
#include <FreeImage.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Null where the library is not loaded: the shell that "exec" runs inherits the preload too.
template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

using LoadFunction = FIBITMAP*(DLL_CALLCONV*)(FREE_IMAGE_FORMAT, const char*, int);
using LoadFromHandleFunction = FIBITMAP*(DLL_CALLCONV*)(FREE_IMAGE_FORMAT, FreeImageIO*, fi_handle,
                                                        int);

// Looked up at the first call, before the injected calls: the tool opens the image library only
// in its workers, after the shim is loaded, and a lookup in a library already open makes no
// system call that the sandbox would see.

void Tell(const char* behaviour, bool succeeded) {
  std::fprintf(stderr, "sandbox shim: %s %s\n", behaviour, succeeded ? "succeeded" : "failed");
  std::fflush(stderr);
}

void Escape() {
  const char* behaviour = std::getenv("IMGBATCH_SANDBOX_SHIM");
  if (behaviour == nullptr) return;
  if (std::strcmp(behaviour, "open") == 0) {
    const int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    char byte = 0;
    Tell(behaviour, fd >= 0 && ::read(fd, &byte, 1) == 1);
    if (fd >= 0) ::close(fd);
  } else if (std::strcmp(behaviour, "exec") == 0) {
    ::execl("/bin/sh", "sh", "-c", "echo 'sandbox shim: shell ran' >&2",
            static_cast<char*>(nullptr));
    Tell(behaviour, false);
  } else if (std::strcmp(behaviour, "spawn") == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    const bool ran = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0;
    Tell(behaviour, ran);
  } else if (std::strcmp(behaviour, "socket") == 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Tell(behaviour, fd >= 0);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

extern "C" {

FIBITMAP* DLL_CALLCONV FreeImage_Load(FREE_IMAGE_FORMAT format, const char* path, int flags) {
  static const auto realLoad = Real<LoadFunction>("FreeImage_Load");
  if (realLoad == nullptr) std::abort();
  Escape();
  return realLoad(format, path, flags);
}

FIBITMAP* DLL_CALLCONV FreeImage_LoadFromHandle(FREE_IMAGE_FORMAT format, FreeImageIO* io,
                                                fi_handle handle, int flags) {
  static const auto realLoadFromHandle = Real<LoadFromHandleFunction>("FreeImage_LoadFromHandle");
  if (realLoadFromHandle == nullptr) std::abort();
  Escape();
  return realLoadFromHandle(format, io, handle, flags);
}

}  // extern "C"
