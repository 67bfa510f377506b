// What this process may do with a path, asked before the work that needs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace imgbatch::platform {

// 0 when this process may read the file at `path`, else the errno that says why not.
int ReadAccessError(const std::string& path);

// The standard input's descriptor (0).
inline constexpr int kStandardInput = 0;
// 0 when the open descriptor `fd` can be read as a stream of lines, else the errno that says why
// not (EBADF for a closed one, EISDIR for a folder).
int DescriptorReadError(int fd);
// 0 when this process may create files in the folder `folder`, else the errno.
int CreateAccessError(const std::string& folder);
// The size of the regular file at `path` (symbolic links followed), or nothing when there is
// none.
std::optional<std::uint64_t> RegularFileSize(const std::string& path);
// What one lstat(2) (and a stat(2) for a symbolic link) tells of a path.
struct PathStatus {
  bool exists = false;
  bool symbolicLink = false;
  std::optional<std::uint64_t> regularSize;  // the size when it is (or links to) a regular file
};
PathStatus StatusOf(const std::string& path);

}  // namespace imgbatch::platform
