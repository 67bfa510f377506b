// Signal handlers that only take note, and a pipe that wakes the run's wait.
#include "platform/interrupts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace imgbatch::platform {

namespace {

volatile sig_atomic_t g_signal = 0;
int g_wakeWrite = -1;

void OnSignal(int signal) {
  g_signal = signal;
  if (g_wakeWrite >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_wakeWrite, &byte, 1);
  }
}

}  // namespace

InterruptWatch::InterruptWatch() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = fds[0];
    g_wakeWrite = fds[1];
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &oldInt_);
  ::sigaction(SIGTERM, &action, &oldTerm_);
  ::sigaction(SIGHUP, &action, &oldHup_);
  ::signal(SIGPIPE, SIG_IGN);
}

InterruptWatch::~InterruptWatch() {
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  ::sigaction(SIGHUP, &oldHup_, nullptr);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (g_wakeWrite >= 0) ::close(g_wakeWrite);
  g_wakeWrite = -1;
}

int InterruptWatch::signal() const {
  return g_signal;
}

std::string SignalDescription(int signal) {
  return ::strsignal(signal);
}

}  // namespace imgbatch::platform
