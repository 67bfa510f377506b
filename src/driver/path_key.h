// Paths as keys for "the same file", shared by the batch's ordering and the share plan.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/file_access.h"

namespace imgbatch {

// A path as a key for "the same file": absolute, normalised, symbolic links of existing folders
// resolved. The empty path gives the empty key.
std::string PathKey(const std::string& path);

// PathKey for many paths in few folders: a folder's key is found once, and a name in it is
// appended. That is PathKey's own result whenever the name is not a symbolic link (PathKey
// resolves one that exists) and not "." or ".."; for those, and for a path that ends in '/',
// PathKey itself is asked. A name in a folder that does not exist is looked at no further. A
// folder's key is the one it had when it was first asked for: a folder on the way that is
// replaced by a symbolic link later is not followed. One per thread.
class PathKeys {
 public:
  // The key of `path` into `key`; `status` gets what lstat says of it (nothing for a missing
  // folder or the empty path).
  void Of(const std::string& path, std::string& key, platform::PathStatus& status);
  std::string Of(const std::string& path);

 private:
  // Heterogeneous lookup of folders by their path as the line gives it.
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  struct Folder {
    std::string key;
    bool exists = false;
  };
  // By the folder part of the path as the list gives it, slash included ("" for a bare name).
  std::unordered_map<std::string, Folder, StringHash, std::equal_to<>> folders_;
};

}  // namespace imgbatch
