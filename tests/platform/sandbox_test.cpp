// The workers' system-call filter: a forbidden call ends the process with SIGSYS, and the work of
// a job (the library's loads and saves of every format through open descriptors, its error
// paths, large allocations, captured messages, abort) runs to its end inside it.
//
// Every case runs in a child process of its own, since the filter cannot be lifted again. Under
// the sanitizers there is no filter (see sandbox.h) and these tests skip.
#include "platform/sandbox.h"

#include <FreeImage.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bitmap/bitmap.h"
#include "bitmap/library_io.h"
#include "platform/mapped_file.h"
#include "platform/threads.h"
#include "platform/worker_heap.h"
#include "support/test_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;
using platform::EndedBySandbox;
using platform::EnterSandbox;
using platform::SandboxStatus;

// Exit statuses of a child besides the signals that end it.
constexpr int kDone = 0;
constexpr int kCheckFailed = 1;
constexpr int kNotEntered = 2;
constexpr int kSurvived = 3;  // a forbidden call returned instead of ending the process

bool SandboxWorksHere() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(EnterSandbox().status == SandboxStatus::kEntered ? kDone : kNotEntered);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == kDone;
}

// Forks; the child runs `setup`, enters the sandbox, runs `body` and exits with kDone when the
// body returns true. The wait status of the child.
int RunSandboxed(const std::function<bool()>& body, const std::function<void()>& setup = {}) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setup) setup();
    platform::WarmUpBeforeSandbox();
    const platform::SandboxResult entered = EnterSandbox();
    if (entered.status != SandboxStatus::kEntered) {
      std::fprintf(stderr, "sandbox: %s\n", entered.detail.c_str());
      ::_exit(kNotEntered);
    }
    const bool ok = body();
    std::fflush(nullptr);
    ::_exit(ok ? kDone : kCheckFailed);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string Describe(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef IMGBATCH_SANITIZED
    GTEST_SKIP() << "no system-call filter under the sanitizers";
#endif
    if (!SandboxWorksHere()) GTEST_SKIP() << "this kernel refuses seccomp filters";
  }
  TempDir dir;
};

// ---- What the filter forbids -------------------------------------------------------------

// A dummy process for the calls that aim at another process: never the test runner itself.
class Dummy {
 public:
  Dummy() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Dummy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Dummy(const Dummy&) = delete;
  Dummy& operator=(const Dummy&) = delete;
  pid_t pid() const { return pid_; }
  bool Alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_;
};

struct ForbiddenCase {
  const char* name;
  // Makes the call; `path` is a file in the test's folder, `other` the dummy process.
  std::function<void(const std::string& path, pid_t other)> call;
};

void PrintTo(const ForbiddenCase& c, std::ostream* out) {
  *out << c.name;
}

