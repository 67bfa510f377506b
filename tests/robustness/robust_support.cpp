// The tool under limits, its messages per line, and pictures made to order.
#include "robust_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

#include "codecs/b15/b15.h"
#include "codecs/tgf/tgf.h"

extern char** environ;

namespace imgbatch::testing {

namespace fs = std::filesystem;

namespace {

// Our environment with `extra` added; an entry of the same name is replaced.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& added : extra) replaced = replaced || nameOf(added) == nameOf(text);
    if (!replaced) entries.push_back(text);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The child could not become the tool: says why on its standard error, exits 127.
[[noreturn]] void ChildFailed(const char* what) {
  const char* reason = ::strerror(errno);
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, "robust-spawn: ", 14);
  ignored = ::write(STDERR_FILENO, what, std::strlen(what));
  ignored = ::write(STDERR_FILENO, ": ", 2);
  ignored = ::write(STDERR_FILENO, reason, std::strlen(reason));
  ignored = ::write(STDERR_FILENO, "\n", 1);
  ::_exit(127);
}

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void ExecChild(const Launch& launch, char* const* argv, char* const* envp, int outFd,
                            int errFd) {
  ::setpgid(0, 0);
  const int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
  ::dup2(outFd, STDOUT_FILENO);
  ::dup2(errFd, STDERR_FILENO);
  if (::chdir(launch.cwd.c_str()) != 0) ChildFailed("chdir");
  // A crashing worker must not leave a core file among the outputs.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  if (launch.addressSpaceBytes) {
    const rlimit limit{launch.addressSpaceBytes, launch.addressSpaceBytes};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ChildFailed("RLIMIT_AS");
  }
  if (launch.fileSizeBytes) {
    ::signal(SIGXFSZ, SIG_IGN);  // inherited across exec: a write past the limit is EFBIG
    const rlimit limit{launch.fileSizeBytes, launch.fileSizeBytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ChildFailed("RLIMIT_FSIZE");
  }
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (launch.group) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(*launch.group) != 0) ChildFailed("setgid");
  }
  if (launch.user && ::setuid(*launch.user) != 0) ChildFailed("setuid");
  ::execve(launch.program.c_str(), argv, envp);
  ChildFailed("execve");
}

bool DrainInto(int& fd, std::string& into) {
  char chunk[65536];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  if (got > 0) {
    into.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  ::close(fd);
  fd = -1;
  return false;
}

}  // namespace

RunningTool::RunningTool(const Launch& launch)
    : deadline_(std::chrono::steady_clock::now() + launch.timeLimit) {
  std::vector<std::string> args{launch.program.string()};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> environment = Environment(launch.environment);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(environment);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) ExecChild(launch, argv.data(), envp.data(), out[1], err[1]);
  ::setpgid(pid_, pid_);  // also here, so that a signal sent right away reaches the group
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

RunningTool::~RunningTool() {
  if (!finished_) {
    ::kill(-pid_, SIGKILL);
    Finish();
  }
}

void RunningTool::Signal(int signal, bool wholeGroup) const {
  ::kill(wholeGroup ? -pid_ : pid_, signal);
}

bool RunningTool::Pump(std::chrono::milliseconds forAtMost) {
  const auto until = std::chrono::steady_clock::now() + forAtMost;
  while (outFd_ >= 0 || errFd_ >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_ && !run_.timedOut) {
      run_.timedOut = true;
      ::kill(-pid_, SIGKILL);
    }
    if (run_.timedOut && now >= deadline_ + std::chrono::seconds(5)) {
      // Something outside the group still holds the pipes: stop reading them.
      for (int* fd : {&outFd_, &errFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
      }
      break;
    }
    if (now >= until) return false;
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(until, deadline_ + std::chrono::seconds(5)) - now);
    if (::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 1))) < 0) continue;
    if (fds[0].revents) DrainInto(outFd_, run_.out);
    if (fds[1].revents) DrainInto(errFd_, run_.err);
  }
  return true;
}

