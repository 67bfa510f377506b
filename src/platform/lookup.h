// Words for a user about a path that a search did or did not find: where it was looked for and
// why an existing thing does not count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imgbatch::platform {

// What follows "input 'PATH' not found" for a path the search did not find: ": it is a folder",
// ": names beginning with '.' are not looked at", ": it is not an ordinary file" for something
// that is there but does not count; else " (relative to CWD)" for a relative path; else nothing.
std::string NotFoundExplanation(const std::string& path);

// How many files the wildcard in the last component of `path` matches (ordinary files, hidden
// names left out), counting up to `limit`.
int WildcardMatches(const std::string& path, int limit);

// The process's current folder ("?" when it cannot be told).
std::string CurrentFolder();

// The first `count` bytes of the file `path` (fewer when it is shorter; none when it cannot be
// read).
std::vector<std::uint8_t> ReadHead(const std::string& path, std::size_t count);
// The same of an open file, from its start, without moving its offset (none when it cannot be
// read at an offset, as a pipe cannot).
std::vector<std::uint8_t> ReadHead(int fd, std::size_t count);

// Whether the terminal draws without escape sequences (TERM is "dumb").
bool PlainTerminal();

// Changes the current folder: 0, or the system's error number.
int ChangeFolder(const std::string& folder);

}  // namespace imgbatch::platform
