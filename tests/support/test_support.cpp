// Test helpers: folders, files, bitmaps and the tool as a child process.
#include "support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace imgbatch::testing {

namespace fs = std::filesystem;

fs::path TestDataDir() {
  return IMGBATCH_TEST_DATA_DIR;
}
fs::path PngSuiteDir() {
  return TestDataDir() / "pngsuite";
}
namespace {
// Set in a child that runs as nobody: a copy of the tool that user may run.
fs::path unprivilegedTool;

// A copy of the tool in a folder of its own that every user may enter, made once (as root) and
// removed when the test program ends: the build tree may sit below a folder only root can enter
// (a checkout in a mktemp folder).
struct ToolCopy {
  ToolCopy() {
    std::string name = (fs::temp_directory_path() / "imgbatch-tool-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = name;
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    tool = folder / "imgbatch";
    fs::copy_file(IMGBATCH_BINARY, tool);
  }
  ~ToolCopy() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  ToolCopy(const ToolCopy&) = delete;
  ToolCopy& operator=(const ToolCopy&) = delete;
  fs::path folder;
  fs::path tool;
};

fs::path ToolCopyForEveryone() {
  static const ToolCopy copy;
  return copy.tool;
}
}  // namespace

fs::path ToolPath() {
  return unprivilegedTool.empty() ? fs::path(IMGBATCH_BINARY) : unprivilegedTool;
}

std::vector<fs::path> PngSuiteFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(PngSuiteDir())) {
    if (entry.is_regular_file() && entry.path().extension() == ".png")
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "imgbatch-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string AsUnprivilegedUser(const std::filesystem::path& folder,
                               const std::function<std::string()>& body) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    if (::chown(folder.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed");
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) {
        throw std::runtime_error("chown failed");
      }
    }
  }
  const fs::path tool = root ? ToolCopyForEveryone() : fs::path();
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    if (root &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(2);
    }
    if (root) unprivilegedTool = tool;
    const std::string answer = body();
    const ssize_t put = ::write(fds[1], answer.data(), answer.size());
    ::_exit(put == static_cast<ssize_t>(answer.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string answer;
  char chunk[256];
  ssize_t got = 0;
  while ((got = ::read(fds[0], chunk, sizeof chunk)) > 0) answer.append(chunk, chunk + got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the unprivileged child failed");
  }
  return answer;
}

std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteText(const fs::path& path, const std::string& text) {
  WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string ReadText(const fs::path& path) {
  const auto bytes = ReadBytes(path);
  return {bytes.begin(), bytes.end()};
}

std::ostream& operator<<(std::ostream& out, const Rgba& pixel) {
  return out << "(r " << int(pixel.red) << ", g " << int(pixel.green) << ", b " << int(pixel.blue)
             << ", a " << int(pixel.alpha) << ")";
}

Bitmap MakeBitmap(std::int32_t width, std::int32_t height, const std::vector<Rgba>& topDown) {
  if (topDown.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    throw std::invalid_argument("MakeBitmap: pixel count does not match the size");
  }
  Bitmap bitmap = AllocateBitmap32(width, height);
  for (std::int32_t row = 0; row < height; ++row) {
    RGBQUAD* line = TopDownRow(bitmap.get(), row);
    for (std::int32_t x = 0; x < width; ++x) {
      const Rgba& p = topDown[static_cast<std::size_t>(row) * width + x];
      line[x] = RGBQUAD{p.blue, p.green, p.red, p.alpha};
    }
  }
  return bitmap;
}

Bitmap SolidBitmap(std::int32_t width, std::int32_t height, Rgba pixel) {
  return MakeBitmap(width, height,
                    std::vector<Rgba>(static_cast<std::size_t>(width) * height, pixel));
}

Rgba PixelAt(FIBITMAP* bitmap, std::int32_t x, std::int32_t row) {
  const RGBQUAD& q = TopDownRow(bitmap, row)[x];
  return Rgba{q.rgbRed, q.rgbGreen, q.rgbBlue, q.rgbReserved};
}

std::vector<Rgba> Pixels(FIBITMAP* bitmap) {
  std::vector<Rgba> pixels;
  for (std::int32_t row = 0; row < Height(bitmap); ++row) {
    for (std::int32_t x = 0; x < Width(bitmap); ++x) pixels.push_back(PixelAt(bitmap, x, row));
  }
  return pixels;
}

bool SaveWithLibrary(FormatCode code, FIBITMAP* bitmap, const std::filesystem::path& path) {
  return FromLibraryTruth(
      FreeImage_Save(static_cast<FREE_IMAGE_FORMAT>(code), bitmap, path.c_str(), 0));
}

std::vector<std::uint8_t> IccProfileBytes(FIBITMAP* bitmap) {
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
  if (profile == nullptr || profile->data == nullptr) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(profile->data);
  return {bytes, bytes + profile->size};
}

namespace {
void Drain(int fd, std::string& into) {
  char chunk[65536];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  if (got > 0) into.append(chunk, static_cast<std::size_t>(got));
}
}  // namespace

ToolResult RunTool(const std::vector<std::string>& args, const fs::path& cwd,
                   const std::string& input) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC) || ::pipe2(inPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const std::string tool = ToolPath().string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + tool);
  if (!input.empty()) {
    // The tool may end before it reads its input (a refused command line): the write then fails
    // with EPIPE instead of ending the test with SIGPIPE.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous);
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t put = ::write(inPipe[1], input.data() + done, input.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
  }
  ::close(inPipe[1]);
  ToolResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        std::string& into = i == 0 ? result.out : result.err;
        const std::size_t before = into.size();
        Drain(fds[i].fd, into);
        if (into.size() == before) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace imgbatch::testing