ToolRun RunningTool::Finish() {
  if (finished_) return run_;
  while (!Pump(std::chrono::milliseconds(1000))) {
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  finished_ = true;
  run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run_.peakBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  return run_;
}

ToolRun RunLimited(const Launch& launch) {
  RunningTool tool(launch);
  return tool.Finish();
}

ToolRun RunListLimited(const fs::path& folder, const std::vector<std::string>& lines,
                       const std::vector<std::string>& options, Launch launch) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  WriteText(folder / "list.lst", text);
  launch.cwd = folder;
  launch.args = options;
  launch.args.push_back("list.lst");
  return RunLimited(launch);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::map<std::int64_t, std::vector<std::string>> MessagesByLine(const std::string& err) {
  static const std::string prefix = "imgbatch: list.lst:";
  std::map<std::int64_t, std::vector<std::string>> messages;
  for (const auto& line : Lines(err)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::size_t end = prefix.size();
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    if (end == prefix.size() || line.compare(end, 2, ": ") != 0) continue;
    messages[std::stoll(line.substr(prefix.size(), end - prefix.size()))].push_back(
        line.substr(end + 2));
  }
  return messages;
}

void PngSuiteCopy(const fs::path& folder, const std::string& file, const std::string& name) {
  fs::copy_file(PngSuiteDir() / file, folder / name, fs::copy_options::overwrite_existing);
}

std::vector<std::string> HiddenFiles(const fs::path& folder) {
  // The tool may be renaming and removing files meanwhile: an entry that vanishes is no error.
  std::vector<std::string> hidden;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') hidden.push_back(it->path().string());
  }
  return hidden;
}

std::map<std::string, std::vector<std::uint8_t>> FolderContents(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> contents;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "list.lst" && entry.is_regular_file()) contents[name] = ReadBytes(entry.path());
  }
  return contents;
}

Bitmap PatternBitmap(std::int32_t width, std::int32_t height) {
  Bitmap bitmap = AllocateBitmap32(width, height);
  for (std::int32_t row = 0; row < height; ++row) {
    RGBQUAD* line = TopDownRow(bitmap.get(), row);
    const auto alpha = static_cast<BYTE>(row % 300 < 200 ? 255 : row % 300 < 250 ? 128 : 0);
    for (std::int32_t x = 0; x < width; ++x) {
      line[x] =
          RGBQUAD{static_cast<BYTE>(x), static_cast<BYTE>(row), static_cast<BYTE>(x ^ row), alpha};
    }
  }
  return bitmap;
}

Bitmap NoiseBitmap(std::int32_t width, std::int32_t height, std::uint32_t seed) {
  Bitmap bitmap = AllocateBitmap32(width, height);
  std::mt19937 random(seed);
  for (std::int32_t row = 0; row < height; ++row) {
    RGBQUAD* line = TopDownRow(bitmap.get(), row);
    for (std::int32_t x = 0; x < width; ++x) {
      const std::uint32_t bits = random();
      line[x] = RGBQUAD{static_cast<BYTE>(bits), static_cast<BYTE>(bits >> 8),
                        static_cast<BYTE>(bits >> 16), 255};
    }
  }
  return bitmap;
}

void SavePng(FIBITMAP* bitmap, const fs::path& path) {
  if (!FreeImage_Save(FIF_PNG, bitmap, path.c_str(), PNG_Z_BEST_SPEED)) {
    throw std::runtime_error("cannot save " + path.string());
  }
}

Bitmap LoadOwn(const fs::path& path, FormatCode code) {
  switch (code) {
    case FormatCode::kB15:
      return b15::LoadB15(path.string());
    case FormatCode::kTgf:
      return tgf::LoadTGF(path.string());
    default:
      return LoadBitmap32(code, path.string());
  }
}

QuietStandardError::QuietStandardError() {
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDERR_FILENO);
    ::close(devNull);
  }
}

QuietStandardError::~QuietStandardError() {
  std::fflush(stderr);
  if (saved_ >= 0) {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
}

bool LimitsWork() {
#ifdef IMGBATCH_SANITIZED
  return false;
#else
  return true;
#endif
}

fs::path CrashWrapperPath() {
  return IMGBATCH_CRASH_WRAPPER;
}

fs::path ShrinkWrapperPath() {
  return IMGBATCH_SHRINK_WRAPPER;
}

}  // namespace imgbatch::testing
