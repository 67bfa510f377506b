// What the system tells about this process: processors and terminals.
#pragma once

#include <cstdio>

namespace imgbatch::platform {

// The number of processors this process may run on.
int AvailableProcessors();

// Whether the stream writes to a terminal.
bool IsTerminal(std::FILE* stream);
// The width in columns of the terminal behind `stream`; 80 when it is none or too narrow.
int TerminalWidth(std::FILE* stream);

}  // namespace imgbatch::platform