const ForbiddenCase kForbidden[] = {
    {"OpenForReading",
     [](const std::string&, pid_t) { static_cast<void>(::open("/etc/passwd", O_RDONLY)); }},
    {"OpenThroughStdio",
     [](const std::string&, pid_t) {
       if (std::FILE* file = std::fopen("/etc/passwd", "r")) std::fclose(file);
     }},
    {"OldOpenCall", [](const std::string&,
                       pid_t) { static_cast<void>(::syscall(SYS_open, "/etc/passwd", O_RDONLY)); }},
    {"CreateFile",
     [](const std::string& path, pid_t) {
       static_cast<void>(::syscall(SYS_creat, (path + ".new").c_str(), 0600));
     }},
    {"RunShell",
     [](const std::string&, pid_t) {
       ::execl("/bin/sh", "sh", "-c", "true", static_cast<char*>(nullptr));
     }},
    {"RunShellFromDescriptor",
     [](const std::string&, pid_t) {
       static_cast<void>(::syscall(SYS_execveat, AT_FDCWD, "/bin/sh", nullptr, nullptr, 0));
     }},
    {"InternetSocket",
     [](const std::string&, pid_t) { static_cast<void>(::socket(AF_INET, SOCK_STREAM, 0)); }},
    {"LocalSocket",
     [](const std::string&, pid_t) { static_cast<void>(::socket(AF_UNIX, SOCK_STREAM, 0)); }},
    {"Fork",
     [](const std::string&, pid_t) {
       if (::fork() == 0) ::_exit(kSurvived);
     }},
    {"ProcessSharingMemory",
     [](const std::string&, pid_t) {
       // vfork's flags: the child would run on this stack until it ends, so it ends at once.
       if (::syscall(SYS_clone, CLONE_VM | CLONE_VFORK | SIGCHLD, 0, 0, 0, 0) == 0) {
         ::_exit(kSurvived);
       }
     }},
    {"ThreadInANewNamespace",
     [](const std::string&, pid_t) {
       // The kernel itself refuses these flags together; the filter must end the call first.
       static_cast<void>(::syscall(SYS_clone,
                                   CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                       CLONE_THREAD | CLONE_SYSVSEM | CLONE_NEWUSER,
                                   0, 0, 0, 0));
     }},
    {"KillAnotherProcess",
     [](const std::string&, pid_t other) { static_cast<void>(::kill(other, SIGKILL)); }},
    {"SignalAnotherProcessThread",
     [](const std::string&, pid_t other) {
       static_cast<void>(::syscall(SYS_tgkill, other, other, SIGKILL));
     }},
    {"Trace",
     [](const std::string&, pid_t other) {
       static_cast<void>(::syscall(SYS_ptrace, 16 /* PTRACE_ATTACH */, other, 0, 0));
     }},
    {"Unlink", [](const std::string& path, pid_t) { static_cast<void>(::unlink(path.c_str())); }},
    {"Rename",
     [](const std::string& path, pid_t) {
       static_cast<void>(std::rename(path.c_str(), (path + ".moved").c_str()));
     }},
    {"MakeFolder", [](const std::string& path,
                      pid_t) { static_cast<void>(::mkdir((path + ".d").c_str(), 0700)); }},
    {"StatByPath",
     [](const std::string& path, pid_t) {
       struct stat info {};
       static_cast<void>(::stat(path.c_str(), &info));
     }},
    {"ExecutableMapping",
     [](const std::string&, pid_t) {
       static_cast<void>(
           ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
     }},
    {"MakeHeapExecutable",
     [](const std::string&, pid_t) {
       void* page =
           ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       static_cast<void>(::mprotect(page, 4096, PROT_READ | PROT_EXEC));
     }},
    {"DuplicateDescriptor",
     [](const std::string&, pid_t) { static_cast<void>(::fcntl(1, F_DUPFD, 10)); }},
    {"DeviceControl",
     [](const std::string&, pid_t) { static_cast<void>(::syscall(SYS_ioctl, 1, 0x5413, 0)); }},
};

class ForbiddenCallTest : public SandboxTest,
                          public ::testing::WithParamInterface<ForbiddenCase> {};

TEST_P(ForbiddenCallTest, EndsTheProcessWithSigsys) {
  const std::string path = (dir / "victim").string();
  WriteText(path, "still here");
  const Dummy other;
  const ForbiddenCase& forbidden = GetParam();
  const int status = RunSandboxed([&] {
    forbidden.call(path, other.pid());
    ::_exit(kSurvived);
    return false;
  });
  EXPECT_TRUE(EndedBySandbox(status)) << Describe(status);
  EXPECT_TRUE(other.Alive());
  EXPECT_EQ(ReadText(path), "still here");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"victim"});
}

INSTANTIATE_TEST_SUITE_P(Sandbox, ForbiddenCallTest, ::testing::ValuesIn(kForbidden),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SandboxTest, ThreadStartedBeforeIsFilteredToo) {
  // The thread is started before the filter and makes its call only after it is in force.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    std::thread opener([&] {
      char byte = 0;
      if (::read(go[0], &byte, 1) == 1) static_cast<void>(::open("/etc/passwd", O_RDONLY));
      ::_exit(kSurvived);
    });
    const bool entered = EnterSandbox().status == SandboxStatus::kEntered;
    if (!entered) ::_exit(kNotEntered);
    if (::write(go[1], "g", 1) != 1) ::_exit(kNotEntered);
    opener.join();
    ::_exit(kCheckFailed);
  }
  int childStatus = 0;
  ::waitpid(child, &childStatus, 0);
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_TRUE(EndedBySandbox(childStatus)) << Describe(childStatus);
}

TEST_F(SandboxTest, PoolMadeBeforeStartsItsThreadsInside) {
  // As a worker does it: the pool is made, the filter goes on, then runs start the helpers and
  // use them (waking, waiting, allocating); a later run wants more of them than the first.
  platform::WarmUpBeforeSandbox();
  for (int round = 0; round < 20; ++round) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::PrepareWorkerHeap();
      platform::ThreadPool pool(48);
      if (EnterSandbox().status != SandboxStatus::kEntered) ::_exit(kNotEntered);
      std::atomic<int> done{0};
      for (int run = 0; run < 5; ++run) {
        pool.Run(64, run < 2 ? 4 : 49, [&](std::size_t piece, std::size_t) {
          const std::string block((piece + 1) * 4096, 'x');
          if (block.find_first_not_of('x') == std::string::npos) ++done;
        });
      }
      ::_exit(done.load() == 5 * 64 ? kDone : kCheckFailed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDone)
        << "round " << round << ": " << Describe(status);
  }
}

