// Readers that are not ours, for the tests that judge an output by what other programs see in it:
// Pillow (through /usr/bin/python3), ImageMagick's convert, icoutils' icotool. Each test skips
// when its reader is not installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codecs/pixel_view.h"

namespace imgbatch::testing {

// What one run of a program printed, and how it ended.
struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with standard input from /dev/null; none when it cannot be
// started (not installed).
std::optional<ProgramRun> RunProgram(const std::vector<std::string>& argv);

// Whether the reader can be used here.
bool HasPillow();
bool HasProgram(const std::string& name);

// The picture in `path` as Pillow or ImageMagick decodes it: bytes red, green, blue, alpha, the
// top row first. A failed decode has a non-zero status and the reader's message in `err`.
ProgramRun PillowRgba(const std::filesystem::path& path);
ProgramRun MagickRgba(const std::filesystem::path& path);
// PillowRgba of many files in one run of Python: their pixels one after the other.
ProgramRun PillowRgbaOfEach(const std::vector<std::filesystem::path>& paths);

// Pixels as the readers above print them: red, green, blue, alpha, the top row first.
std::string RgbaBytes(ConstPixelView picture);

}  // namespace imgbatch::testing
