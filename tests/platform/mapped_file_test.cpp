// Mapped reads of inputs: which files are mapped, that their bytes are the file's, and that a file
// cut shorter while it is mapped reads as zeros past the cut, is marked, and ends nothing.
//
// Allowing mapped reads installs a process-wide SIGBUS handler, so every case runs in a child.
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes/file_bytes.h"
#include "platform/input_file.h"
#include "support/test_support.h"

namespace imgbatch::testing {
namespace {

namespace fs = std::filesystem;

// Forks; the child exits 0 when `body` returns true, 1 when not. The wait status.
int InChild(const std::function<bool()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const bool ok = body();
    std::fflush(nullptr);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool Passed(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Bytes that differ from one position to the next, and from zero.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(1 + i % 251);
  return bytes;
}

class MappedReadTest : public ::testing::Test {
 protected:
  fs::path Make(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const fs::path path = folder_ / name;
    WriteBytes(path, bytes);
    return path;
  }

  TempDir folder_;
};

TEST_F(MappedReadTest, OnlyLargeRegularFilesAreMappedOnceAllowed) {
  const std::size_t large = platform::kSmallestMappedFile;
  const fs::path big = Make("big", Pattern(large));
  const fs::path small = Make("small", Pattern(large - 1));
  const fs::path fifo = folder_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(Passed(InChild([&] {
    const int fd = ::open(big.c_str(), O_RDONLY);
    if (platform::MapForRead(fd, large) != nullptr) return false;  // not allowed yet
    platform::AllowMappedReads();
    std::uint8_t* bytes = platform::MapForRead(fd, large);
    if (bytes == nullptr || std::memcmp(bytes, Pattern(large).data(), large) != 0) return false;
    platform::UnmapRead(bytes, large);
    const int smallFd = ::open(small.c_str(), O_RDONLY);
    const int fifoFd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    return platform::MapForRead(smallFd, large - 1) == nullptr &&
           platform::MapForRead(fifoFd, large) == nullptr && !platform::TakeMappedReadCut();
  })));
}

TEST_F(MappedReadTest, AMappedBufferHoldsTheFileAndOutlivesTheDescriptor) {
  const std::vector<std::uint8_t> content = Pattern(3 * platform::kSmallestMappedFile + 17);
  const fs::path path = Make("input", content);
  EXPECT_TRUE(Passed(InChild([&] {
    platform::AllowMappedReads();
    ByteBuffer buffer;
    {
      int err = 0;
      std::optional<platform::InputFile> file = platform::InputFile::Open(path.string(), err);
      if (!file) return false;
      buffer = ReadFileBytes(path.string(), 0, &*file);
    }
    if (buffer.size() != content.size() ||
        std::memcmp(buffer.data(), content.data(), content.size()) != 0) {
      return false;
    }
    // A write stays in the buffer; the file keeps its bytes.
    buffer.data()[0] = 0;
    buffer.Truncate(10);
    const ByteBuffer copy = buffer;
    return copy.size() == 10 && copy.data()[0] == 0 && ReadBytes(path) == content;
  })));
}

TEST_F(MappedReadTest, AFileCutWhileMappedReadsAsZerosPastTheCutAndIsMarked) {
  const std::size_t length = 1 << 20;
  const std::size_t cut = 100'003;  // within a page: the rest of that page is the kernel's zeros
  const std::vector<std::uint8_t> content = Pattern(length);
  const fs::path path = Make("input", content);
  EXPECT_TRUE(Passed(InChild([&] {
    platform::AllowMappedReads();
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::uint8_t* bytes = platform::MapForRead(fd, length);
    if (bytes == nullptr || ::truncate(path.c_str(), static_cast<off_t>(cut)) != 0) return false;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < length; ++i) {
      wrong += bytes[i] != (i < cut ? content[i] : 0);
    }
    const bool marked = platform::TakeMappedReadCut();
    const bool cleared = !platform::TakeMappedReadCut();
    platform::UnmapRead(bytes, length);
    if (wrong != 0) std::fprintf(stderr, "%zu bytes wrong\n", wrong);
    return wrong == 0 && marked && cleared;
  })));
}

TEST_F(MappedReadTest, OtherBusErrorsEndTheProcessAsWithoutTheGuard) {
  const fs::path held = Make("held", Pattern(platform::kSmallestMappedFile));
  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  const std::vector<Case> cases = {
      {"a fault in a mapping of its own",
       [this] {
         const fs::path path = Make("own", Pattern(8192));
         const int fd = ::open(path.c_str(), O_RDWR);
         auto* page = static_cast<volatile std::uint8_t*>(
             ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
         if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0) return;
         static_cast<void>(page[4096]);
       }},
      {"a signal sent", [] { ::kill(::getpid(), SIGBUS); }},
  };
  constexpr int kSurvived = 3;
  for (const Case& c : cases) {
    int statuses[2] = {};
    for (const bool guarded : {false, true}) {
      std::fflush(nullptr);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (guarded) {
          platform::AllowMappedReads();
          // An input mapped meanwhile does not make the fault its own.
          const int fd = ::open(held.c_str(), O_RDONLY);
          if (platform::MapForRead(fd, platform::kSmallestMappedFile) == nullptr) ::_exit(0);
        }
        c.fault();
        ::_exit(kSurvived);
      }
      ASSERT_EQ(::waitpid(child, &statuses[guarded], 0), child);
    }
    EXPECT_FALSE(WIFEXITED(statuses[1]) && WEXITSTATUS(statuses[1]) == kSurvived) << c.name;
    EXPECT_EQ(statuses[1], statuses[0]) << c.name;
  }
}

}  // namespace
}  // namespace imgbatch::testing
