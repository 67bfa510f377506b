// An input file, opened once and read through its descriptor.
//
// A job opens its input before it decodes, so that everything after the open works on the open
// file alone (a worker that no longer may open files still reads it), and reads it to its end
// rather than trusting a size taken earlier: a file that changes while it is read is read as it
// then is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace imgbatch::platform {

class InputFile {
 public:
  // Opens `path` for reading. Nothing, and `err` set, when it cannot be opened or is not a file
  // (EISDIR for a folder, EINVAL for another kind of file).
  static std::optional<InputFile> Open(const std::string& path, int& err);
  // Takes an open descriptor (its reading position is where reading starts).
  static InputFile FromDescriptor(int fd, std::string path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Every byte from the start to the end of the file. Nothing, and `err` set, on a read error.
  std::optional<std::vector<std::uint8_t>> ReadAll(int& err);
  // A stdio stream on the file from its start, for readers that seek (the image library's).
  std::FILE* Stream();

 private:
  InputFile(int fd, std::string path);

  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  std::string path_;
};

}  // namespace imgbatch::platform
