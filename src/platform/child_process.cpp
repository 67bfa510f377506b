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

// The kernel often starts a new process on its parent's processor, and there the child waits
// until the parent sleeps or loses that processor at a tick (4 ms here), while other processors
// are idle and the parent still has workers to start and jobs to hand out. So the parent moves
// each child off the processor it runs on as soon as it has forked it, and the child takes back
// the whole set once the parent has written to it (TakeAllProcessors), which is after the move.
struct ProcessorMove {
  cpu_set_t forked{};  // the set the child is forked with
  cpu_set_t others{};  // that set without the parent's processor
  bool wanted = false;
};

ProcessorMove PlanProcessorMove() {
  ProcessorMove move;
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE) return move;
  if (::sched_getaffinity(0, sizeof move.forked, &move.forked) != 0) return move;
  const auto parentCpu = static_cast<std::size_t>(cpu);
  if (CPU_COUNT(&move.forked) < 2 || !CPU_ISSET(parentCpu, &move.forked)) return move;
  move.others = move.forked;
  CPU_CLR(parentCpu, &move.others);
  move.wanted = true;
  return move;
}

// In the child: its ProcessorMove, which the parent carries out.
ProcessorMove gMove;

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

void TakeAllProcessors(int requestFd) {
  if (!gMove.wanted) return;
  gMove.wanted = false;
  // The parent moves the child before it writes its first request, so the move cannot come
  // after this and narrow the child for good.
  pollfd request{requestFd, POLLIN, 0};
  while (::poll(&request, 1, -1) < 0 && errno == EINTR) {
  }
  ::sched_setaffinity(0, sizeof gMove.forked, &gMove.forked);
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
  const ProcessorMove move = PlanProcessorMove();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    for (int fd : {request[0], request[1], result[0], result[1]}) ::close(fd);
    throw std::system_error(err, std::generic_category(), "fork");
  }
  if (pid == 0) {
    gMove = move;
    BecomeChild(parent);
    std::vector<int> kept = inherited;
    kept.push_back(request[0]);
    kept.push_back(result[1]);
    CloseAllBut(std::move(kept));
    body(request[0], result[1]);
    ::_exit(0);
  }
  if (move.wanted) ::sched_setaffinity(pid, sizeof move.others, &move.others);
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

std::vector<std::size_t> WaitReadable(std::span<const int> fds, int timeoutMs) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  std::vector<std::size_t> ready;
  if (polled.empty()) return ready;
  // EINTR: the caller looks again.
  if (::poll(polled.data(), polled.size(), timeoutMs) < 0) return ready;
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