TEST_F(SandboxTest, AnInputCutWhileMappedReadsAsZerosInside) {
  // The file is cut before the filter goes on, its pages read after: the guard's zero pages are
  // mapped from the signal handler, inside the filter.
  TempDir folder;
  const std::size_t length = 1 << 20;
  const fs::path path = folder / "input";
  WriteBytes(path, std::vector<std::uint8_t>(length, 7));
  std::uint8_t* bytes = nullptr;
  const int status = RunSandboxed(
      [&] {
        if (bytes == nullptr) return false;
        std::size_t sum = 0;
        for (std::size_t i = 0; i < length; ++i) sum += bytes[i];
        return sum == 7 * 4096 && platform::TakeMappedReadCut();
      },
      [&] {
        platform::AllowMappedReads();
        bytes = platform::MapForRead(::open(path.c_str(), O_RDONLY), length);
        if (::truncate(path.c_str(), 4096) != 0) bytes = nullptr;
      });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDone) << Describe(status);
}

// ---- What a job may do --------------------------------------------------------------------

struct AllowedCase {
  const char* name;
  std::function<bool()> work;
};

// A picture of 3 x 2 blocks in six colours, opaque: every library format keeps it exactly but
// JPEG (GIF's palette has room for all six).
Bitmap BlockPicture(std::int32_t width, std::int32_t height) {
  static const Rgba kColours[] = {{255, 0, 0, 255},   {0, 255, 0, 255},   {0, 0, 255, 255},
                                  {255, 255, 0, 255}, {0, 255, 255, 255}, {40, 80, 120, 255}};
  std::vector<Rgba> pixels;
  for (std::int32_t row = 0; row < height; ++row) {
    for (std::int32_t x = 0; x < width; ++x) {
      pixels.push_back(kColours[(row * 2 / height) * 3 + x * 3 / width]);
    }
  }
  return MakeBitmap(width, height, pixels);
}

void PrintTo(const AllowedCase& c, std::ostream* out) {
  *out << c.name;
}

const AllowedCase kAllowed[] = {
    {"LargeAllocation",
     [] {
       constexpr std::size_t kBytes = std::size_t{100} << 20;
       auto* block = static_cast<char*>(std::malloc(kBytes));
       if (block == nullptr) return false;
       std::memset(block, 1, kBytes);
       auto* grown = static_cast<char*>(std::realloc(block, 2 * kBytes));
       if (grown == nullptr) return false;
       grown[2 * kBytes - 1] = 2;
       std::free(grown);
       return true;
     }},
    {"WorkerHeapSettings",
     [] {
       // The worker's own heap settings, then a picture-sized block used, freed and the free
       // memory given back, as a trim does it (madvise).
       platform::PrepareWorkerHeap();
       constexpr std::size_t kHeap = std::size_t{30} << 20;
       auto* block = static_cast<char*>(std::malloc(kHeap));
       if (block == nullptr) return false;
       std::memset(block, 1, kHeap);
       std::free(block);
       ::malloc_trim(0);
       return true;
     }},
    {"CxxException",
     [] {
       try {
         throw std::runtime_error("thrown and caught");
       } catch (const std::runtime_error& error) {
         return std::strcmp(error.what(), "thrown and caught") == 0;
       }
     }},
    {"TimeAndErrorTexts",
     [] {
       const std::time_t now = std::time(nullptr);
       std::tm local{};
       std::tm utc{};
       timespec clock{};
       char text[64];
       return ::localtime_r(&now, &local) != nullptr && ::gmtime_r(&now, &utc) != nullptr &&
              ::clock_gettime(CLOCK_MONOTONIC, &clock) == 0 &&
              std::strftime(text, sizeof text, "%c", &local) > 0 &&
              std::strlen(std::strerror(ENOSPC)) > 0;
     }},
    {"NewCloneCallAnswersUnknown",
     [] {
       // glibc makes its threads with clone when clone3 is unknown.
       errno = 0;
       return ::syscall(SYS_clone3, nullptr, 0) == -1 && errno == ENOSYS;
     }},
    {"ThreadsStartAndEnd",
     [] {
       std::atomic<int> ran{0};
       std::vector<std::thread> threads;
       for (int t = 0; t < 8; ++t) threads.emplace_back([&ran] { ++ran; });
       for (std::thread& thread : threads) thread.join();
       return ran.load() == 8;
     }},
    {"SortLargeArray",
     [] {
       // glibc's qsort asks for the memory size above a few hundred elements.
       std::vector<int> values(100000);
       for (std::size_t i = 0; i < values.size(); ++i)
         values[i] = static_cast<int>((i * 7919) % 100003);
       std::qsort(values.data(), values.size(), sizeof(int), [](const void* a, const void* b) {
         return *static_cast<const int*>(a) - *static_cast<const int*>(b);
       });
       return values.front() <= values.back();
     }},
};

