// The memory budget of a run: what one job needs at its peak, and how much of the budget the
// running jobs hold.
//
// A job's need is known before it decodes, from its input's header: the decoded picture (at the
// depth the decoder gives it), the 32-bit copy, the file's bytes for the own formats, and the
// encoder's buffers, whichever stage of the job holds the most, plus a fixed allowance for the
// libraries' own state. The figures of each format were measured (peak resident and mapped
// memory of a worker through every input and output format, see the comments in the .cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bitmap/bitmap.h"
#include "bitmap/format_code.h"
#include "errors/runtime_error.h"

namespace imgbatch {

// A memory size as the user writes it: a number of bytes, or a number followed by K, M or G
// (powers of 1024, either case). Nothing for anything else, for 0, and for sizes beyond 2^63.
std::optional<std::uint64_t> ParseMemorySize(std::string_view text);

// The default budget: half of what the process may use (physical memory or the control group's
// limit, whichever is lower).
std::uint64_t DefaultMemoryBudget();

// "1.5 GiB", "312 MiB", "900 KiB", "12 bytes".
std::string DescribeBytes(std::uint64_t bytes);

// The peak a job from `input` (with this header, `fileBytes` long) to `output` reaches.
std::uint64_t JobPeakBytes(FormatCode input, FormatCode output, const PictureHeader& header,
                           std::uint64_t fileBytes);

// The run-time error 7 of a job that alone needs more than the budget.
RuntimeError OverBudgetError(const std::string& input, const PictureHeader& header,
                             std::uint64_t need, std::uint64_t budget);

// What the running jobs hold of the budget. Jobs are admitted in the order they ask.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t total) : total_(total) {}

  std::uint64_t total() const { return total_; }
  std::uint64_t inUse() const { return inUse_; }
  // What is not held (everything for a budget of 0).
  std::uint64_t free() const;
  // Whether a job of `need` may start now. A budget of 0 admits everything.
  bool Fits(std::uint64_t need) const;
  void Take(std::uint64_t need) { inUse_ += need; }
  void Give(std::uint64_t need) { inUse_ -= need < inUse_ ? need : inUse_; }

 private:
  std::uint64_t total_;
  std::uint64_t inUse_ = 0;
};

}  // namespace imgbatch
