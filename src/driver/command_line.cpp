// Option parsing with CLI11, and the wiring of a run.
#include "driver/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "bitmap/bitmap.h"
#include "codecs/png/png_writer.h"
#include "driver/batch.h"
#include "driver/make_list.h"
#include "driver/memory_budget.h"
#include "driver/report.h"
#include "driver/shard.h"
#include "driver/shard_choice.h"
#include "errors/runtime_error.h"
#include "platform/file_search.h"
#include "platform/lookup.h"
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

// The option groups of --help, in the order it shows them. An option joins its group with
// ->group(...) (options that split a list among machines go in kSharding); a group of another
// name comes after these, and a group without options is not shown.
constexpr const char* kRunning = "Running";
constexpr const char* kMessages = "Messages";
constexpr const char* kEncoders = "Encoders (for every job of the run)";
constexpr const char* kSharding = "Sharding";
constexpr std::array<const char*, 4> kGroupOrder{kRunning, kMessages, kEncoders, kSharding};

// A command line that cannot be run; the text says why, and the caller adds "(see PROGRAM
// --help)".
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the command line asks for, once parsed.
struct Request {
  BatchOptions options;
  std::vector<std::string> words;     // the list file's name, in words
  std::string folder;                 // -C
  std::vector<std::string> makeList;  // --make-list FORMAT DIR [T]
  bool quiet = false;
  bool verbose = false;
  bool progress = false;
  bool noProgress = false;
  std::string shard;        // --shard K/N or auto, as typed
  std::int32_t shards = 0;  // --shards N; 0 when not given
};

// A whole decimal number in [low, high] for `option`, else a usage error.
std::int32_t NumberArgument(std::string_view option, const std::string& text, std::int32_t low,
                            std::int32_t high, std::string_view what) {
  std::int64_t value = 0;
  bool valid = !text.empty() && text.size() <= 10;
  for (const char c : text) {
    if (c < '0' || c > '9') valid = false;
    if (valid) value = value * 10 + (c - '0');
  }
  if (!valid || value < low || value > high) {
    throw UsageError(std::string(option) + " takes a number" + std::string(what) + " from " +
                     std::to_string(low) + " to " + std::to_string(high) + ", not '" + text + "'");
  }
  return static_cast<std::int32_t>(value);
}

// One of the `choices` (names and values) for `option`, else a usage error that lists them.
template <typename Value>
Value ChoiceArgument(std::string_view option, const std::string& text,
                     std::initializer_list<std::pair<std::string_view, Value>> choices) {
  std::string names;
  std::size_t index = 0;
  for (const auto& [name, value] : choices) {
    if (name == text) return value;
    if (index > 0) names += index + 1 == choices.size() ? " or " : ", ";
    names += name;
    ++index;
  }
  throw UsageError(std::string(option) + " takes " + names + ", not '" + text + "'");
}

// Options with a value are taken as text and converted by the callback, so that a bad value's
// message is the tool's own: the option, and what it takes.
CLI::Option* ValueOption(CLI::App& app, const std::string& names, const std::string& value,
                         const std::string& help, const char* group,
                         std::function<void(const std::string&)> take) {
  return app.add_option_function<std::string>(names, std::move(take), help)
      ->option_text(value)
      ->group(group);
}

