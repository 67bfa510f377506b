// The lines of a share, and the list as the share plan reads it.
#include "driver/share_run.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>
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
#include "platform/threads.h"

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

LineSelection LineSelection::OfShare(const ShardPlan& plan, const std::vector<KeyedLine>& lines,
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

// Lines read before their paths are looked at, on several threads, and the lines one thread
// takes at a time.
constexpr std::size_t kLinesAtOnce = 32768;
constexpr std::size_t kLinesAPiece = 512;

// One line of a batch: its text, then what the plan needs of it.
struct BatchLine {
  std::string text;
  ShardLine line;
  LineKeyHashes hashes;
};

// The line as the plan sees it, from its text (line.line already set).
void Prepare(BatchLine& entry, PathKeys& keys) {
  ShardLine& line = entry.line;
  line.prepared = true;
  line.wildcardInput = false;
  line.wildcardFolderKey.clear();
  line.inputBytes = 0;
  line.inputKey.clear();
  line.outputKey.clear();
  JobFields fields;
  try {
    // What makes a line no job, as preparing it in the batch finds it.
    if (entry.text.empty()) throw RuntimeError(ErrorNumber::kTypeMismatch, "blank line");
    fields = SplitJobLine(entry.text);
    ParseTransparencyValue(fields.transparent);
  } catch (const RuntimeError&) {
    line.prepared = false;
    entry.hashes = {};
    return;
  }
  platform::PathStatus inputStatus, outputStatus;
  keys.Of(fields.inputFileName, line.inputKey, inputStatus);
  keys.Of(fields.outputFileName, line.outputKey, outputStatus);
  line.wildcardInput = platform::HasWildcard(fields.inputFileName);
  if (line.wildcardInput) {
    // The key of "dir/*.png" keeps its last component as it stands, so its folder part is the
    // folder's key, as an output's folder is.
    line.wildcardFolderKey = FolderOfKey(line.inputKey);
  } else {
    line.inputBytes = inputStatus.regularSize.value_or(0);
  }
  entry.hashes = KeyHashesOf(line);
}

// Reads the whole list a batch at a time; the lines of a batch are prepared on several threads
// (parsed, their paths looked at, their keys and key hashes found), then `take` gets the batch's
// first `count` entries, in list order.
void ReadBatches(
    int list,
    const std::function<void(const std::vector<BatchLine>& batch, std::size_t count)>& take) {
  ListFileReader reader(list);
  std::vector<BatchLine> batch(kLinesAtOnce);  // kept from batch to batch, with their strings
  std::vector<PathKeys> keys(platform::ThreadsFor(kLinesAtOnce / kLinesAPiece));
  std::int64_t number = 0;
  for (bool more = true; more;) {
    std::size_t count = 0;
    while (count < batch.size()) {
      std::optional<std::string> text = reader.NextLine();
      if (!text) {
        more = false;
        break;
      }
      BatchLine& entry = batch[count++];
      entry.text = std::move(*text);
      entry.line.line = ++number;
      // As the batch reads it: a byte-order mark is no part of the first input's path.
      if (number == 1 && entry.text.starts_with(kUtf8ByteOrderMark)) {
        entry.text.erase(0, kUtf8ByteOrderMark.size());
      }
    }
    if (count == 0) break;
    const std::size_t pieces = (count + kLinesAPiece - 1) / kLinesAPiece;
    platform::RunOnThreads(pieces, [&](std::size_t piece, std::size_t thread) {
      const std::size_t end = std::min(count, (piece + 1) * kLinesAPiece);
      for (std::size_t i = piece * kLinesAPiece; i < end; ++i) Prepare(batch[i], keys[thread]);
    });
    take(batch, count);
  }
}

}  // namespace

void ForEachShardLine(int list, const std::function<void(const ShardLine&)>& take) {
  ReadBatches(list, [&](const std::vector<BatchLine>& batch, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) take(batch[i].line);
  });
}

KeyedLines ReadShardLines(int list, std::int64_t expected) {
  // How far ahead of the key it numbers the loop asks for a key's slot.
  constexpr std::size_t kAhead = 8;
  KeyedLines keyed;
  const auto room = static_cast<std::size_t>(std::max<std::int64_t>(expected, 0));
  keyed.lines.reserve(room);
  KeyNumbers files(2 * room);
  KeyNumbers folders;
  ReadBatches(list, [&](const std::vector<BatchLine>& batch, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) {
        const LineKeyHashes& ahead = batch[i + kAhead].hashes;
        if (ahead.input != 0) files.Prefetch(ahead.input);
        if (ahead.output != 0) files.Prefetch(ahead.output);
      }
      keyed.lines.push_back(KeyLine(batch[i].line, batch[i].hashes, files, folders));
    }
  });
  keyed.files = files.size();
  keyed.folders = folders.size();
  return keyed;
}

}  // namespace imgbatch
