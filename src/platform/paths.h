// Paths as byte strings: the folder and the name of a path, split at its last slash.
#pragma once

#include <string>
#include <string_view>

namespace imgbatch::platform {

// The folder part of a path ("." for a bare name, "/" for a name in the root).
std::string FolderOf(std::string_view path);
// The folder part with its slash, as a prefix to put before a name of the same folder ("" for a
// bare name).
std::string_view FolderPrefixOf(std::string_view path);
// The part after the last slash (the whole path when there is none).
std::string_view NameOf(std::string_view path);

}  // namespace imgbatch::platform
