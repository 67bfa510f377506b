// Helpers for tests that run the built tool on real files in a temporary folder.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace imgbatch::testing {

// Writes `lines` (joined by LF) to FOLDER/list.lst and runs the tool on it in FOLDER.
ToolResult RunList(const TempDir& dir, const std::vector<std::string>& lines,
                   const std::vector<std::string>& options = {});

// The lines of a tool's standard error.
std::vector<std::string> ErrLines(const ToolResult& result);
// Error lines without the closing summary.
std::vector<std::string> MessageLines(const ToolResult& result);

// Copies a PngSuite file into the folder under `name`.
void CopyPngSuite(const TempDir& dir, const std::string& file, const std::string& name);

// Hidden names left in the folder (temporary files would show up here).
std::vector<std::string> HiddenNames(const TempDir& dir);

// Decodes a file in a library format to 32 bits as the tool reads its inputs (null when it does
// not decode): PNG samples as stored, BMP by the own reader.
Bitmap Load(const std::filesystem::path& path, FormatCode code);

}  // namespace imgbatch::testing
