// Open files handed from one process to another over a Unix socket (SCM_RIGHTS).
//
// A worker inside the system-call filter may open nothing: the process that reads the list opens
// each job's input and creates its temporary output, and sends the descriptors along with the
// job. One transfer is one byte on the stream, the count of descriptors, with the descriptors
// attached to it; the receiver gets copies of its own (close-on-exec), the sender keeps and
// closes its own.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace imgbatch::platform {

// The most descriptors one transfer carries.
inline constexpr std::size_t kMostPassedDescriptors = 4;

// Sends `fds` (at most kMostPassedDescriptors, none is fine) over the connected Unix stream
// socket. False on an error (errno set); a peer that has gone gives EPIPE, never SIGPIPE.
bool SendDescriptors(int socketFd, std::span<const int> fds);

// Receives one transfer. False at the end of the stream (errno 0), on an error, or when the
// transfer does not hold the count it announces (errno EBADMSG; whatever came is closed).
bool ReceiveDescriptors(int socketFd, std::vector<int>& fds);

}  // namespace imgbatch::platform
