// The command line: options, and the argument text that names the list file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imgbatch {

// The program's name as the usage text shows it: the base name of argv[0] without extension.
std::string ProgramName(std::string_view argv0);

// The seven lines shown when the tool is started without an argument.
std::string UsageText(std::string_view program);

// The list-file path from the argument text (the arguments joined by single blanks): a leading
// double quote drops the first and the last character, whatever the last one is. Nothing (and
// run-time error 5 in the caller) for a text that is one double quote alone.
std::optional<std::string> ListPathFromArgumentText(std::string_view text);

// Parses the command line and runs; returns the exit status.
int Main(int argc, char** argv);

}  // namespace imgbatch
