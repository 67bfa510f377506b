// --make-list: list lines for files given on the command line, so that a folder of pictures is
// converted without writing a list by hand.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "driver/report.h"

namespace imgbatch {

struct MakeListRequest {
  std::string format;       // the output format's name, as given
  std::string folder;       // where the outputs go
  std::string transparent;  // the Transparent field ("-1" unless given)
  std::vector<std::string> files;
};

// Prints one job line per file to `out`: the input's format from its signature (B15 and TGF,
// which have none, from the extension), the output in `folder` under the input's name with the
// format's extension. A file that cannot be listed (a comma in its name, no format to be told) is
// reported and left out. Returns the exit status: 0, 1 when a file was left out, 2 for a bad
// request (nothing printed).
int MakeList(const MakeListRequest& request, std::ostream& out, Reporter& reporter);

}  // namespace imgbatch