class AllowedWorkTest : public SandboxTest, public ::testing::WithParamInterface<AllowedCase> {};

TEST_P(AllowedWorkTest, CompletesInsideTheSandbox) {
  const int status = RunSandboxed(GetParam().work);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDone) << Describe(status);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, AllowedWorkTest, ::testing::ValuesIn(kAllowed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SandboxTest, PipeToTheParentCarriesBytes) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int status = RunSandboxed([&] {
    // The parent reads after the child's end: within what a pipe holds (64 KiB on Linux).
    const std::string message(48000, 'r');
    std::size_t done = 0;
    while (done < message.size()) {
      const ssize_t put = ::write(pipeFds[1], message.data() + done, message.size() - done);
      if (put <= 0) return false;
      done += static_cast<std::size_t>(put);
    }
    return true;
  });
  ::close(pipeFds[1]);
  std::string received;
  char buffer[65536];
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    received.append(buffer, static_cast<std::size_t>(got));
  ::close(pipeFds[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDone) << Describe(status);
  EXPECT_EQ(received, std::string(48000, 'r'));
}

TEST_F(SandboxTest, CapturedMessagesAreReadBackAndEmptied) {
  // As the worker does: standard error into a memory file, read and emptied after each job.
  int capture = -1;
  const int status = RunSandboxed(
      [&] {
        std::string seen;
        for (const char* text : {"first job\n", "second job\n"}) {
          std::fputs(text, stderr);
          std::fflush(stderr);
          const off_t size = ::lseek(capture, 0, SEEK_END);
          std::string back(static_cast<std::size_t>(size), '\0');
          if (::pread(capture, back.data(), back.size(), 0) != size) return false;
          if (::ftruncate(capture, 0) != 0 || ::lseek(capture, 0, SEEK_SET) != 0) return false;
          seen += back;
        }
        return seen == "first job\nsecond job\n";
      },
      [&] {
        capture = ::memfd_create("sandbox-test", MFD_CLOEXEC);
        ::dup2(capture, STDERR_FILENO);
      });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDone) << Describe(status);
}

// ---- The image library through open descriptors ------------------------------------------

void DLL_CALLCONV PrintLibraryMessage(FREE_IMAGE_FORMAT, const char* text) {
  std::fprintf(stderr, "%s\n", text);
}

struct LibraryFormat {
  const char* name;
  FormatCode code;
  bool exact;  // decodes to the very pixels saved
};
void PrintTo(const LibraryFormat& format, std::ostream* out) {
  *out << format.name;
}

// Square: the library's ICO writer refuses other shapes.
constexpr std::int32_t kSide = 48;

const LibraryFormat kLibraryFormats[] = {
    {"BMP", FormatCode::kBmp, true},    {"ICO", FormatCode::kIco, true},
    {"JPEG", FormatCode::kJpeg, false}, {"PNG", FormatCode::kPng, true},
    {"TIFF", FormatCode::kTiff, true},  {"GIF", FormatCode::kGif, true},
};

