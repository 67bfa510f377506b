// What the bitmap layer's files share about the library's I/O.
#pragma once

#include <FreeImage.h>

namespace imgbatch {

// The library's I/O callbacks over a stdio stream (the fi_handle is the std::FILE*).
FreeImageIO StreamIo();

}  // namespace imgbatch
