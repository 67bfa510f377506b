// Wildcard directory search over the POSIX directory API.
#include "platform/file_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/paths.h"

namespace imgbatch::platform {

namespace {

bool IsOrdinaryFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsHiddenName(std::string_view name) {
  return !name.empty() && name.front() == '.';
}

}  // namespace

bool MatchesWildcard(std::string_view pattern, std::string_view name) {
  // Greedy match with one backtrack point for the last '*': linear in practice, never recursive.
  std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool HasWildcard(std::string_view path) {
  return NameOf(path).find_first_of("*?") != std::string_view::npos;
}

SearchResult SearchFiles(const std::string& path) {
  const std::string prefix(FolderPrefixOf(path));
  const std::string folder = prefix.empty() ? "." : prefix;
  const std::string pattern(NameOf(path));
  if (pattern.empty()) return SearchResult::kNotFound;
  if (!HasWildcard(pattern)) {
    if (IsHiddenName(pattern)) return SearchResult::kNotFound;
    return IsOrdinaryFile(path) ? SearchResult::kFound : SearchResult::kNotFound;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir)
    return (errno == ENOENT || errno == ENOTDIR) ? SearchResult::kNotFound : SearchResult::kError;
  SearchResult result = SearchResult::kNotFound;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (IsHiddenName(name) || !MatchesWildcard(pattern, name)) continue;
    if (IsOrdinaryFile(prefix + std::string(name))) {
      result = SearchResult::kFound;
      break;
    }
  }
  ::closedir(dir);
  return result;
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  return SearchFiles(path) == SearchResult::kFound;
}

}  // namespace imgbatch::platform
