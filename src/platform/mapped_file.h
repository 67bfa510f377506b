// Input files read through a mapping of their pages instead of a copy.
//
// A worker reads a whole input before it decodes it. Copying a large file into a fresh buffer
// costs a page fault for every 4 KiB of the buffer, on top of the copy, and a worker's first job
// pays for all of them at once. A private mapping of a file in the page cache uses the cache's
// own pages.
//
// A mapped file that another program cuts shorter while it is read would end the reader with
// SIGBUS. The guard turns that into zeros: the handler maps zero pages over the rest of the
// mapping and marks it cut, and the job that read it then fails as a read error does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgbatch::platform {

// Files smaller than this are read with read(): the mapping and its undoing cost more than the
// copy of a few pages.
inline constexpr std::size_t kSmallestMappedFile = 256 * 1024;

// Lets this process map its inputs, and installs the guard for SIGBUS. Call once, in a worker,
// before its system-call filter goes on; without it, nothing is mapped.
void AllowMappedReads();

// The first `length` bytes of the regular file open on `fd`, mapped privately (writes stay in
// the process); null when mapped reads are not allowed, the file is small or not regular, or the
// mapping fails. Give it back with UnmapRead.
std::uint8_t* MapForRead(int fd, std::size_t length);
void UnmapRead(std::uint8_t* bytes, std::size_t length);

// Whether a mapped file was cut shorter while it was mapped (its missing pages read as zeros)
// since the last call; clears the mark.
bool TakeMappedReadCut();

}  // namespace imgbatch::platform
