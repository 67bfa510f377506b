// A memory file behind standard output and standard error.
#include "platform/captured_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "platform/descriptors.h"

namespace imgbatch::platform {

CapturedOutput::CapturedOutput() {
  fd_ = ::memfd_create("imgbatch-messages", MFD_CLOEXEC);
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    CloseQuietly(devNull);
  }
  if (fd_ >= 0) {
    ::dup2(fd_, STDOUT_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
}

CapturedOutput::~CapturedOutput() {
  CloseQuietly(fd_);
}

std::vector<std::string> CapturedOutput::TakeLines() {
  std::vector<std::string> lines;
  if (fd_ < 0) return lines;
  std::fflush(stdout);
  std::fflush(stderr);
  const off_t size = ::lseek(fd_, 0, SEEK_END);
  if (size <= 0) return lines;
  std::string text(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::pread(fd_, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  if (::ftruncate(fd_, 0) != 0) return lines;
  ::lseek(fd_, 0, SEEK_SET);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace imgbatch::platform
