// Report records out, and line selections (from a report or a plain list) back in.
#include "driver/report_record.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "driver/decimal.h"
#include "driver/message_text.h"

namespace imgbatch {

namespace {

// Line numbers above this are refused: no list has a thousand million million lines, and the
// bound keeps the digit loops from overflowing.
constexpr std::int64_t kMaxLineNumber = 1'000'000'000'000'000;

// A report's values nest this deep at most before the reader gives up; records are flat, so this
// is only a guard against a hostile file exhausting the stack.
constexpr int kMaxJsonDepth = 64;

constexpr std::array<std::string_view, 7> kStatusNames = {
    "written", "skipped", "no-picture", "not-written", "failed", "run-time-error", "not-run"};

// 'text' in single quotes, for messages; bytes that are not printable as escapes.
std::string Quoted(std::string_view text) {
  return QuotedPath(text);
}

// The length of the valid UTF-8 sequence at the head of `text`, 0 when its first byte does not
// start one (a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF, a
// truncated sequence).
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, narrowed for some lead bytes
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // below: overlong
    if (lead == 0xED) high = 0x9F;  // above: the surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // below: overlong
    if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void AppendHexEscape(std::string& out, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", value);
  out += text;
}

template <typename Number>
void AppendNumberOrNull(std::string& out, const std::optional<Number>& value) {
  out += value ? std::to_string(*value) : "null";
}

// --- reading --------------------------------------------------------------------------------

// A cursor over one line of a report, with just enough JSON to find a record's members.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\n')) {
      ++pos_;
    }
  }
  bool AtEnd() {
    SkipBlanks();
    return pos_ == text_.size();
  }
  bool Take(char c) {
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A string, its escapes decoded (\u as UTF-8, lone surrogates as their three bytes).
  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string value;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return value;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          value += '"';
          break;
        case '\\':
          value += '\\';
          break;
        case '/':
          value += '/';
          break;
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
          break;
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        case 'u': {
          if (text_.size() - pos_ < 4) return std::nullopt;
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            code <<= 4;
            if (h >= '0' && h <= '9')
              code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
              code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              code |= static_cast<unsigned>(h - 'A' + 10);
            else
              return std::nullopt;
          }
          AppendUtf8(value, code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // An integer (no fraction, no exponent), for "line".
  std::optional<std::int64_t> Integer() {
    SkipBlanks();
    const std::size_t start = pos_;
    std::int64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_++] - '0');
      if (value > kMaxLineNumber) return std::nullopt;
    }
    if (pos_ == start) return std::nullopt;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return std::nullopt;
    }
    return value;
  }

  // Any value, passed over.
  bool SkipValue(int depth) {
    if (depth > kMaxJsonDepth) return false;
    SkipBlanks();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') return String().has_value();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      if (Take(close)) return true;
      do {
        if (c == '{' && (!String() || !Take(':'))) return false;
        if (!SkipValue(depth + 1)) return false;
      } while (Take(','));
      return Take(close);
    }
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return true;
      }
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("+-.eE0123456789").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    return pos_ > start;
  }

 private:
  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool StatusIsRerun(std::string_view status) {
  return status == "failed" || status == "not-run" || status == "run-time-error" ||
         status == "not-written" || status == "no-picture";
}

std::string AtTextLine(std::int64_t textLine, const std::string& what) {
  return "line " + std::to_string(textLine) + ": " + what;
}

