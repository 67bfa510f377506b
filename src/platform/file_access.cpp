// access(2) with the answer as an errno.
#include "platform/file_access.h"

#include <unistd.h>

#include <cerrno>

namespace imgbatch::platform {

int ReadAccessError(const std::string& path) {
  return ::access(path.c_str(), R_OK) == 0 ? 0 : errno;
}

int CreateAccessError(const std::string& folder) {
  return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

}  // namespace imgbatch::platform