void DefineOptions(CLI::App& app, Request& request, const std::string& program) {
  BatchOptions& run = request.options;
  EncoderSettings& encoder = run.encoder;

  ValueOption(app, "-j,--jobs", "N",
              "run up to N jobs at once (default: the processors this process may use; 1 runs "
              "them one after another)",
              kRunning, [&run](const std::string& text) {
                run.jobs = NumberArgument("-j", text, 1, 4096, " of jobs at once");
              });
  ValueOption(app, "--memory", "SIZE",
              "the memory all running jobs together may use: bytes, or a number with K, M or G "
              "(powers of 1024; default: half of physical memory or of the control group's "
              "limit, whichever is lower)",
              kRunning, [&run](const std::string& text) {
                const std::optional<std::uint64_t> bytes = ParseMemorySize(text);
                if (!bytes) {
                  throw UsageError(
                      "--memory takes a size: bytes, or a number above 0 with K, M "
                      "or G, not '" +
                      text + "'");
                }
                run.memoryBudget = *bytes;
              });
  app.add_flag("-k,--keep-going", run.keepGoing,
               "a run-time error ends only its own job; the batch goes on")
      ->group(kRunning);
  auto* dryRun = app.add_flag("-n,--dry-run", run.dryRun,
                              "read and check the whole list; convert and write nothing")
                     ->group(kRunning);
  app.add_option("-C", request.folder,
                 "change to DIR before reading the list; relative paths in the list are then "
                 "taken from DIR")
      ->option_text("DIR")
      ->group(kRunning);
  app.add_flag("--make-folders", run.makeFolders,
               "create missing output folders (like mkdir -p) instead of failing the job")
      ->group(kRunning);
  app.add_flag("--sync", run.sync,
               "flush every output and its folder to the disk before it counts as written")
      ->group(kRunning);
  app.add_flag("--strict", run.strict,
               "a format name that draws a warning fails its job (not written, exit status 1); "
               "the batch goes on")
      ->group(kRunning);
  app.add_option("--make-list", request.makeList,
                 "print list lines for the files given: each written as FORMAT into DIR under "
                 "its own name (Transparent T, default -1); the input format from the file's "
                 "signature, B15 and TGF from the extension; a name with a comma is left out")
      ->expected(2, 3)
      ->option_text("FORMAT DIR [T] -- FILE...")
      ->group(kRunning);

  app.add_flag("-q,--quiet", request.quiet,
               "no warnings, no skipped-input lines and no summary (errors are always shown)")
      ->group(kMessages);
  app.add_flag("-v,--verbose", request.verbose, "one line per job, and what the image library said")
      ->group(kMessages);
  auto* on =
      app.add_flag("--progress", request.progress,
                   "show the progress line even when standard error is not a terminal, and with -q")
          ->group(kMessages);
  auto* off = app.add_flag("--no-progress", request.noProgress, "never show the progress line")
                  ->group(kMessages);
  on->excludes(off);

  ValueOption(app, "--jpeg-quality", "1..100", "JPEG quality (default: the library's 75)",
              kEncoders, [&encoder](const std::string& text) {
                encoder.jpegQuality = NumberArgument("--jpeg-quality", text, 1, 100, "");
              });
  ValueOption(app, "--jpeg-subsampling", "420|422|444",
              "JPEG chroma subsampling (default 420; 444 keeps colour edges sharp)", kEncoders,
              [&encoder](const std::string& text) {
                encoder.jpegSubsampling =
                    ChoiceArgument<JpegSubsampling>("--jpeg-subsampling", text,
                                                    {{"420", JpegSubsampling::k420},
                                                     {"422", JpegSubsampling::k422},
                                                     {"444", JpegSubsampling::k444}});
              });
  app.add_flag("--jpeg-progressive", encoder.jpegProgressive,
               "write progressive JPEG (default: baseline)")
      ->group(kEncoders);
  ValueOption(app, "--tiff-compression", "none|lzw|deflate|packbits|jpeg",
              "TIFF compression (default lzw; jpeg drops the alpha)", kEncoders,
              [&encoder](const std::string& text) {
                encoder.tiffCompression =
                    ChoiceArgument<TiffCompression>("--tiff-compression", text,
                                                    {{"none", TiffCompression::kNone},
                                                     {"lzw", TiffCompression::kLzw},
                                                     {"deflate", TiffCompression::kDeflate},
                                                     {"packbits", TiffCompression::kPackBits},
                                                     {"jpeg", TiffCompression::kJpeg}});
              });

  ValueOption(app, "--png-level", "fast|default|small",
              "how PNG outputs are compressed: fast, default (never larger than the image "
              "library's files) or small",
              kEncoders, [&encoder](const std::string& text) {
                encoder.pngLevel =
                    ChoiceArgument<png::PngLevel>("--png-level", text,
                                                  {{"fast", png::PngLevel::kFast},
                                                   {"default", png::PngLevel::kDefault},
                                                   {"small", png::PngLevel::kSmall}});
              });
  app.add_flag("--auto-orient", encoder.autoOrient,
               "turn and mirror each picture by its EXIF orientation, and write orientation 1")
      ->group(kEncoders);
  app.add_flag("--strip", encoder.strip,
               "write no metadata (EXIF, ICC profile, texts and comments; orientation 1)")
      ->group(kEncoders);
  auto* shard = app.add_option("--shard", request.shard,
                               "run only share K of N of the list (0 <= K < N), or auto: K and N "
                               "from a Slurm job array or a Kubernetes Indexed Job")
                    ->option_text("K/N|auto")
                    ->group(kSharding);
  ValueOption(app, "--shards", "N",
              "with --shard auto in a Kubernetes Indexed Job: the number of shares (the Job's "
              "completions)",
              kSharding,
              [&request](const std::string& text) {
                request.shards = NumberArgument("--shards", text, 1, kMaxShards, " of shares");
              })
      ->needs(shard);
  auto* report = app.add_option("--report", run.reportPath,
                                "write one JSON line per job to FILE as the jobs settle (-: "
                                "standard output)")
                     ->option_text("FILE")
                     ->group(kSharding);
  app.add_option("--lines", run.linesPath,
                 "run only the lines FILE names: line numbers and ranges (3, 10-20), or a report, "
                 "whose lines that did not end written or skipped run again")
      ->option_text("FILE")
      ->group(kSharding);
  ValueOption(app, "--shard-plan", "N",
              "with -n: print how the list splits into N shares, and run nothing", kSharding,
              [&run](const std::string& text) {
                run.shardPlan = NumberArgument("--shard-plan", text, 1, kMaxShards, " of shares");
              })
      ->needs(dryRun)
      ->excludes(shard)
      ->excludes(report);
  report->excludes(dryRun);

  app.set_help_flag("-h,--help", "print this help and exit")->group(kRunning);
  // A function, so that only --version opens the image library in this process.
  app.set_version_flag("-V,--version", std::function<std::string()>([program] {
                         return program + " " + IMGBATCH_VERSION + " (FreeImage " +
                                LibraryVersion() + ")";
                       }),
                       "print the version and exit")
      ->group(kRunning);
  app.add_option("LIST", request.words, "the list file")->group("");
  app.allow_extras(false);
}

