// fork, pipes, kill and wait.
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/descriptors.h"

namespace imgbatch::platform {

namespace {

// Closes every descriptor from 3 up but those in `kept`: the standard streams stay too.
void CloseAllBut(std::vector<int> kept) {
  std::sort(kept.begin(), kept.end());
  int from = 3;
  for (const int fd : kept) {
    if (fd < from) continue;
    if (fd > from) ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(fd - 1), 0);
    from = fd + 1;
  }
  ::close_range(static_cast<unsigned>(from), ~0U, 0);
}

// The processors this process may run on, as it was forked (unset: not narrowed).
cpu_set_t gFullSet;
bool gNarrowed = false;

// The kernel often starts a new process on its parent's processor, and there it takes that
// processor from the parent for a whole tick (4 ms here) while other processors are idle and
// the parent still has workers to start and jobs to hand out. So the child first moves off the
// processor that the parent ran on, and takes back the whole set later (TakeAllProcessors).
void LeaveParentProcessor(int parentCpu) {
  if (parentCpu < 0 || parentCpu >= CPU_SETSIZE) return;
  if (::sched_getaffinity(0, sizeof gFullSet, &gFullSet) != 0) return;
  const auto cpu = static_cast<std::size_t>(parentCpu);
  if (CPU_COUNT(&gFullSet) < 2 || !CPU_ISSET(cpu, &gFullSet)) return;
  cpu_set_t others = gFullSet;
  CPU_CLR(cpu, &others);
  gNarrowed = ::sched_setaffinity(0, sizeof others, &others) == 0;
}

void BecomeChild(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  ::signal(SIGINT, SIG_IGN);  // the parent decides what an interrupt or a hang-up does
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

void TakeAllProcessors() {
  if (!gNarrowed) return;
  gNarrowed = false;
  ::sched_setaffinity(0, sizeof gFullSet, &gFullSet);
}

ChildProcess::ChildProcess(pid_t pid, int requestFd, int resultFd)
    : pid_(pid), requestFd_(requestFd), resultFd_(resultFd) {}

ChildProcess ChildProcess::Start(const std::function<void(int, int)>& body,
                                 const std::vector<int>& inherited) {
  int request[2], result[2];
  // The requests go over a Unix socket, which can carry open descriptors along with them.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, request) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  if (::pipe2(result, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(request[0]);
    ::close(request[1]);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const int parentCpu = ::sched_getcpu();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    for (int fd : {request[0], request[1], result[0], result[1]}) ::close(fd);
    throw std::system_error(err, std::generic_category(), "fork");
  }
  if (pid == 0) {
    LeaveParentProcessor(parentCpu);
    BecomeChild(parent);
    std::vector<int> kept = inherited;
    kept.push_back(request[0]);
    kept.push_back(result[1]);
    CloseAllBut(std::move(kept));
    body(request[0], result[1]);
    ::_exit(0);
  }
  ::close(request[0]);
  ::close(result[1]);
  return ChildProcess(pid, request[1], result[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      requestFd_(std::exchange(other.requestFd_, -1)),
      resultFd_(std::exchange(other.resultFd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Reap();
    pid_ = std::exchange(other.pid_, -1);
    requestFd_ = std::exchange(other.requestFd_, -1);
    resultFd_ = std::exchange(other.resultFd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  Reap();
}

void ChildProcess::CloseRequests() {
  CloseQuietly(requestFd_);
}

void ChildProcess::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int ChildProcess::Reap() {
  CloseQuietly(requestFd_);
  CloseQuietly(resultFd_);
  int status = 0;
  if (pid_ > 0) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return status;
}

std::vector<std::size_t> WaitReadable(std::span<const int> fds) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  std::vector<std::size_t> ready;
  if (polled.empty()) return ready;
  if (::poll(polled.data(), polled.size(), -1) < 0) return ready;  // EINTR: the caller looks again
  for (std::size_t i = 0; i < polled.size(); ++i) {
    if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) ready.push_back(i);
  }
  return ready;
}

std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return "signal " + std::to_string(signal) + ": " + ::strsignal(signal);
  }
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "unknown end";
}

bool EndedBySignal(int status, int signal) {
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

}  // namespace imgbatch::platform
