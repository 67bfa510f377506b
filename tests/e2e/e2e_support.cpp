// Running the tool on list files in temporary folders.
#include "e2e_support.h"

#include <sstream>

namespace imgbatch::testing {

ToolResult RunList(const TempDir& dir, const std::vector<std::string>& lines,
                   const std::vector<std::string>& options) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  WriteText(dir / "list.lst", text);
  std::vector<std::string> args = options;
  args.push_back("list.lst");
  return RunTool(args, dir.path());
}

std::vector<std::string> ErrLines(const ToolResult& result) {
  std::vector<std::string> lines;
  std::istringstream in(result.err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> MessageLines(const ToolResult& result) {
  std::vector<std::string> lines = ErrLines(result);
  if (!lines.empty() && lines.back().find(" written, ") != std::string::npos) lines.pop_back();
  return lines;
}

void CopyPngSuite(const TempDir& dir, const std::string& file, const std::string& name) {
  WriteBytes(dir / name, ReadBytes(PngSuiteDir() / file));
}

std::vector<std::string> HiddenNames(const TempDir& dir) {
  std::vector<std::string> hidden;
  for (const auto& name : dir.Names()) {
    if (!name.empty() && name[0] == '.') hidden.push_back(name);
  }
  return hidden;
}

Bitmap Load(const std::filesystem::path& path, FormatCode code) {
  return LoadPicture(code, path.string()).bitmap;
}

}  // namespace imgbatch::testing
