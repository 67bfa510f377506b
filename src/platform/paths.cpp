// Splitting paths at their last slash.
#include "platform/paths.h"

namespace imgbatch::platform {

std::string_view FolderPrefixOf(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string_view NameOf(std::string_view path) {
  return path.substr(FolderPrefixOf(path).size());
}

std::string FolderOf(std::string_view path) {
  const std::string_view prefix = FolderPrefixOf(path);
  if (prefix.empty()) return ".";
  if (prefix.size() == 1) return "/";
  return std::string(prefix.substr(0, prefix.size() - 1));
}

}  // namespace imgbatch::platform
