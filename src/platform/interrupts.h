// The interrupts that end a run: SIGINT, SIGTERM and SIGHUP.
//
// While a watch lives, those signals do not end the process; the run notices them at its next
// step (the wake descriptor turns readable, so a wait for workers returns at once), removes what
// it has not committed and exits with 128 + the signal. SIGPIPE is ignored, so that a closed
// standard error or a dead worker's pipe is an error to handle, not the end of the process.
#pragma once

#include <signal.h>

#include <string>

namespace imgbatch::platform {

class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The signal that came (0: none yet).
  int signal() const;
  // Turns readable once a signal came; -1 when no descriptor could be had.
  int wakeFd() const { return wakeRead_; }

 private:
  int wakeRead_ = -1;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
};

// The system's name of a signal ("Interrupt", "Terminated").
std::string SignalDescription(int signal);

}  // namespace imgbatch::platform
