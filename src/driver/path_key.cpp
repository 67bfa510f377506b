// Path keys through std::filesystem.
#include "driver/path_key.h"

#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace imgbatch {

std::string PathKey(const std::string& path) {
  if (path.empty()) return {};
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  auto canonical = std::filesystem::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : canonical).string();
}

void PathKeys::Of(const std::string& path, std::string& key, platform::PathStatus& status) {
  status = {};
  key.clear();
  if (path.empty()) return;
  const std::string_view prefix = platform::FolderPrefixOf(path);
  const std::string_view name = std::string_view(path).substr(prefix.size());
  if (name.empty() || name == "." || name == "..") {
    status = platform::StatusOf(path);
    key = PathKey(path);
    return;
  }
  auto known = folders_.find(prefix);
  if (known == folders_.end()) {
    const std::string folder = platform::FolderOf(path);
    known = folders_
                .emplace(std::string(prefix),
                         Folder{PathKey(folder), platform::StatusOf(folder).exists})
                .first;
  }
  if (known->second.exists) {
    status = platform::StatusOf(path);
    if (status.symbolicLink) {
      key = PathKey(path);
      return;
    }
  }
  key += known->second.key;
  if (key.empty() || key.back() != '/') key += '/';
  key += name;
}

std::string PathKeys::Of(const std::string& path) {
  std::string key;
  platform::PathStatus status;
  Of(path, key, status);
  return key;
}

}  // namespace imgbatch
