// Making the folders that outputs go into.
#pragma once

#include <string>

namespace imgbatch::platform {

// Makes `folder` and every missing folder above it, as `mkdir -p` does (mode 0777 less the
// umask). 0 when the folder exists afterwards, else the system's error number (ENOTDIR when a
// part of the path is a file).
int MakeFolders(const std::string& folder);

}  // namespace imgbatch::platform
