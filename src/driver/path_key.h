// Paths as keys for "the same file", shared by the batch's ordering and the share plan.
#pragma once

#include <string>

namespace imgbatch {

// A path as a key for "the same file": absolute, normalised, symbolic links of existing folders
// resolved. The empty path gives the empty key.
std::string PathKey(const std::string& path);

}  // namespace imgbatch
