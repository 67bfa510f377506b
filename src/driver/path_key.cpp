// Path keys through std::filesystem.
#include "driver/path_key.h"

#include <filesystem>
#include <system_error>

namespace imgbatch {

std::string PathKey(const std::string& path) {
  if (path.empty()) return {};
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  auto canonical = std::filesystem::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : canonical).string();
}

}  // namespace imgbatch
