// sched_getaffinity, isatty and the terminal's window size.
#include "platform/system_info.h"

#include <sched.h>
#include <sys/ioctl.h>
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
