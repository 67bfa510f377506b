// Child processes that run one function, talking to the parent over two pipes.
//
// The child gets its end of a request socket (a Unix stream socket, so that the parent can pass
// open files along with a request) and the write end of a result pipe, and no other descriptor
// but the standard streams. It dies with its parent, leaves interrupts and
// hang-ups to the parent (which decides what they do to the run), ends on SIGTERM and ignores
// SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace imgbatch::platform {

// In a child of ChildProcess::Start: waits until the parent has written to `requestFd`, then may
// run again on every processor it was forked with, including the one its parent ran on then
// (which the parent moved it off as it started it).
void TakeAllProcessors(int requestFd);

class ChildProcess {
 public:
  // Forks a child that runs body(requestFd, resultFd) and then exits with status 0. The child
  // keeps no other descriptor from 3 up but those `inherited`. Throws std::system_error when no
  // pipe or process can be had.
  static ChildProcess Start(const std::function<void(int requestFd, int resultFd)>& body,
                            const std::vector<int>& inherited = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes; a child still running sees the end of its requests and leaves, and is
  // reaped here.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int requestFd() const { return requestFd_; }
  int resultFd() const { return resultFd_; }

  // Closes the request pipe: a child waiting for a request sees the end and leaves.
  void CloseRequests();
  // Ends the child at once (SIGKILL).
  void Kill();
  // Closes both pipes and waits for the child's end; its wait status.
  int Reap();

 private:
  ChildProcess(pid_t pid, int requestFd, int resultFd);

  pid_t pid_ = -1;
  int requestFd_ = -1;
  int resultFd_ = -1;
};

// Waits until at least one of `fds` is readable or hung up (or a signal interrupts the wait, or
// `timeoutMs` passes when it is not -1; 0 only looks); the positions of those ready.
std::vector<std::size_t> WaitReadable(std::span<const int> fds, int timeoutMs = -1);

// How a child ended, from its wait status: "signal 11: Segmentation fault", "exit status 1".
std::string DescribeEnd(int status);
// Whether the wait status is that of a child ended by `signal`.
bool EndedBySignal(int status, int signal);

}  // namespace imgbatch::platform
