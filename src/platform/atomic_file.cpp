// Exclusive creation, temporary names and the rename that commits an output.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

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
  static std::atomic<unsigned long> counter{0};
  const auto slash = target.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  return folder + "." + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + ".tmp";
}

void WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes,
                  const std::string& reported) {
  const std::string& name = reported.empty() ? path : reported;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw FileWriteError(errno, name);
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
  const std::string temporary = TemporaryPathBeside(target);
  WriteNewFile(temporary, bytes, target);
  CommitFile(temporary, target);
}

}  // namespace imgbatch::platform
