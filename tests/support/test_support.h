// Helpers shared by the test programs: temporary folders, whole files, small bitmaps made from
// pixel lists, and running the built tool.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "errors/runtime_error.h"
#include "support/case_name.h"

namespace imgbatch::testing {

// The run-time error that `action` raises, or nothing when it returns normally.
template <typename Action>
std::optional<RuntimeError> ErrorOf(Action&& action) {
  try {
    action();
  } catch (const RuntimeError& error) {
    return error;
  }
  return std::nullopt;
}
// The same, as the error's number only.
template <typename Action>
std::optional<ErrorNumber> ErrorNumberOf(Action&& action) {
  const auto error = ErrorOf(action);
  return error ? std::optional<ErrorNumber>(error->number()) : std::nullopt;
}

// The committed test data (tests/data) and the built tool.
std::filesystem::path TestDataDir();
std::filesystem::path PngSuiteDir();
std::filesystem::path ToolPath();
// Every .png of the PngSuite copy, sorted by name (the interlaced/ folder excluded).
std::vector<std::filesystem::path> PngSuiteFiles();

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  // A folder under `base` instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names in the folder (not recursive), sorted.
  std::vector<std::string> Names() const;

 private:
  std::filesystem::path path_;
};

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void WriteText(const std::filesystem::path& path, const std::string& text);
std::string ReadText(const std::filesystem::path& path);

// One pixel as the tests write it: red, green, blue, alpha.
struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
std::ostream& operator<<(std::ostream& out, const Rgba& pixel);

// A 32-bit bitmap from pixels listed top row first, left to right.
Bitmap MakeBitmap(std::int32_t width, std::int32_t height, const std::vector<Rgba>& topDown);
Bitmap SolidBitmap(std::int32_t width, std::int32_t height, Rgba pixel);
// Pixel (x, row) with row 0 the top row.
Rgba PixelAt(FIBITMAP* bitmap, std::int32_t x, std::int32_t row);
// All pixels, top row first.
std::vector<Rgba> Pixels(FIBITMAP* bitmap);
// Saves through the library by path (for making test inputs); false when the library refuses.
bool SaveWithLibrary(FormatCode code, FIBITMAP* bitmap, const std::filesystem::path& path);
// The bytes of the bitmap's ICC profile; none when it has none.
std::vector<std::uint8_t> IccProfileBytes(FIBITMAP* bitmap);

// Runs `body` in a child process as the unprivileged user nobody when this process is root (as
// this user otherwise) and returns what the body returned, so that permission checks hold even
// in a root CI run. `folder` and everything in it is handed to that user first.
std::string AsUnprivilegedUser(const std::filesystem::path& folder,
                               const std::function<std::string()>& body);

// What one run of the tool did.
struct ToolResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};
// Runs the built tool with `args` in folder `cwd`, standard input from /dev/null (or `input`).
ToolResult RunTool(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const std::string& input = {});

}  // namespace imgbatch::testing