// "-j, --jobs N" for the help's first column.
std::string OptionColumn(const CLI::Option& option) {
  std::string names;
  for (const auto& name : option.get_snames()) names += (names.empty() ? "-" : ", -") + name;
  for (const auto& name : option.get_lnames()) names += (names.empty() ? "--" : ", --") + name;
  if (!option.get_option_text().empty()) {
    names += " " + option.get_option_text();
  } else if (option.get_items_expected_min() > 0) {
    names += " VALUE";  // an option that takes a value but names none
  }
  return names;
}

// `text` wrapped to lines of at most `width` characters, each after `indent` blanks.
std::string Wrapped(const std::string& text, std::size_t indent, std::size_t width) {
  std::string out, line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return out + line;
}

std::string OptionLines(const CLI::App& app, const std::string& group) {
  constexpr std::size_t kColumn = 30;
  std::string text;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group() != group) continue;
    std::string column = "  " + OptionColumn(*option);
    if (column.size() + 2 > kColumn) {
      column += "\n" + std::string(kColumn, ' ');
    } else {
      column += std::string(kColumn - column.size(), ' ');
    }
    text += column + Wrapped(option->get_description(), kColumn, 79) + "\n";
  }
  return text;
}

// The text of --help: the options by group, then the formats, the exit statuses and the man
// page.
std::string HelpText(const CLI::App& app, const std::string& program) {
  std::string text = "Usage: " + program + " [OPTIONS] [--] LIST\n";
  text += "       " + program + " --make-list FORMAT DIR [T] -- FILE...\n\n";
  text +=
      "Converts the pictures named in the list file LIST, one job per line:\n"
      "  InputFileName,InputFileNameFormat,OutputFileName,OutputFileNameFormat,Transparent\n"
      "Relative paths are taken from the current folder (see -C). The words of LIST are joined\n"
      "by blanks into one name; \"-\" reads the list from standard input.\n";
  std::vector<std::string> groups(kGroupOrder.begin(), kGroupOrder.end());
  for (const CLI::Option* option : app.get_options()) {
    const std::string& group = option->get_group();
    if (!group.empty() && std::find(groups.begin(), groups.end(), group) == groups.end()) {
      groups.push_back(group);
    }
  }
  for (const std::string& group : groups) {
    const std::string lines = OptionLines(app, group);
    if (!lines.empty()) text += "\n" + group + ":\n" + lines;
  }
  text +=
      "\nFormats (any case): BMP, ICO, JPEG or JPG, PNG, TIFF, GIF, B15, TGF, and UNKNOWN\n"
      "(nothing is read or written as it). Any other name is taken as BMP, with a warning.\n"
      "Transparent: negative keeps the input's alpha; 0 to 255 sets every pixel's alpha (for\n"
      "TGF, T / 8 is the transparency level: 0 opaque, 31 invisible).\n"
      "\nExit status:\n"
      "  0              every job wrote its output\n"
      "  1              the batch ran to its end, but some job was skipped or wrote no output\n"
      "  2              usage error, or no list file found or readable: nothing was done\n"
      "  3              a run-time error stopped the run (the lines after it were not run)\n"
      "  129, 130, 143  interrupted by SIGHUP, SIGINT or SIGTERM\n"
      "\nSee " +
      program + "(1) for the list file, the messages and the run-time errors.\n";
  return text;
}

