// Reading a list file line by line, from a descriptor.
//
// CR LF, a lone CR and a lone LF each end a line; the last line needs no line end. Every line, a
// blank one included, is a job line. Lines are bytes: nothing is decoded or trimmed.
//
// A line is handed out as soon as its end has been read, so that the jobs of a list that comes
// from a pipe run while the rest is still being written. A read error ends the reading for good
// (a line it cut is not handed out), and so does a line longer than kLongestLine: no path or field
// comes near it, so such a file is not a list file, and the rest of it is not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imgbatch {

class ListFileReader {
 public:
  static constexpr std::size_t kLongestLine = std::size_t{1} << 20;

  enum class Status : std::uint8_t {
    kLine,       // a line was read
    kEnd,        // the end of the list
    kNotYet,     // no whole line is there yet, and reading more would wait
    kReadError,  // the system refused a read (error() says why)
    kTooLong,    // a line longer than kLongestLine
  };

  // Reads from an open descriptor; the reader does not close it.
  explicit ListFileReader(int fd);

  // The next line without its line end. With `wait` false, kNotYet instead of waiting for more
  // input (the descriptor may then be polled for reading). The end, an error and a line too long
  // stay: every later call gives them again.
  Status Next(std::string& line, bool wait);
  // The next line, waiting for it; nothing at the end or when the reading failed.
  std::optional<std::string> NextLine();

  int fd() const { return fd_; }
  // The errno of a failed read (kReadError).
  int error() const { return error_; }

 private:
  // Reads once into the empty buffer; kLine when bytes came (or nothing changed), else the
  // status that ends the reading or kNotYet.
  Status Fill(bool wait);

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string partial_;  // the bytes of the line being read
  bool skipLf_ = false;  // the last line ended in CR: an LF right after it belongs to that end
  std::optional<Status> finished_;
  int error_ = 0;
};

}  // namespace imgbatch
