// Message lines and the progress line.
#include "driver/report.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "driver/message_text.h"

#include "platform/system_info.h"

namespace imgbatch {

namespace {

std::string Duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  const auto whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lldh%02lldm", whole / 3600, (whole / 60) % 60);
  } else if (whole >= 60) {
    std::snprintf(text, sizeof text, "%lldm%02llds", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%llds", whole);
  }
  return text;
}

}  // namespace

Reporter::Reporter(ReportSettings settings, std::FILE* stream)
    : settings_(std::move(settings)), stream_(stream), start_(std::chrono::steady_clock::now()) {}

bool Reporter::Shows(Severity severity) const {
  switch (severity) {
    case Severity::kDetail:
      return settings_.verbose;
    case Severity::kWarning:
      return !settings_.quiet;
    case Severity::kError:
      return true;
  }
  return true;
}

void Reporter::Erase() {
  if (settings_.plainTerminal) {
    // Blanks over the line: a terminal without escape sequences still knows CR.
    std::fputc('\r', stream_);
    for (std::size_t i = 0; i < drawnWidth_; ++i) std::fputc(' ', stream_);
    std::fputc('\r', stream_);
  } else {
    std::fputs("\r\033[K", stream_);
  }
  drawnWidth_ = 0;
}

void Reporter::Emit(const std::string& text) {
  if (progressShown_) Erase();
  std::fputs(settings_.program.c_str(), stream_);
  std::fputs(": ", stream_);
  // Paths and the libraries' texts are in the line: nothing in it may act on the terminal.
  std::fputs(Printable(text).c_str(), stream_);
  std::fputc('\n', stream_);
  if (progressShown_) Redraw();
  std::fflush(stream_);
}

void Reporter::AtLine(std::int64_t line, const JobMessage& message) {
  if (!Shows(message.severity)) return;
  Emit(settings_.list + ":" + std::to_string(line) + ": " + message.text);
}

void Reporter::General(Severity severity, const std::string& text, bool withList) {
  if (!Shows(severity)) return;
  Emit(withList ? settings_.list + ": " + text : text);
}

void Reporter::RuntimeErrorAt(std::int64_t line, const RuntimeError& error) {
  const std::string where =
      line > 0 ? settings_.list + ":" + std::to_string(line) + ": " : settings_.list + ": ";
  Emit(where + error.Message());
}

void Reporter::Progress(std::int64_t done, std::int64_t total, const std::string& current) {
  if (!settings_.progress) return;
  done_ = done;
  total_ = total;
  current_ = current;
  const auto now = std::chrono::steady_clock::now();
  // A few redraws a second are enough for the eye and cost nothing.
  if (progressShown_ && now - lastDraw_ < std::chrono::milliseconds(100) && done != total) return;
  lastDraw_ = now;
  if (progressShown_) Erase();
  progressShown_ = true;
  Redraw();
  std::fflush(stream_);
}

void Reporter::Redraw() {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0.0;
  char head[160];
  if (total_ > 0) {
    const double left = rate > 0 ? static_cast<double>(total_ - done_) / rate : NAN;
    std::snprintf(head, sizeof head, "%lld/%lld %3d%% %.1f jobs/s, %s left", (long long)done_,
                  (long long)total_, static_cast<int>(100 * done_ / total_), rate,
                  Duration(left).c_str());
  } else {
    std::snprintf(head, sizeof head, "%lld done, %.1f jobs/s", (long long)done_, rate);
  }
  std::string line = head;
  const auto width = static_cast<std::size_t>(platform::TerminalWidth(stream_) - 1);
  const std::string current = Printable(current_);
  if (!current.empty()) line += ": " + current;
  if (line.size() > width) {
    // The end of a long path is the file's name: keep it, and cut the path's start.
    const std::string_view ellipsis = "...";
    const std::size_t room = width > std::strlen(head) + 2 + ellipsis.size()
                                 ? width - std::strlen(head) - 2 - ellipsis.size()
                                 : 0;
    line = std::string(head).substr(0, width);
    if (room > 0 && !current.empty()) {
      line += ": ";
      line += ellipsis;
      line += current.substr(current.size() > room ? current.size() - room : 0);
    }
  }
  std::fputs(line.c_str(), stream_);
  drawnWidth_ = line.size();
}

void Reporter::EndProgress() {
  if (!progressShown_) return;
  Erase();
  std::fflush(stream_);
  progressShown_ = false;
}

}  // namespace imgbatch