// Writes `text` to standard output: 0 when it got there; else a message and the usage error's
// status (a full disk, a closed pipe).
int Printed(const std::string& program, const std::string& text, const char* what) {
  errno = 0;  // a long text reaches the system while it is written, not only at the flush
  std::cout << text;
  std::cout.flush();
  if (std::cout) return 0;
  const int err = errno != 0 ? errno : EIO;
  std::cerr << program << ": cannot write " << what << ": " << std::strerror(err) << "\n";
  return kExitUsage;
}

// Parses the command line; an exit status when there is nothing to run (help, version, a usage
// error).
std::optional<int> Parse(CLI::App& app, int argc, char** argv, const std::string& program) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return Printed(program, HelpText(app, program), "the help");
  } catch (const CLI::CallForVersion&) {
    return Printed(program, app.version() + "\n", "the version");
  } catch (const CLI::ParseError& error) {
    std::cerr << program << ": " << error.what() << " (see " << program << " --help)\n";
    return kExitUsage;
  } catch (const UsageError& error) {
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
  // --progress wins over -q; without it the line shows on a terminal, unless -q.
  settings.progress =
      request.progress || (!request.noProgress && !request.quiet && platform::IsTerminal(stderr));
  settings.plainTerminal = platform::PlainTerminal();
  return settings;
}

// For a list name of several words that names no file though each word does: the user meant
// several lists.
std::string SeveralListsHint(const std::vector<std::string>& words, const std::string& path) {
  if (words.size() < 2 || platform::SearchFiles(path) != platform::SearchResult::kNotFound) {
    return {};
  }
  for (const auto& word : words) {
    if (!platform::FileExists(word)) return {};
  }
  return " (" + std::string("imgbatch reads one list; '") + path + "' was taken as one name)";
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string program = ProgramName(argc > 0 ? argv[0] : "imgbatch");
  CLI::App app{"Converts the images named in a list file, one job per line.", program};
  Request request;
  request.options.jobs = platform::AvailableProcessors();
  request.options.memoryBudget = DefaultMemoryBudget();
  DefineOptions(app, request, program);
  if (const std::optional<int> status = Parse(app, argc, argv, program)) return *status;

  if (!request.folder.empty()) {
    if (const int err = platform::ChangeFolder(request.folder); err != 0) {
      std::cerr << program << ": -C '" << request.folder << "': " << std::strerror(err) << "\n";
      return kExitUsage;
    }
  }
  if (!request.makeList.empty()) {
    Reporter lister(SettingsFor(request, program, ""));
    const MakeListRequest list{request.makeList[0], request.makeList[1],
                               request.makeList.size() > 2 ? request.makeList[2] : "-1",
                               request.words};
    return MakeList(list, std::cout, lister);
  }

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
  if (const std::string hint = SeveralListsHint(request.words, *listPath); !hint.empty()) {
    reporter.General(Severity::kError, "list file not found" + hint, true);
    return kExitUsage;
  }
  if (!request.shard.empty()) {
    std::string why;
    std::optional<ShardChoice> choice;
    if (request.shard == "auto") {
      const EnvLookup environment = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
      };
      choice = ShardFromEnvironment(
          request.shards > 0 ? std::optional<std::int32_t>(request.shards) : std::nullopt,
          environment, why);
    } else if (request.shards > 0) {
      why = "--shards goes with --shard auto only (--shard K/N names the count itself)";
    } else {
      choice = ParseShardChoice(request.shard, why);
    }
    if (!choice) {
      reporter.General(Severity::kError, why.rfind("--", 0) == 0 ? why : "--shard: " + why, false);
      return kExitUsage;
    }
    request.options.shard = choice;
  }
  try {
    return RunBatch(request.options, reporter);
  } catch (const std::exception& error) {
    // Only the system can fail here (no process or pipe to be had); jobs report their own errors.
    reporter.General(Severity::kError, std::string("cannot go on: ") + error.what(), false);
    return kExitStopped;
  }
}

}  // namespace imgbatch
