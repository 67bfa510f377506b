// Exclusive creation, temporary names and the commit of an output: rename, or a write in place.
#include "platform/temporary_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "platform/descriptors.h"
#include "platform/paths.h"

namespace imgbatch::platform {

namespace {

// The folder of a path, open (O_PATH: no right to read the folder is needed), and the name in it.
class FolderEntry {
 public:
  explicit FolderEntry(const std::string& path)
      : fd_(::open(FolderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        error_(fd_ < 0 ? errno : 0),
        name_(NameOf(path)) {}
  ~FolderEntry() { CloseQuietly(fd_); }
  FolderEntry(const FolderEntry&) = delete;
  FolderEntry& operator=(const FolderEntry&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }
  const char* name() const { return name_.c_str(); }

  // The folder's entry flushed to the disk (after a rename or a create in it).
  bool Sync() const {
    int folder = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    const bool synced = ::fsync(folder) == 0;
    CloseQuietly(folder);
    return synced;
  }

 private:
  int fd_;
  int error_;
  std::string name_;
};

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// Copies every byte of `from` (from its start) to `to`; false with errno set on an error. A
// signal ends the copy (EINTR): a FIFO whose reader stopped reading must not hold an interrupted
// run.
bool CopyBytes(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) < 0) return false;
  std::vector<std::uint8_t> buffer(256 * 1024);
  while (true) {
    const std::ptrdiff_t got = ReadUpTo(from, buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) return true;
    for (std::size_t done = 0; done < static_cast<std::size_t>(got);) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got) - done);
      if (put < 0) return false;
      done += static_cast<std::size_t>(put);
    }
  }
}

// Gives the temporary file the replaced file's owner, group and mode, as far as this process may
// (the owner only as root; the group where the owner belongs to it). The mode comes last: a
// change of owner clears the set-id bits.
void TakeOwnerAndMode(const FolderEntry& entry, const struct stat& replaced) {
  if (::fchownat(entry.fd(), entry.name(), replaced.st_uid, replaced.st_gid, 0) != 0) {
    [[maybe_unused]] const int ignored =
        ::fchownat(entry.fd(), entry.name(), static_cast<uid_t>(-1), replaced.st_gid, 0);
  }
  // The file is this process's own: only a file system without modes refuses, and then the
  // default mode stands.
  [[maybe_unused]] const int modeResult =
      ::fchmodat(entry.fd(), entry.name(), replaced.st_mode & 07777, 0);
}

}  // namespace

RuntimeError FileWriteError(int err, const std::string& path) {
  const std::string detail = "'" + path + "': " + std::strerror(err);
  if (err == ENOENT || err == ENOTDIR) return RuntimeError(ErrorNumber::kPathNotFound, detail);
  return RuntimeError(ErrorNumber::kPathFileAccess, detail);
}

RuntimeError FileWriteError(const std::string& reason, const std::string& path) {
  return RuntimeError(ErrorNumber::kPathFileAccess, "'" + path + "': " + reason);
}

bool HoldsNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

OutputTarget ResolveOutput(const std::string& target) {
  OutputTarget resolved;
  resolved.path = target;
  if (HoldsNul(target)) {
    resolved.kind = OutputTarget::Kind::kRefused;
    resolved.reason = kNulReason;
    return resolved;
  }
  // The kernel follows the links first: that also sees through the links of /proc
  // (/dev/stdout -> /proc/self/fd/1 -> "pipe:[...]"), whose text names no path.
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
      resolved.kind = OutputTarget::Kind::kStream;
      return resolved;
    }
    if (S_ISSOCK(info.st_mode) || S_ISBLK(info.st_mode)) {
      resolved.kind = OutputTarget::Kind::kRefused;
      resolved.reason = S_ISSOCK(info.st_mode) ? "it is a socket" : "it is a block device";
      return resolved;
    }
  }
  // A plain file, a folder or nothing: the links are followed by hand, so that a dangling one
  // gives the path to create.
  constexpr int kMostLinks = 40;  // the kernel's own limit
  std::string path = target;
  for (int link = 0; link < kMostLinks; ++link) {
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      resolved.path = path;
      return resolved;
    }
    std::string text(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
    if (length < 0 || static_cast<std::size_t>(length) >= text.size()) break;
    text.resize(static_cast<std::size_t>(length));
    path = text.front() == '/' ? text : std::string(FolderPrefixOf(path)) + text;
  }
  return resolved;  // a loop of links: the rename meets what the system says
}

