// Line splitting for list files.
#include "driver/list_file.h"

namespace imgbatch {

std::optional<std::string> ListFileReader::NextLine() {
  int c = std::getc(stream_);
  if (c == EOF) return std::nullopt;
  std::string line;
  while (c != EOF && c != '\r' && c != '\n') {
    line.push_back(static_cast<char>(c));
    c = std::getc(stream_);
  }
  if (c == '\r') {
    const int next = std::getc(stream_);
    if (next != '\n' && next != EOF) std::ungetc(next, stream_);
  }
  return line;
}

}  // namespace imgbatch
