// Path explanations over stat, opendir and getcwd.
#include "platform/lookup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/file_search.h"
#include "platform/paths.h"

namespace imgbatch::platform {

std::string NotFoundExplanation(const std::string& path) {
  struct stat info {};
  const bool there = !path.empty() && !HasWildcard(path) && ::stat(path.c_str(), &info) == 0;
  if (there) {
    if (S_ISDIR(info.st_mode)) return ": it is a folder";
    const std::string_view name = NameOf(path);
    if (!name.empty() && name.front() == '.') return ": names beginning with '.' are not looked at";
    if (!S_ISREG(info.st_mode)) return ": it is not an ordinary file";
  }
  if (!path.empty() && path.front() != '/') return " (relative to " + CurrentFolder() + ")";
  return {};
}

int WildcardMatches(const std::string& path, int limit) {
  const std::string prefix(FolderPrefixOf(path));
  const std::string pattern(NameOf(path));
  DIR* dir = ::opendir(prefix.empty() ? "." : prefix.c_str());
  if (!dir) return 0;
  int count = 0;
  while (count < limit) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name.empty() || name.front() == '.' || !MatchesWildcard(pattern, name)) continue;
    struct stat info {};
    const std::string found = prefix + std::string(name);
    if (::stat(found.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ++count;
  }
  ::closedir(dir);
  return count;
}

std::string CurrentFolder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return "?";
  return buffer;
}

std::vector<std::uint8_t> ReadHead(const std::string& path, std::size_t count) {
  std::vector<std::uint8_t> head(count);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return {};
  head.resize(std::fread(head.data(), 1, head.size(), file));
  std::fclose(file);
  return head;
}

std::vector<std::uint8_t> ReadHead(int fd, std::size_t count) {
  std::vector<std::uint8_t> head(count);
  // pread leaves the descriptor's offset where it is, for the reader that follows.
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, head.data() + got, count - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

bool PlainTerminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) == "dumb";
}

int ChangeFolder(const std::string& folder) {
  return ::chdir(folder.c_str()) == 0 ? 0 : errno;
}

}  // namespace imgbatch::platform
