// The lines of a share, and the list as the share plan reads it.
#include "driver/share_run.h"

#include <algorithm>

#include "driver/job.h"
#include "driver/list_file.h"
#include "driver/path_key.h"
#include "errors/runtime_error.h"
#include "platform/file_access.h"
#include "platform/file_search.h"

namespace imgbatch {

LineSelection LineSelection::Of(const std::vector<std::int64_t>& lines) {
  LineSelection selection;
  selection.all_ = false;
  std::int64_t last = 0;
  for (const std::int64_t line : lines) last = std::max(last, line);
  selection.chosen_.assign(static_cast<std::size_t>(last), false);
  for (const std::int64_t line : lines) {
    if (line >= 1) selection.chosen_[static_cast<std::size_t>(line - 1)] = true;
  }
  return selection;
}

LineSelection LineSelection::OfShare(const ShardPlan& plan, const std::vector<ShardLine>& lines,
                                     std::int32_t share) {
  LineSelection selection;
  selection.all_ = false;
  std::int64_t last = 0;
  for (const ShardLine& line : lines) last = std::max(last, line.line);
  selection.chosen_.assign(static_cast<std::size_t>(last), false);
  for (std::size_t i = 0; i < lines.size() && i < plan.shardOfLine.size(); ++i) {
    if (plan.shardOfLine[i] == share && lines[i].line >= 1) {
      selection.chosen_[static_cast<std::size_t>(lines[i].line - 1)] = true;
    }
  }
  return selection;
}

std::int64_t LineSelection::CountUpTo(std::int64_t lineCount) const {
  if (lineCount <= 0) return 0;
  if (all_) return lineCount;
  const auto end = std::min(chosen_.size(), static_cast<std::size_t>(lineCount));
  return std::count(chosen_.begin(), chosen_.begin() + static_cast<std::ptrdiff_t>(end), true);
}

std::int64_t LineSelection::Last() const {
  for (std::size_t i = chosen_.size(); i > 0; --i) {
    if (chosen_[i - 1]) return static_cast<std::int64_t>(i);
  }
  return 0;
}

LineSelection LineSelection::And(const LineSelection& other) const {
  if (all_) return other;
  if (other.all_) return *this;
  LineSelection both;
  both.all_ = false;
  both.chosen_.assign(std::min(chosen_.size(), other.chosen_.size()), false);
  for (std::size_t i = 0; i < both.chosen_.size(); ++i) {
    both.chosen_[i] = chosen_[i] && other.chosen_[i];
  }
  return both;
}

std::vector<ShardLine> ReadShardLines(std::FILE* list) {
  ListFileReader reader(list);
  std::vector<ShardLine> lines;
  std::int64_t number = 0;
  while (const std::optional<std::string> text = reader.NextLine()) {
    ShardLine line;
    line.line = ++number;
    Job job;
    try {
      if (text->empty()) throw RuntimeError(ErrorNumber::kTypeMismatch, "blank line");
      job = PrepareJob(*text, line.line);
    } catch (const RuntimeError&) {
      line.prepared = false;
      lines.push_back(std::move(line));
      continue;
    }
    const std::string& input = job.fields.inputFileName;
    line.inputKey = PathKey(input);
    line.outputKey = PathKey(job.fields.outputFileName);
    line.wildcardInput = platform::HasWildcard(input);
    if (line.wildcardInput) {
      // The key of "dir/*.png" keeps its last component as it stands, so its folder part is the
      // folder's key, as an output's folder is.
      line.wildcardFolderKey = std::string(FolderOfKey(line.inputKey));
    } else {
      line.inputBytes = platform::RegularFileSize(input).value_or(0);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace imgbatch
