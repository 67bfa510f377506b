// Reading a list file line by line.
//
// CR LF, a lone CR and a lone LF each end a line; the last line needs no line end. Every line, a
// blank one included, is a job line. Lines are bytes: nothing is decoded or trimmed.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace imgbatch {

class ListFileReader {
 public:
  // Reads from an open stream; the reader does not close it.
  explicit ListFileReader(std::FILE* stream) : stream_(stream) {}

  // The next line without its line end, or nothing at the end of the file.
  std::optional<std::string> NextLine();

 private:
  std::FILE* stream_;
};

}  // namespace imgbatch
