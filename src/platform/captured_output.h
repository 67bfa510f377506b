// What the libraries of a worker print, caught instead of reaching the terminal.
//
// The libraries under the image library write warnings straight to standard error (libtiff's
// notes on unknown tags, for one). In a worker, standard output and standard error go into a
// memory file, and each job takes what was written during it as its messages; standard input is
// /dev/null.
#pragma once

#include <string>
#include <vector>

namespace imgbatch::platform {

class CapturedOutput {
 public:
  // Redirects this process's standard streams. Without a memory file they stay as they are.
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // The non-empty lines written since the last call, and the memory file emptied.
  std::vector<std::string> TakeLines();

 private:
  int fd_ = -1;
};

}  // namespace imgbatch::platform
