// access(2) with the answer as an errno, and stat(2) for sizes.
#include "platform/file_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace imgbatch::platform {

int ReadAccessError(const std::string& path) {
  return ::access(path.c_str(), R_OK) == 0 ? 0 : errno;
}

int CreateAccessError(const std::string& folder) {
  return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

std::optional<std::uint64_t> RegularFileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

PathStatus StatusOf(const std::string& path) {
  PathStatus status;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return status;
  status.exists = true;
  if (S_ISLNK(info.st_mode)) {
    status.symbolicLink = true;
    if (::stat(path.c_str(), &info) != 0) return status;
  }
  if (S_ISREG(info.st_mode) && info.st_size >= 0) {
    status.regularSize = static_cast<std::uint64_t>(info.st_size);
  }
  return status;
}

int DescriptorReadError(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? EISDIR : 0;
}

}  // namespace imgbatch::platform
