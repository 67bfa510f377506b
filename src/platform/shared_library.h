// Shared libraries opened while the process runs, and the addresses of their calls.
#pragma once

#include <string>

namespace imgbatch::platform {

// Opens the shared library of that file name (a soname, found as the loader finds a linked
// library) with its symbols visible to later lookups. Empty when it opened, else the loader's
// reason. Opening it again is cheap.
std::string OpenSharedLibrary(const std::string& fileName);

// The address of the named symbol in the first object after this executable in the process's
// lookup order (a preloaded library, then the linked ones, then those opened since), or null.
void* NextSymbol(const char* name);

}  // namespace imgbatch::platform
