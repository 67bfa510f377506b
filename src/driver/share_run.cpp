// The lines of a share, and the list as the share plan reads it.
#include "driver/share_run.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "driver/job_line.h"
#include "driver/list_check.h"
#include "driver/list_file.h"
#include "driver/path_key.h"
#include "driver/transparency.h"
#include "errors/runtime_error.h"
#include "platform/file_access.h"
#include "platform/file_search.h"
#include "platform/paths.h"

namespace imgbatch {

LineSelection LineSelection::Of(const std::vector<std::int64_t>& lines) {
  LineSelection selection;
  selection.all_ = false;
  for (const std::int64_t line : lines) {
    if (line >= 1) selection.chosen_.push_back(line);
  }
  std::sort(selection.chosen_.begin(), selection.chosen_.end());
  selection.chosen_.erase(std::unique(selection.chosen_.begin(), selection.chosen_.end()),
                          selection.chosen_.end());
  return selection;
}

LineSelection LineSelection::OfShare(const ShardPlan& plan, const std::vector<ShardLine>& lines,
                                     std::int32_t share) {
  std::vector<std::int64_t> chosen;
  for (std::size_t i = 0; i < lines.size() && i < plan.shardOfLine.size(); ++i) {
    if (plan.shardOfLine[i] == share) chosen.push_back(lines[i].line);
  }
  return Of(chosen);
}

bool LineSelection::Has(std::int64_t line) const {
  return all_ || std::binary_search(chosen_.begin(), chosen_.end(), line);
}

std::int64_t LineSelection::CountUpTo(std::int64_t lineCount) const {
  if (lineCount <= 0) return 0;
  if (all_) return lineCount;
  return std::upper_bound(chosen_.begin(), chosen_.end(), lineCount) - chosen_.begin();
}

std::int64_t LineSelection::Last() const {
  return chosen_.empty() ? 0 : chosen_.back();
}

LineSelection LineSelection::And(const LineSelection& other) const {
  if (all_) return other;
  if (other.all_) return *this;
  LineSelection both;
  both.all_ = false;
  std::set_intersection(chosen_.begin(), chosen_.end(), other.chosen_.begin(), other.chosen_.end(),
                        std::back_inserter(both.chosen_));
  return both;
}

namespace {

// PathKey for many paths in few folders: a folder's key is found once, and a name in it is
// appended. That is PathKey's own result whenever the name is not a symbolic link (PathKey
// resolves one that exists) and not "." or ".."; for those, and for a path that ends in '/',
// PathKey itself is asked. A name in a folder that does not exist is looked at no further.
class PathKeys {
 public:
  // The key of `path`; `status` gets what lstat says of it (nothing for a missing folder).
  std::string Of(const std::string& path, platform::PathStatus& status) {
    status = {};
    if (path.empty()) return {};
    const std::string_view name = platform::NameOf(path);
    if (name.empty() || name == "." || name == "..") {
      status = platform::StatusOf(path);
      return PathKey(path);
    }
    const std::string folder = platform::FolderOf(path);
    auto known = folders_.find(folder);
    if (known == folders_.end()) {
      known = folders_.emplace(folder, Folder{PathKey(folder), platform::StatusOf(folder).exists})
                  .first;
    }
    if (known->second.exists) {
      status = platform::StatusOf(path);
      if (status.symbolicLink) return PathKey(path);
    }
    const std::string& key = known->second.key;
    std::string joined;
    joined.reserve(key.size() + 1 + name.size());
    joined += key;
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += name;
    return joined;
  }

 private:
  struct Folder {
    std::string key;
    bool exists = false;
  };
  std::unordered_map<std::string, Folder> folders_;
};

}  // namespace

std::vector<ShardLine> ReadShardLines(int list, std::int64_t expected) {
  ListFileReader reader(list);
  PathKeys keys;
  std::vector<ShardLine> lines;
  if (expected > 0) lines.reserve(static_cast<std::size_t>(expected));
  std::int64_t number = 0;
  while (std::optional<std::string> text = reader.NextLine()) {
    ShardLine line;
    line.line = ++number;
    // As the batch reads it: a byte-order mark is no part of the first input's path.
    if (line.line == 1 && text->starts_with(kUtf8ByteOrderMark)) {
      text->erase(0, kUtf8ByteOrderMark.size());
    }
    JobFields fields;
    try {
      // What makes a line no job, as preparing it in the batch finds it.
      if (text->empty()) throw RuntimeError(ErrorNumber::kTypeMismatch, "blank line");
      fields = SplitJobLine(*text);
      ParseTransparencyValue(fields.transparent);
    } catch (const RuntimeError&) {
      line.prepared = false;
      lines.push_back(std::move(line));
      continue;
    }
    const std::string& input = fields.inputFileName;
    platform::PathStatus inputStatus, outputStatus;
    line.inputKey = keys.Of(input, inputStatus);
    line.outputKey = keys.Of(fields.outputFileName, outputStatus);
    line.wildcardInput = platform::HasWildcard(input);
    if (line.wildcardInput) {
      // The key of "dir/*.png" keeps its last component as it stands, so its folder part is the
      // folder's key, as an output's folder is.
      line.wildcardFolderKey = std::string(FolderOfKey(line.inputKey));
    } else {
      line.inputBytes = inputStatus.regularSize.value_or(0);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace imgbatch
