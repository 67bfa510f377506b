// Option parsing with CLI11, and the wiring of a run.
#include "driver/command_line.h"

#include <unistd.h>

#include <FreeImage.h>
#include <CLI/CLI.hpp>
#include <iostream>

#include "driver/batch.h"
#include "driver/report.h"
#include "errors/runtime_error.h"

namespace imgbatch {

std::string ProgramName(std::string_view argv0) {
  const auto slash = argv0.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  return base.empty() ? std::string("imgbatch") : std::string(base);
}

std::string UsageText(std::string_view program) {
  std::string text = "Command Line: " + std::string(program) + " [ConvertListFile].lst\n";
  text += "\n";
  text += "ConvertListFile Format:\n";
  text += "InputFileName,InputFileNameFormat,OutputFileName,OutputFileNameFormat,Transparent\n";
  text += "Support Format: BMP,ICO,JPEG,PNG,TIFF,GIF,B15,TGF\n";
  text += "\n";
  text += "This software uses the FreeImage open source image library.\n";
  return text;
}

std::optional<std::string> ListPathFromArgumentText(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::string(text);
  if (text.size() < 2) return std::nullopt;  // one double quote: the path would be -1 long
  return std::string(text.substr(1, text.size() - 2));
}

int Main(int argc, char** argv) {
  const std::string program = ProgramName(argc > 0 ? argv[0] : "imgbatch");
  CLI::App app{"Converts the images named in a list file, one job per line.", program};
  app.footer(UsageText(program));
  std::vector<std::string> words;
  BatchOptions options;
  options.jobs = AvailableProcessors();
  bool quiet = false, verbose = false, progress = false, noProgress = false;
  app.add_option("-j,--jobs", options.jobs,
                 "jobs at once (default: the processors this process may use; 1 runs them one "
                 "after another)")
      ->check(CLI::Range(1, 4096));
  app.add_flag("-k,--keep-going", options.keepGoing,
               "a run-time error ends only its own job; the batch goes on");
  app.add_flag("-n,--dry-run", options.dryRun,
               "read and check the whole list; convert and write nothing");
  app.add_flag("-q,--quiet", quiet, "no warnings and no summary (errors are always shown)");
  app.add_flag("-v,--verbose", verbose, "one line per job, and the image library's messages");
  auto* on = app.add_flag("--progress", progress,
                          "show the progress line even when stderr is not a terminal");
  auto* off = app.add_flag("--no-progress", noProgress, "never show the progress line");
  on->excludes(off);
  app.set_version_flag("--version", std::string(program) + " " + IMGBATCH_VERSION + " (FreeImage " +
                                        FreeImage_GetVersion() + ")");
  app.add_option("ARG", words, "the list file (\"-\" reads it from standard input)");
  app.allow_extras(false);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << app.version() << "\n";
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << program << ": " << error.what() << " (see " << program << " --help)\n";
    return kExitUsage;
  }

  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  if (text.empty()) {
    std::cerr << UsageText(program);
    return kExitUsage;
  }
  const std::optional<std::string> listPath = ListPathFromArgumentText(text);
  ReportSettings settings;
  settings.program = program;
  settings.list = listPath ? *listPath : text;
  settings.quiet = quiet;
  settings.verbose = verbose;
  settings.progress = progress || (!noProgress && ::isatty(STDERR_FILENO));
  Reporter reporter(settings);
  if (!listPath) {
    reporter.General(Severity::kError,
                     RuntimeErrorText(static_cast<int>(ErrorNumber::kInvalidCall),
                                      "the argument is one double quote alone"),
                     false);
    return kExitUsage;
  }
  options.listPath = *listPath;
  try {
    return RunBatch(options, reporter);
  } catch (const std::exception& error) {
    // Only the system can fail here (no process or pipe to be had); jobs report their own errors.
    reporter.General(Severity::kError, std::string("cannot go on: ") + error.what(), false);
    return kExitStopped;
  }
}

}  // namespace imgbatch
