// What the workers' system-call filter costs: N small conversions in a child process inside the
// sandbox against the same N in children without it.
//
// Build and run (from the repository):
//   cmake -S . -B build-bench -DIMGBATCH_BENCH=ON
//   cmake --build build-bench --target sandbox_bench
//   build-bench/bench/sandbox_bench [conversions per round, 1000] [rounds, 9]
//
// Each conversion is what a worker does with a small picture: load a 128 x 128 PNG through an
// open descriptor (FreeImage_LoadFromHandle over a FILE), convert it to 32 bits and save it as
// BMP and as PNG (fastest compression) into an open output file, emptied before each save. Three
// children take turns (the order rotates by round, so that all see the same machine): a plain
// one, one that only warms up (WarmUpBeforeSandbox), one that warms up and enters the sandbox.
// Each times its own conversions (entering the sandbox is timed apart); the report gives the
// medians and their ratios.
#include <FreeImage.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bitmap/library_io.h"
#include "platform/sandbox.h"

namespace {

constexpr int kSide = 128;  // small: the system calls weigh most

double Now() {
  timespec time{};
  ::clock_gettime(CLOCK_MONOTONIC, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// A picture with some texture, so that the PNG encoder has work to do.
void WriteInput(std::FILE* file) {
  FIBITMAP* bitmap = FreeImage_Allocate(kSide, kSide, 32);
  std::uint32_t noise = 12345;
  for (int y = 0; y < kSide; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, y);
    for (int x = 0; x < kSide * 4; ++x) {
      noise = noise * 1103515245u + 12345u;
      row[x] = static_cast<BYTE>(static_cast<std::uint32_t>(x + y) / 2 + (noise >> 28));
    }
  }
  FreeImageIO io = imgbatch::StreamIo();
  FreeImage_SaveToHandle(FIF_PNG, bitmap, &io, file, 0);
  std::fflush(file);
  FreeImage_Unload(bitmap);
}

// What a child does before its conversions. The warmed-up child differs from the sandboxed one
// only by the filter, and from the plain one only by the warm-up: the plain against the warmed-up
// shows how far two children that should cost the same differ on this machine.
enum class Mode { kPlain, kWarmedUp, kSandboxed };
constexpr Mode kModes[] = {Mode::kPlain, Mode::kWarmedUp, Mode::kSandboxed};
constexpr const char* kModeNames[] = {"plain", "warmed up", "sandboxed"};

struct Timing {
  double conversions = 0;  // seconds for all of them
  double entry = 0;        // seconds to enter the sandbox
};

// One child's round; the times come back through a pipe.
Timing RunChild(Mode mode, int conversions, std::FILE* input, std::FILE* output) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::exit(1);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    Timing timing;
    const double entryStart = Now();
    if (mode != Mode::kPlain) imgbatch::platform::WarmUpBeforeSandbox();
    if (mode == Mode::kSandboxed &&
        imgbatch::platform::EnterSandbox().status != imgbatch::platform::SandboxStatus::kEntered) {
      ::_exit(2);
    }
    timing.entry = Now() - entryStart;
    FreeImageIO io = imgbatch::StreamIo();
    const double start = Now();
    for (int i = 0; i < conversions; ++i) {
      std::rewind(input);
      FIBITMAP* loaded = FreeImage_LoadFromHandle(FIF_PNG, &io, input, 0);
      FIBITMAP* converted = FreeImage_ConvertTo32Bits(loaded);
      for (const FREE_IMAGE_FORMAT format : {FIF_BMP, FIF_PNG}) {
        std::rewind(output);
        if (::ftruncate(::fileno(output), 0) != 0) ::_exit(3);
        const int flags = format == FIF_PNG ? PNG_Z_BEST_SPEED : 0;
        if (!FreeImage_SaveToHandle(format, converted, &io, output, flags)) ::_exit(4);
        std::fflush(output);
      }
      FreeImage_Unload(converted);
      FreeImage_Unload(loaded);
    }
    timing.conversions = Now() - start;
    if (::write(pipeFds[1], &timing, sizeof timing) != sizeof timing) ::_exit(5);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  Timing timing;
  const bool got = ::read(pipeFds[0], &timing, sizeof timing) == sizeof timing;
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sandbox_bench: the %s child failed (status %d)\n",
                 kModeNames[static_cast<int>(mode)], status);
    std::exit(1);
  }
  return timing;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int conversions = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  if (conversions < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: sandbox_bench [conversions per round] [rounds]\n");
    return 2;
  }
  std::FILE* input = std::tmpfile();
  std::FILE* output = std::tmpfile();
  if (input == nullptr || output == nullptr) return 1;
  WriteInput(input);
  std::vector<double> seconds[3], entry;
  for (int round = 0; round < rounds; ++round) {
    // Each mode goes first, second and third in turn.
    for (int k = 0; k < 3; ++k) {
      const Mode mode = kModes[(round + k) % 3];
      const Timing timing = RunChild(mode, conversions, input, output);
      seconds[static_cast<int>(mode)].push_back(timing.conversions);
      if (mode == Mode::kSandboxed) entry.push_back(timing.entry);
    }
  }
  std::printf("%d conversions (%d x %d PNG -> 32 bits -> BMP and PNG), median of %d rounds\n",
              conversions, kSide, kSide, rounds);
  double median[3];
  for (int m = 0; m < 3; ++m) {
    median[m] = Median(seconds[m]);
    std::printf("  %-10s %8.1f ms  (%.3f ms a conversion)\n", kModeNames[m], median[m] * 1e3,
                median[m] * 1e3 / conversions);
  }
  std::printf("  sandboxed / warmed up  %.4f  (the filter's cost)\n", median[2] / median[1]);
  std::printf("  plain / warmed up      %.4f  (two children that should cost the same)\n",
              median[0] / median[1]);
  std::printf("  entering the sandbox: %.1f us (median)\n", Median(entry) * 1e6);
  return 0;
}
