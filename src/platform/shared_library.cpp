// dlopen and dlsym.
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace imgbatch::platform {

std::string OpenSharedLibrary(const std::string& fileName) {
  if (::dlopen(fileName.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr) return {};
  const char* reason = ::dlerror();
  return reason != nullptr ? reason : "cannot open " + fileName;
}

void* NextSymbol(const char* name) {
  return ::dlsym(RTLD_NEXT, name);
}

}  // namespace imgbatch::platform