std::optional<std::vector<std::int64_t>> SelectionFromReport(std::string_view text,
                                                             std::string& why) {
  std::vector<std::pair<std::int64_t, bool>> records;  // line, run again
  std::int64_t textLine = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++textLine;
    JsonReader reader(text.substr(start, end - start));
    start = end + 1;
    if (reader.AtEnd()) continue;
    if (!reader.Take('{')) {
      why = AtTextLine(textLine, "a report record must be a JSON object");
      return std::nullopt;
    }
    std::optional<std::int64_t> line;
    std::optional<std::string> status;
    bool good = true;
    if (!reader.Take('}')) {
      do {
        const std::optional<std::string> key = reader.String();
        if (!key || !reader.Take(':')) {
          good = false;
        } else if (*key == "line") {
          line = reader.Integer();
          good = line.has_value();
        } else if (*key == "status") {
          status = reader.String();
          good = status.has_value();
        } else {
          good = reader.SkipValue(1);
        }
      } while (good && reader.Take(','));
      good = good && reader.Take('}');
    }
    if (!good || !reader.AtEnd()) {
      why = AtTextLine(textLine, "not a report record (malformed JSON)");
      return std::nullopt;
    }
    if (!line || *line < 1 || !status) {
      why = AtTextLine(textLine, "a report record needs \"line\" (from 1) and \"status\"");
      return std::nullopt;
    }
    if (static_cast<std::int64_t>(records.size()) >= kMaxSelectedLines) {
      why = "more than " + std::to_string(kMaxSelectedLines) + " records";
      return std::nullopt;
    }
    records.emplace_back(*line, StatusIsRerun(*status));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::int64_t> lines;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const bool last = i + 1 == records.size() || records[i + 1].first != records[i].first;
    if (last && records[i].second) lines.push_back(records[i].first);
  }
  return lines;
}

std::optional<std::int64_t> ParseLineNumber(std::string_view text) {
  return ParseDecimal(text, kMaxLineNumber);
}

std::optional<std::vector<std::int64_t>> SelectionFromList(std::string_view text,
                                                           std::string& why) {
  std::vector<std::int64_t> lines;
  std::int64_t selected = 0;
  std::int64_t textLine = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\n') ++textLine;
    if (c == '#') {
      while (pos < text.size() && text[pos] != '\n') ++pos;
      continue;
    }
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() &&
           std::string_view(",# \t\r\n").find(text[pos]) == std::string_view::npos) {
      ++pos;
    }
    const std::string_view token = text.substr(start, pos - start);
    const std::size_t dash = token.find('-');
    const std::optional<std::int64_t> first = ParseLineNumber(token.substr(0, dash));
    const std::optional<std::int64_t> last =
        dash == std::string_view::npos ? first : ParseLineNumber(token.substr(dash + 1));
    if (!first || !last || *first < 1 || *last < *first) {
      why = AtTextLine(textLine,
                       Quoted(token) + " is not a line number or a range A-B with 1 <= A <= B");
      return std::nullopt;
    }
    if (*last - *first >= kMaxSelectedLines - selected) {
      why = AtTextLine(textLine, "more than " + std::to_string(kMaxSelectedLines) + " lines");
      return std::nullopt;
    }
    selected += *last - *first + 1;
    for (std::int64_t line = *first; line <= *last; ++line) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

}  // namespace

std::string_view ReportStatusName(ReportStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) {
      AppendHexEscape(out, 0xDC00u + byte);
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          AppendHexEscape(out, byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string ReportRecord(const ReportFields& fields) {
  std::string out = "{\"line\":" + std::to_string(fields.line);
  out += ",\"input\":" + JsonString(fields.inputFileName);
  out += ",\"input_format\":" + JsonString(fields.inputFileNameFormat);
  out += ",\"output\":" + JsonString(fields.outputFileName);
  out += ",\"output_format\":" + JsonString(fields.outputFileNameFormat);
  out += ",\"transparent\":" + JsonString(fields.transparent);
  out += ",\"status\":" + JsonString(ReportStatusName(fields.status));
  out += ",\"error_number\":";
  AppendNumberOrNull(out, fields.errorNumber);
  out += ",\"error_message\":";
  out += fields.errorMessage ? JsonString(*fields.errorMessage) : "null";
  out += ",\"input_bytes\":";
  AppendNumberOrNull(out, fields.inputBytes);
  out += ",\"output_bytes\":";
  AppendNumberOrNull(out, fields.outputBytes);
  out += ",\"milliseconds\":" + std::to_string(fields.milliseconds);
  out += ",\"share\":";
  out += fields.share ? JsonString(ShardText(*fields.share)) : "null";
  out += "}\n";
  return out;
}

std::optional<std::vector<std::int64_t>> ParseLineSelection(std::string_view text,
                                                            std::string& why) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '{') return SelectionFromReport(text, why);
  return SelectionFromList(text, why);
}

}  // namespace imgbatch
