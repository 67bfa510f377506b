// Splitting paths at their last slash.
#include "platform/paths.h"

#include <string.h>

namespace imgbatch::platform {

std::string_view FolderPrefixOf(std::string_view path) {
  // memrchr: the C library's vector search from the end.
  const void* slash = path.empty() ? nullptr : ::memrchr(path.data(), '/', path.size());
  if (!slash) return {};
  return path.substr(0,
                     static_cast<std::size_t>(static_cast<const char*>(slash) - path.data()) + 1);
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