std::optional<std::string> OutputRefusal(const std::string& target) {
  const OutputTarget resolved = ResolveOutput(target);
  if (resolved.kind == OutputTarget::Kind::kRefused) return resolved.reason;
  struct stat info {};
  if (resolved.kind == OutputTarget::Kind::kFile && ::stat(resolved.path.c_str(), &info) == 0 &&
      S_ISREG(info.st_mode) &&
      ::faccessat(AT_FDCWD, resolved.path.c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EROFS)) {
    return std::string(std::strerror(errno));
  }
  return std::nullopt;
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

std::string TemporaryFile::NameFor(const std::string& target, std::string_view tag) {
  const OutputTarget resolved = ResolveOutput(target);
  if (resolved.kind == OutputTarget::Kind::kStream) {
    return NameBeside(TemporaryFolder() + "/" + std::string(tag), tag);
  }
  return NameBeside(resolved.path, tag);
}

TemporaryFile::TemporaryFile(std::string path, std::string target, int fd)
    : path_(std::move(path)), target_(std::move(target)), fd_(fd) {}

std::optional<TemporaryFile> TemporaryFile::TryCreate(std::string path, std::string target,
                                                      int& err) {
  if (HoldsNul(path)) {
    err = EINVAL;
    return std::nullopt;
  }
  const FolderEntry entry(path);
  if (entry.fd() < 0) {
    err = entry.error();
    return std::nullopt;
  }
  const int fd = ::openat(entry.fd(), entry.name(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
    std::optional<TemporaryFile> file = TryCreate(NameFor(target), target, err);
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
  if (!done_ && !path_.empty() && !HoldsNul(path_)) {
    const FolderEntry entry(path_);
    if (entry.fd() >= 0) ::unlinkat(entry.fd(), entry.name(), 0);
  }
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

OwnedDescriptor TemporaryFile::Commit(bool sync) {
  if (const int err = Finish(); err != 0) throw FileWriteError(err, target_);
  const OutputTarget resolved = ResolveOutput(target_);
  if (resolved.kind == OutputTarget::Kind::kRefused) throw FileWriteError(resolved.reason, target_);
  const FolderEntry temporary(path_);
  if (temporary.fd() < 0) throw FileWriteError(temporary.error(), target_);

  struct stat replaced {};
  const bool exists = resolved.kind == OutputTarget::Kind::kFile &&
                      ::stat(resolved.path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  if (resolved.kind == OutputTarget::Kind::kStream || (exists && replaced.st_nlink > 1)) {
    // Written into: a device or a FIFO takes the bytes as they come; a file with other links
    // keeps its inode, so that every link sees the new bytes.
    if (exists && ::faccessat(AT_FDCWD, resolved.path.c_str(), W_OK, AT_EACCESS) != 0) {
      throw FileWriteError(errno, target_);
    }
    int from = ::openat(temporary.fd(), temporary.name(), O_RDONLY | O_CLOEXEC);
    if (from < 0) throw FileWriteError(errno, target_);
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (exists ? O_TRUNC : 0);
    int to = ::open(resolved.path.c_str(), flags);
    bool copied = to >= 0 && CopyBytes(from, to);
    if (copied && sync && exists) copied = ::fsync(to) == 0;  // a device or a FIFO has no disk
    const int err = errno;
    CloseQuietly(from);
    if (to >= 0 && ::close(to) != 0 && copied) throw FileWriteError(errno, target_);
    if (!copied) throw FileWriteError(err, target_);
    return {};  // the destructor removes the temporary file
  }

  if (exists) {
    if (::faccessat(AT_FDCWD, resolved.path.c_str(), W_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EROFS)) {
      throw FileWriteError(errno, target_);
    }
    TakeOwnerAndMode(temporary, replaced);
  }
  if (sync) {
    int file = ::openat(temporary.fd(), temporary.name(), O_RDONLY | O_CLOEXEC);
    const bool synced = file >= 0 && ::fsync(file) == 0;
    const int err = errno;
    CloseQuietly(file);
    if (!synced) throw FileWriteError(err, target_);
  }
  const FolderEntry destination(resolved.path);
  if (destination.fd() < 0) throw FileWriteError(destination.error(), target_);
  // Held across the rename, the replaced file outlives its name (a file that cannot be held is
  // simply freed by the rename).
  OwnedDescriptor replacedFile(
      exists ? ::openat(destination.fd(), destination.name(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
             : -1);
  if (::renameat(temporary.fd(), temporary.name(), destination.fd(), destination.name()) != 0) {
    throw FileWriteError(errno, target_);  // the destructor removes the file
  }
  done_ = true;
  if (sync && !destination.Sync()) throw FileWriteError(errno, target_);
  return replacedFile;
}

}  // namespace imgbatch::platform
