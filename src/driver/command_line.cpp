// Option parsing with CLI11, and the wiring of a run.
#include "driver/command_line.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "bitmap/bitmap.h"
#include "driver/batch.h"
#include "driver/memory_budget.h"
#include "driver/report.h"
#include "errors/runtime_error.h"
#include "platform/paths.h"
#include "platform/system_info.h"

namespace imgbatch {

std::string ProgramName(std::string_view argv0) {
  std::string_view base = platform::NameOf(argv0);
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

namespace {

// What the command line asks for, once parsed.
struct Request {
  BatchOptions options;
  std::vector<std::string> words;  // the list file's name, in words
  bool quiet = false;
  bool verbose = false;
  bool progress = false;
  bool noProgress = false;
};

void DefineOptions(CLI::App& app, Request& request, const std::string& program) {
  app.add_option("-j,--jobs", request.options.jobs,
                 "jobs at once (default: the processors this process may use; 1 runs them one "
                 "after another)")
      ->check(CLI::Range(1, 4096));
  app.add_option_function<std::string>(
         "--memory",
         [&request](const std::string& text) {
           request.options.memoryBudget = ParseMemorySize(text).value_or(0);
         },
         "the memory all jobs together may use: bytes, or a number with K, M or G (powers of "
         "1024; default: half of physical memory or of the control group's limit)")
      ->type_name("SIZE")
      ->check(CLI::Validator(
          [](std::string& text) {
            return ParseMemorySize(text) ? std::string()
                                         : "'" + text +
                                               "' is not a memory size (bytes, or a number "
                                               "above 0 with K, M or G)";
          },
          "SIZE"));
  app.add_flag("-k,--keep-going", request.options.keepGoing,
               "a run-time error ends only its own job; the batch goes on");
  app.add_flag("-n,--dry-run", request.options.dryRun,
               "read and check the whole list; convert and write nothing");
  app.add_flag("-q,--quiet", request.quiet, "no warnings and no summary (errors are always shown)");
  app.add_flag("-v,--verbose", request.verbose,
               "one line per job, and the image library's messages");
  auto* on = app.add_flag("--progress", request.progress,
                          "show the progress line even when stderr is not a terminal");
  auto* off = app.add_flag("--no-progress", request.noProgress, "never show the progress line");
  on->excludes(off);
  app.set_version_flag("--version",
                       program + " " + IMGBATCH_VERSION + " (FreeImage " + LibraryVersion() + ")");
  app.add_option("ARG", request.words, "the list file (\"-\" reads it from standard input)");
  app.allow_extras(false);
}

// Parses the command line; an exit status when there is nothing to run (help, version, a usage
// error).
std::optional<int> Parse(CLI::App& app, int argc, char** argv, const std::string& program) {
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
  return std::nullopt;
}

std::string JoinedWords(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

ReportSettings SettingsFor(const Request& request, const std::string& program,
                           const std::string& list) {
  ReportSettings settings;
  settings.program = program;
  settings.list = list;
  settings.quiet = request.quiet;
  settings.verbose = request.verbose;
  settings.progress = request.progress || (!request.noProgress && platform::IsTerminal(stderr));
  return settings;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string program = ProgramName(argc > 0 ? argv[0] : "imgbatch");
  CLI::App app{"Converts the images named in a list file, one job per line.", program};
  app.footer(UsageText(program));
  Request request;
  request.options.jobs = platform::AvailableProcessors();
  request.options.memoryBudget = DefaultMemoryBudget();
  DefineOptions(app, request, program);
  if (const std::optional<int> status = Parse(app, argc, argv, program)) return *status;

  const std::string text = JoinedWords(request.words);
  if (text.empty()) {
    std::cerr << UsageText(program);
    return kExitUsage;
  }
  const std::optional<std::string> listPath = ListPathFromArgumentText(text);
  Reporter reporter(SettingsFor(request, program, listPath ? *listPath : text));
  if (!listPath) {
    reporter.General(
        Severity::kError,
        RuntimeError(ErrorNumber::kInvalidCall, "the argument is one double quote alone").what(),
        false);
    return kExitUsage;
  }
  request.options.listPath = *listPath;
  try {
    return RunBatch(request.options, reporter);
  } catch (const std::exception& error) {
    // Only the system can fail here (no process or pipe to be had); jobs report their own errors.
    reporter.General(Severity::kError, std::string("cannot go on: ") + error.what(), false);
    return kExitStopped;
  }
}

}  // namespace imgbatch