class LibraryFormatTest : public SandboxTest, public ::testing::WithParamInterface<LibraryFormat> {
 protected:
  // A file of the test's folder, opened for reading and writing before the child is forked, as
  // the worker gets its input and output.
  int OpenFile(const std::string& name) {
    const int fd = ::open((dir / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  }
};

// Saves the block picture into `fd`, cuts it to `keep` of its bytes (all when 0), and loads it
// back as 32 bits; whether the result is what `check` wants.
bool SaveAndLoad(FormatCode code, int fd, long keep, const std::function<bool(FIBITMAP*)>& check) {
  FreeImage_SetOutputMessage(PrintLibraryMessage);
  std::FILE* file = ::fdopen(fd, "w+b");
  if (file == nullptr) return false;
  const Bitmap picture = BlockPicture(kSide, kSide);
  if (!SaveBitmap(code, picture.get(), file, 0) || std::fflush(file) != 0) return false;
  if (keep > 0 && ::ftruncate(fd, keep) != 0) return false;
  std::rewind(file);
  FreeImageIO io = imgbatch::StreamIo();
  const Bitmap loaded(FreeImage_LoadFromHandle(static_cast<FREE_IMAGE_FORMAT>(code), &io, file, 0));
  const Bitmap converted = ConvertTo32Bits(loaded.get());
  const bool ok = check(converted.get());
  std::fclose(file);
  return ok;
}

TEST_P(LibraryFormatTest, SavesAndLoadsThroughOpenDescriptors) {
  const LibraryFormat format = GetParam();
  const int fd = OpenFile(std::string("picture.") + format.name);
  const int status = RunSandboxed([&] {
    return SaveAndLoad(format.code, fd, 0, [&](FIBITMAP* loaded) {
      if (Width(loaded) != kSide || Height(loaded) != kSide) return false;
      if (!format.exact) return true;
      const Bitmap expected = BlockPicture(kSide, kSide);
      return Pixels(loaded) == Pixels(expected.get());
    });
  });
  ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDone) << Describe(status);
  // The file is whole outside the sandbox too.
  const Bitmap reread(FreeImage_Load(static_cast<FREE_IMAGE_FORMAT>(format.code),
                                     (dir / (std::string("picture.") + format.name)).c_str(), 0));
  EXPECT_EQ(Width(reread.get()), kSide);
}

TEST_P(LibraryFormatTest, DamagedFileFailsWithoutForbiddenCalls) {
  // Cut after a few dozen bytes: the readers' error paths (libpng's and libjpeg's long jumps,
  // libtiff's warnings, the library's messages) run inside the sandbox.
  const LibraryFormat format = GetParam();
  const int fd = OpenFile(std::string("cut.") + format.name);
  int capture = -1;
  const int status =
      RunSandboxed([&] { return SaveAndLoad(format.code, fd, 60, [](FIBITMAP*) { return true; }); },
                   [&] {
                     capture = ::memfd_create("sandbox-test", MFD_CLOEXEC);
                     ::dup2(capture, STDERR_FILENO);
                   });
  ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDone) << Describe(status);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, LibraryFormatTest, ::testing::ValuesIn(kLibraryFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Signals a process gives itself ---------------------------------------------------------

struct SelfSignalCase {
  const char* name;
  std::function<void()> act;
  int signal;  // the signal that must end the process (not SIGSYS)
};

void PrintTo(const SelfSignalCase& c, std::ostream* out) {
  *out << c.name;
}

const SelfSignalCase kSelfSignals[] = {
    {"Abort", [] { std::abort(); }, SIGABRT},
    {"Raise", [] { ::raise(SIGTERM); }, SIGTERM},
    {"KillSelf", [] { ::kill(::getpid(), SIGUSR1); }, SIGUSR1},
    {"HeapCheckOfGlibc",
     [] {
       // A double free, as a heap overflow in the library might cause it: glibc's check reports
       // it on standard error and aborts.
       void* volatile block = std::malloc(64);
       std::free(block);
       std::free(block);
     },
     SIGABRT},
};

class SelfSignalTest : public SandboxTest, public ::testing::WithParamInterface<SelfSignalCase> {};

TEST_P(SelfSignalTest, EndsWithThatSignalNotSigsys) {
  const SelfSignalCase& signalCase = GetParam();
  int capture = -1;
  const int status = RunSandboxed(
      [&] {
        signalCase.act();
        return false;
      },
      [&] {
        capture = ::memfd_create("sandbox-test", MFD_CLOEXEC);
        ::dup2(capture, STDERR_FILENO);
      });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalCase.signal) << Describe(status);
  EXPECT_FALSE(EndedBySandbox(status));
}

INSTANTIATE_TEST_SUITE_P(Sandbox, SelfSignalTest, ::testing::ValuesIn(kSelfSignals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EndedBySandboxTest, OnlySigsysCounts) {
  struct Case {
    int status;
    bool bySandbox;
  };
  // Wait statuses as the kernel encodes them: the signal in the low 7 bits, an exit status above.
  const Case cases[] = {
      {SIGSYS, true}, {SIGSEGV, false}, {SIGABRT, false}, {0, false}, {SIGSYS << 8, false}};
  for (const Case& c : cases) EXPECT_EQ(EndedBySandbox(c.status), c.bySandbox) << c.status;
}

}  // namespace
}  // namespace imgbatch::testing
