// Exclusive creation, temporary names and the rename that commits an output.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace imgbatch::platform {

RuntimeError FileWriteError(int err, const std::string& path) {
  const std::string detail = "'" + path + "': " + std::strerror(err);
  if (err == ENOENT || err == ENOTDIR) return RuntimeError(ErrorNumber::kPathNotFound, detail);
  return RuntimeError(ErrorNumber::kPathFileAccess, detail);
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string TemporaryPathBeside(const std::string& target, std::string_view tag) {
  // The process id and a counter keep the names of one run apart; the random part keeps a run
  // clear of what an earlier, killed run with the same process id may have left behind.
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const auto slash = target.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  char unique[17];
  std::snprintf(unique, sizeof unique, "%016llx", static_cast<unsigned long long>(random()));
  return folder + "." + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + unique + ".tmp";
}

void WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes,
                  const std::string& reported) {
  const std::string& name = reported.empty() ? path : reported;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    RuntimeError error = FileWriteError(err, name);
    errno = err;  // ReplaceFileAtomically tells a taken name from other failures by it
    throw error;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw FileWriteError(err, name);
    }
    done += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw FileWriteError(err, name);
  }
}

void CommitFile(const std::string& temporary, const std::string& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    throw FileWriteError(err, target);
  }
}

void ReplaceFileAtomically(const std::string& target, std::span<const std::uint8_t> bytes) {
  constexpr int kAttempts = 16;  // a name that is taken is picked anew, as mkstemp does
  for (int attempt = 1;; ++attempt) {
    const std::string temporary = TemporaryPathBeside(target);
    try {
      WriteNewFile(temporary, bytes, target);
    } catch (const RuntimeError&) {
      if (errno == EEXIST && attempt < kAttempts) continue;
      throw;
    }
    CommitFile(temporary, target);
    return;
  }
}

}  // namespace imgbatch::platform
