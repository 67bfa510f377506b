// Directory search for a name pattern, the way job inputs and list files are found.
//
// The pattern's last component may hold the wildcards * (any run of characters) and ? (any one
// character); earlier components are taken literally. Only ordinary files are found: directories,
// devices, sockets and hidden names (beginning with '.') are not. Symbolic links are followed.
#pragma once

#include <string>
#include <string_view>

namespace imgbatch::platform {

// Whether * and ? match `name` as a whole (no other character is special).
bool MatchesWildcard(std::string_view pattern, std::string_view name);

// Whether the last component of `path` holds a wildcard.
bool HasWildcard(std::string_view path);

enum class SearchResult { kFound, kNotFound, kError };

// The search itself. kError when the folder cannot be read for a reason other than not existing
// (errno is left set).
SearchResult SearchFiles(const std::string& path);

// A job input: false for the empty path and for every error of the search.
bool FileExists(const std::string& path);

}  // namespace imgbatch::platform
