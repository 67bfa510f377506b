// Job lines from file names.
#include "driver/make_list.h"

#include <ostream>

#include "driver/batch.h"
#include "driver/job_line.h"
#include "driver/list_check.h"
#include "driver/transparency.h"
#include "platform/file_search.h"
#include "platform/lookup.h"
#include "platform/paths.h"

namespace imgbatch {

namespace {

// The extension an output of the format gets.
std::string_view ExtensionOf(FormatCode code) {
  switch (code) {
    case FormatCode::kBmp:
      return "bmp";
    case FormatCode::kIco:
      return "ico";
    case FormatCode::kJpeg:
      return "jpg";
    case FormatCode::kPng:
      return "png";
    case FormatCode::kTiff:
      return "tif";
    case FormatCode::kGif:
      return "gif";
    case FormatCode::kB15:
      return "b15";
    case FormatCode::kTgf:
      return "tgf";
    case FormatCode::kUnknown:
      break;
  }
  return {};
}

std::optional<FormatCode> InputFormatOf(const std::string& file) {
  if (const auto picture = PictureFormatOf(platform::ReadHead(file, 4096))) return picture;
  const std::optional<FormatCode> named = FormatOfExtension(file);
  if (named && IsOwnCodec(*named)) return named;
  return std::nullopt;
}

std::string StemOf(std::string_view path) {
  std::string_view name = platform::NameOf(path);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace

int MakeList(const MakeListRequest& request, std::ostream& out, Reporter& reporter) {
  const auto refuse = [&](const std::string& text) {
    reporter.General(Severity::kError, text + " (see imgbatch --help)", false);
    return kExitUsage;
  };
  const FormatCode output = GetFormatCode(request.format);
  if (!IsKnownFormatName(request.format) || output == FormatCode::kUnknown) {
    return refuse("--make-list: '" + request.format +
                  "' is not a format that can be written (BMP, ICO, JPEG, PNG, TIFF, GIF, B15, "
                  "TGF)");
  }
  if (request.folder.find(',') != std::string::npos) {
    return refuse("--make-list: the folder '" + request.folder + "' holds a comma");
  }
  try {
    ParseTransparencyValue(request.transparent);
  } catch (const RuntimeError&) {
    return refuse("--make-list: T must be a number from -2147483648 to 2147483647, not '" +
                  request.transparent + "' (the files go after --)");
  }
  if (request.files.empty()) return refuse("--make-list: no files given after --");

  std::string folder = request.folder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  int status = kExitAllWritten;
  for (const std::string& file : request.files) {
    if (file.find(',') != std::string::npos) {
      reporter.General(Severity::kError,
                       "'" + file + "' is left out: a name with a comma cannot be listed", false);
      status = kExitSomeNotDone;
      continue;
    }
    if (!platform::FileExists(file)) {
      reporter.General(
          Severity::kError,
          "'" + file + "' is left out: not found" + platform::NotFoundExplanation(file), false);
      status = kExitSomeNotDone;
      continue;
    }
    const std::optional<FormatCode> input = InputFormatOf(file);
    if (!input) {
      reporter.General(Severity::kError,
                       "'" + file +
                           "' is left out: its format cannot be told (no picture signature, and "
                           "not named .b15 or .tgf)",
                       false);
      status = kExitSomeNotDone;
      continue;
    }
    out << file << ',' << FormatName(*input) << ',' << folder << StemOf(file) << '.'
        << ExtensionOf(output) << ',' << FormatName(output) << ',' << request.transparent << '\n';
  }
  out.flush();
  return status;
}

}  // namespace imgbatch
