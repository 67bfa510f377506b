// Line splitting for list files, over single reads that may wait or not.
#include "driver/list_file.h"

#include <algorithm>
#include <cerrno>

#include "platform/descriptors.h"

namespace imgbatch {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

bool IsLineEnd(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

ListFileReader::ListFileReader(int fd) : fd_(fd), buffer_(kBufferBytes) {}

ListFileReader::Status ListFileReader::Fill(bool wait) {
  while (true) {
    if (!wait && !platform::ReadableNow(fd_)) return Status::kNotYet;
    const std::ptrdiff_t got = platform::ReadOnce(fd_, buffer_.data(), buffer_.size());
    if (got < 0) {
      if (errno == EINTR) {
        if (wait) continue;
        return Status::kNotYet;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait) return Status::kNotYet;
        platform::WaitUntilReadable(fd_);
        continue;
      }
      error_ = errno;
      return Status::kReadError;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return got == 0 ? Status::kEnd : Status::kLine;
  }
}

ListFileReader::Status ListFileReader::Next(std::string& line, bool wait) {
  while (!finished_) {
    if (begin_ < end_ && skipLf_) {
      skipLf_ = false;
      if (buffer_[begin_] == '\n') ++begin_;
      continue;
    }
    if (begin_ < end_) {
      const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
      const auto to = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
      const auto stop = std::find_if(from, to, IsLineEnd);
      const auto take = static_cast<std::size_t>(stop - from);
      if (partial_.size() + take > kLongestLine) {
        finished_ = Status::kTooLong;
        break;
      }
      partial_.append(from, stop);
      begin_ += take;
      if (stop == to) continue;
      skipLf_ = *stop == '\r';
      ++begin_;
      line = std::move(partial_);
      partial_.clear();
      return Status::kLine;
    }
    const Status filled = Fill(wait);
    if (filled == Status::kNotYet) return filled;
    if (filled == Status::kEnd && !partial_.empty()) {
      // The last line needs no line end.
      finished_ = filled;
      line = std::move(partial_);
      partial_.clear();
      return Status::kLine;
    }
    if (filled != Status::kLine) finished_ = filled;
  }
  partial_.clear();  // a line cut by an error or too long is never handed out
  return *finished_;
}

std::optional<std::string> ListFileReader::NextLine() {
  std::string line;
  if (Next(line, true) != Status::kLine) return std::nullopt;
  return line;
}

}  // namespace imgbatch
