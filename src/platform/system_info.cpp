// sched_getaffinity, the limit on open files, isatty and the terminal's window size.
#include "platform/system_info.h"

#include <dirent.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace imgbatch::platform {

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

long DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr rlim_t kMost = 1 << 20;  // the kernel's own ceiling (fs.nr_open) by default
  return static_cast<long>(
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kMost ? kMost : limit.rlim_cur);
}

long DescriptorsLeft() {
  const long limit = DescriptorLimit();
  long open = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(folder);
    --open;  // the folder's own descriptor
  }
  return limit > open ? limit - open : 0;
}

bool IsTerminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

int TerminalWidth(std::FILE* stream) {
  constexpr int kNarrowest = 10;  // narrower than this, a progress line is of no use anyway
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > kNarrowest) {
    return size.ws_col;
  }
  return 80;
}

}  // namespace imgbatch::platform
