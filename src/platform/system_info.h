// What the system tells about this process: processors, descriptors and terminals.
#pragma once

#include <cstdio>

namespace imgbatch::platform {

// The number of processors this process may run on.
int AvailableProcessors();

// The descriptors this process may still open: the soft limit on open files (first raised to the
// hard limit where it is lower) less those already open.
long DescriptorsLeft();
// The limit on open files that DescriptorsLeft counted against.
long DescriptorLimit();

// Whether the stream writes to a terminal.
bool IsTerminal(std::FILE* stream);
// The width in columns of the terminal behind `stream`; 80 when it is none or too narrow.
int TerminalWidth(std::FILE* stream);

}  // namespace imgbatch::platform
