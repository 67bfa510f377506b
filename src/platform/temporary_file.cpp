// Exclusive creation, temporary names and the rename that commits an output.
#include "platform/temporary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "platform/descriptors.h"
#include "platform/paths.h"

namespace imgbatch::platform {

RuntimeError FileWriteError(int err, const std::string& path) {
  const std::string detail = "'" + path + "': " + std::strerror(err);
  if (err == ENOENT || err == ENOTDIR) return RuntimeError(ErrorNumber::kPathNotFound, detail);
  return RuntimeError(ErrorNumber::kPathFileAccess, detail);
}

std::string TemporaryFile::NameBeside(std::string_view target, std::string_view tag) {
  // The process id and a counter keep the names of one run apart; the random part keeps a run
  // clear of what an earlier, killed run with the same process id may have left behind.
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string_view folder = FolderPrefixOf(target);
  char unique[17];
  std::snprintf(unique, sizeof unique, "%016llx", static_cast<unsigned long long>(random()));
  return std::string(folder) + "." + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + unique + ".tmp";
}

TemporaryFile::TemporaryFile(std::string path, std::string target, int fd)
    : path_(std::move(path)), target_(std::move(target)), fd_(fd) {}

std::optional<TemporaryFile> TemporaryFile::TryCreate(std::string path, std::string target,
                                                      int& err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  return TemporaryFile(std::move(path), std::move(target), fd);
}

TemporaryFile TemporaryFile::Create(std::string path, std::string target) {
  int err = 0;
  std::optional<TemporaryFile> file = TryCreate(std::move(path), target, err);
  if (!file) throw FileWriteError(err, target);
  return std::move(*file);
}

TemporaryFile TemporaryFile::Adopt(std::string path, std::string target) {
  return TemporaryFile(std::move(path), std::move(target), -1);
}

TemporaryFile TemporaryFile::Opened(std::string path, std::string target, int fd) {
  TemporaryFile file(std::move(path), std::move(target), fd);
  file.done_ = true;
  return file;
}

TemporaryFile TemporaryFile::Beside(std::string target) {
  constexpr int kAttempts = 16;  // a name that is taken is picked anew, as mkstemp does
  for (int attempt = 1;; ++attempt) {
    int err = 0;
    std::optional<TemporaryFile> file = TryCreate(NameBeside(target), target, err);
    if (file) return std::move(*file);
    if (err != EEXIST || attempt == kAttempts) throw FileWriteError(err, target);
  }
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      fd_(std::exchange(other.fd_, -1)),
      stream_(std::exchange(other.stream_, nullptr)),
      done_(std::exchange(other.done_, true)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    fd_ = std::exchange(other.fd_, -1);
    stream_ = std::exchange(other.stream_, nullptr);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  Discard();
}

void TemporaryFile::Discard() noexcept {
  Finish();
  if (!done_ && !path_.empty()) ::unlink(path_.c_str());
  done_ = true;
}

void TemporaryFile::Write(std::span<const std::uint8_t> bytes) {
  if (stream_ != nullptr) std::fflush(stream_);
  if (fd_ < 0 || !WriteAll(fd_, bytes)) throw FileWriteError(fd_ < 0 ? EBADF : errno, target_);
}

std::FILE* TemporaryFile::Stream() {
  if (stream_ == nullptr && fd_ >= 0) {
    stream_ = ::fdopen(fd_, "wb");
    if (stream_ == nullptr) return nullptr;
  }
  errno = 0;  // Finish reports the errno of a failed write through the stream
  return stream_;
}

int TemporaryFile::Finish() {
  int err = 0;
  if (stream_ != nullptr) {
    const bool writeFailed = std::ferror(stream_) != 0;
    if (writeFailed) err = errno != 0 ? errno : EIO;
    if (std::fclose(stream_) != 0 && err == 0) err = errno;
    stream_ = nullptr;
    fd_ = -1;  // closed with the stream
  } else if (fd_ >= 0) {
    if (::close(fd_) != 0) err = errno;
    fd_ = -1;
  }
  return err;
}

void TemporaryFile::Keep() {
  Finish();
  done_ = true;
}

void TemporaryFile::Commit() {
  if (const int err = Finish(); err != 0) throw FileWriteError(err, target_);
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    throw FileWriteError(err, target_);  // the destructor removes the file
  }
  done_ = true;
}

}  // namespace imgbatch::platform
