// sysconf, the control group's files, /proc/PID/statm and prlimit.
#include "platform/memory_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

#include "platform/sanitizer.h"

namespace imgbatch::platform {

namespace {

// A number of bytes in the first word of a file ("max" and anything else that is not a number:
// nothing).
std::optional<std::uint64_t> NumberInFile(const std::string& path) {
  std::ifstream file(path);
  std::string word;
  if (!(file >> word) || word.empty() ||
      word.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  try {
    return std::stoull(word);
  } catch (...) {
    return std::nullopt;
  }
}

// v1 says "no limit" with a number near 2^63.
std::optional<std::uint64_t> RealLimit(std::optional<std::uint64_t> limit) {
  if (limit && *limit < (std::uint64_t{1} << 62)) return limit;
  return std::nullopt;
}

// The limit of this process's control group, or of the nearest group above it that has one. v2
// names the group on the line "0::/PATH" of /proc/self/cgroup, v1 on "N:memory:/PATH"; in a
// container the group's own folder is often the mount point itself.
std::optional<std::uint64_t> ControlGroupLimit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    std::string root, file;
    std::string group;
    if (line.rfind("0::", 0) == 0) {
      root = "/sys/fs/cgroup";
      file = "/memory.max";
      group = line.substr(3);
    } else if (const auto at = line.find(":memory:"); at != std::string::npos) {
      root = "/sys/fs/cgroup/memory";
      file = "/memory.limit_in_bytes";
      group = line.substr(at + 8);
    } else {
      continue;
    }
    for (std::string path = group;; path = path.substr(0, path.rfind('/'))) {
      if (auto limit = RealLimit(NumberInFile(root + (path == "/" ? "" : path) + file))) {
        return limit;
      }
      if (path.empty() || path == "/") break;
    }
    if (auto limit = RealLimit(NumberInFile(root + file))) return limit;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t UsableMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  std::uint64_t physical = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                           static_cast<std::uint64_t>(pageSize)
                                                     : std::uint64_t{1} << 30;
  if (const auto group = ControlGroupLimit()) physical = std::min(physical, *group);
  return physical;
}

bool AddressSpaceLimitsWork() {
  return !kUnderSanitizer;
}

std::optional<std::uint64_t> AddressSpaceInUse(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t pages = 0;
  if (!(statm >> pages)) return std::nullopt;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return pages * static_cast<std::uint64_t>(pageSize > 0 ? pageSize : 4096);
}

std::optional<std::uint64_t> AddressSpaceLimit(pid_t pid) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_AS, nullptr, &limit) != 0) return std::nullopt;
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

bool SetAddressSpaceLimit(pid_t pid, std::uint64_t bytes) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_AS, nullptr, &limit) != 0) return false;
  const rlim_t wanted = bytes == std::numeric_limits<std::uint64_t>::max()
                            ? RLIM_INFINITY
                            : static_cast<rlim_t>(bytes);
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  return ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
}

}  // namespace imgbatch::platform
