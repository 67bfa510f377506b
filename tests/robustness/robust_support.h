// Helpers of the robustness tests: the tool as a child process under limits (address space,
// file size, another user, a time bound, a preloaded wrapper), with its peak memory; reading its
// messages back per line; and pictures made to order.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/format_code.h"
#include "support/test_support.h"

namespace imgbatch::testing {

// Every output format, with the extension its test files get.
struct OutputFormat {
  const char* name;
  const char* extension;
  FormatCode code;
};

inline constexpr OutputFormat kOutputs[] = {
    {"BMP", "bmp", FormatCode::kBmp},   {"ICO", "ico", FormatCode::kIco},
    {"JPEG", "jpg", FormatCode::kJpeg}, {"PNG", "png", FormatCode::kPng},
    {"TIFF", "tif", FormatCode::kTiff}, {"GIF", "gif", FormatCode::kGif},
    {"B15", "b15", FormatCode::kB15},   {"TGF", "tgf", FormatCode::kTgf},
};

// How the tool is started.
struct Launch {
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::filesystem::path program = ToolPath();
  std::vector<std::string> environment;  // NAME=VALUE entries added to (or replacing) ours
  std::uint64_t addressSpaceBytes = 0;   // RLIMIT_AS of the tool and its workers; 0: unlimited
  std::uint64_t fileSizeBytes = 0;       // RLIMIT_FSIZE, SIGXFSZ ignored (write() says EFBIG)
  std::optional<uid_t> user;             // run as this user (and its own group) when set
  std::optional<gid_t> group;
  // The tool is killed (and the run marked timed out) when it has not ended by then.
  std::chrono::seconds timeLimit{60};
};

// What one run did.
struct ToolRun {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
  bool timedOut = false;
  // The largest resident set of the tool or any of its workers, in bytes (wait4's ru_maxrss
  // counts the process and every descendant it reaped; the tool reaps its workers).
  std::uint64_t peakBytes = 0;
};

// The tool running in its own process group; its pipes are drained by Finish().
class RunningTool {
 public:
  explicit RunningTool(const Launch& launch);
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal` to the tool alone, or to its whole process group (workers included).
  void Signal(int signal, bool wholeGroup) const;
  // Reads the pipes for up to `forAtMost`; true when the tool has ended meanwhile.
  bool Pump(std::chrono::milliseconds forAtMost);
  // Waits for the end (killing the group at the time limit) and reaps the tool.
  ToolRun Finish();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  ToolRun run_;
  bool finished_ = false;
};

ToolRun RunLimited(const Launch& launch);

// Writes `lines` to FOLDER/list.lst and runs the tool on it there, with `options` first.
ToolRun RunListLimited(const std::filesystem::path& folder, const std::vector<std::string>& lines,
                       const std::vector<std::string>& options, Launch launch = {});

// Standard error, line by line.
std::vector<std::string> Lines(const std::string& text);

// The messages the tool gave for each line of list.lst ("imgbatch: list.lst:N: TEXT" -> N: TEXT).
std::map<std::int64_t, std::vector<std::string>> MessagesByLine(const std::string& err);

// Copies a PngSuite picture into the folder under `name`.
void PngSuiteCopy(const std::filesystem::path& folder, const std::string& file,
                  const std::string& name);

// Hidden names (temporary files) anywhere in the folder tree.
std::vector<std::string> HiddenFiles(const std::filesystem::path& folder);

// Files of the folder (not recursive) with their bytes, but the list file.
std::map<std::string, std::vector<std::uint8_t>> FolderContents(const std::filesystem::path& dir);

// A picture with every channel varying, alpha in wide bands of 255, 128 and 0; deterministic.
Bitmap PatternBitmap(std::int32_t width, std::int32_t height);
// A picture of seeded noise in every channel, alpha 255.
Bitmap NoiseBitmap(std::int32_t width, std::int32_t height, std::uint32_t seed);
// Saves as PNG through the library (fastest compression); throws when it cannot.
void SavePng(FIBITMAP* bitmap, const std::filesystem::path& path);

// The tool's own decoders, on a file (null when it does not decode; run-time errors pass).
Bitmap LoadOwn(const std::filesystem::path& path, FormatCode code);

// Sends this process's standard error to /dev/null while it lives (the libraries under the
// image library print warnings of their own there).
class QuietStandardError {
 public:
  QuietStandardError();
  ~QuietStandardError();
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_ = -1;
};

// Whether the run-time limits and preloaded wrappers of these tests can work: not under the
// sanitizers, whose runtimes reserve terabytes of address space and must be loaded first.
bool LimitsWork();

// The test wrapper library that makes the image library crash on marked inputs.
std::filesystem::path CrashWrapperPath();
// The test wrapper library that cuts marked inputs to half as they are opened.
std::filesystem::path ShrinkWrapperPath();

}  // namespace imgbatch::testing
