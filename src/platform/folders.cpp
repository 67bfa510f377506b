// Folder creation over POSIX mkdir, one component after another.
#include "platform/folders.h"

#include <sys/stat.h>

#include <cerrno>

namespace imgbatch::platform {

namespace {

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int MakeFolders(const std::string& folder) {
  if (folder.empty() || IsFolder(folder)) return 0;
  // Each prefix that ends before a slash, then the whole path.
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string part = folder.substr(0, end);
    if (!part.empty() && !IsFolder(part)) {
      if (::mkdir(part.c_str(), 0777) != 0 && !(errno == EEXIST && IsFolder(part))) {
        return errno == EEXIST ? ENOTDIR : errno;
      }
    }
    if (end == std::string::npos) break;
  }
  return 0;
}

}  // namespace imgbatch::platform
