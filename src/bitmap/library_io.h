// The library's I/O over stdio streams: for the bitmap layer, and for the tests and benches that
// call the library directly.
#pragma once

#include <FreeImage.h>

namespace imgbatch {

// The library's I/O callbacks over a stdio stream (the fi_handle is the std::FILE*).
FreeImageIO StreamIo();

}  // namespace imgbatch
