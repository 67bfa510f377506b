// The worker's allow list of system calls, and the filter made from it.
//
// The list is data: one allowed call a line, with the limit on its arguments and the reason the
// worker needs it. Everything not listed kills the process. The list was found by tracing a
// worker-like process (strace -f) through loads and saves of every library format through open
// descriptors, large allocations, a C++ exception, the capture of library messages
// in a memory file, damaged inputs and abort(); the few calls that no trace showed but a rare
// path of glibc takes are marked "rare path".
#include "platform/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/sanitizer.h"

namespace imgbatch::platform {

namespace {

// What an allowed call may be given.
enum class Limit {
  kAny,         // any arguments
  kNoExec,      // the protection (argument 2) without PROT_EXEC: no new machine code
  kEmptyPath,   // the flags (argument 3) with AT_EMPTY_PATH: the status of an open descriptor
  kOwnProcess,  // the process (argument 0) is this one
  kCommand,     // the command (argument 1) is `value`
  kThread,      // the clone flags (argument 0) make a thread of this process: kThreadFlags all
                // set, none of kNewProcessFlags
};

// What glibc's pthread_create asks of clone, less the flags that only say where to put the new
// thread's id; and the flags that would give the new task anything of its own: a thread shares
// the memory, descriptors, file-system state and signal handlers, and joins no new namespace.
constexpr std::uint64_t kThreadFlags =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
constexpr std::uint64_t kNewProcessFlags =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
    CLONE_NEWNET | CLONE_VFORK | CLONE_PARENT | CLONE_PTRACE | CLONE_UNTRACED | CLONE_PIDFD;

struct AllowedCall {
  int number;
  Limit limit;
  std::uint64_t value;
  const char* why;
};

// clang-format off
using enum Limit;
constexpr AllowedCall kAllowedCalls[] = {
  // Descriptors the worker already holds.
  {SCMP_SYS(read),            kAny,        0,       "job requests; the input picture"},
  {SCMP_SYS(write),           kAny,        0,       "results; the output picture; messages"},
  {SCMP_SYS(readv),           kAny,        0,       "stdio's gathered reads (rare path)"},
  {SCMP_SYS(writev),          kAny,        0,       "glibc's report of a corrupt heap"},
  {SCMP_SYS(pread64),         kAny,        0,       "captured messages read back"},
  {SCMP_SYS(pwrite64),        kAny,        0,       "positioned writes of an encoder (rare path)"},
  {SCMP_SYS(lseek),           kAny,        0,       "readers seek; the memory file rewound"},
  {SCMP_SYS(fstat),           kAny,        0,       "stdio sizes a stream's buffer"},
  {SCMP_SYS(newfstatat),      kEmptyPath,  0,       "glibc's fstat(fd) is newfstatat(fd, \"\")"},
  {SCMP_SYS(ftruncate),       kAny,        0,       "the memory file emptied after each job"},
  {SCMP_SYS(fsync),           kAny,        0,       "an output made durable"},
  {SCMP_SYS(fdatasync),       kAny,        0,       "the same, data only"},
  {SCMP_SYS(close),           kAny,        0,       "fclose of the input and output streams"},
  {SCMP_SYS(fcntl),           kCommand,    F_GETFL, "fdopen checks the access mode"},
  {SCMP_SYS(fcntl),           kCommand,    F_SETFL, "fdopen in append mode sets O_APPEND"},
  {SCMP_SYS(fcntl),           kCommand,    F_GETFD, "the close-on-exec flag read (rare path)"},
  {SCMP_SYS(recvmsg),         kAny,        0,       "a job's descriptors (SCM_RIGHTS)"},
  // Memory.
  {SCMP_SYS(brk),             kAny,        0,       "malloc grows and trims the heap"},
  {SCMP_SYS(mmap),            kNoExec,     0,       "bitmaps; mapped inputs; zeros on a cut one"},
  {SCMP_SYS(munmap),          kAny,        0,       "those blocks freed"},
  {SCMP_SYS(mremap),          kAny,        0,       "realloc of a mapped block"},
  {SCMP_SYS(mprotect),        kNoExec,     0,       "malloc's arenas commit their pages"},
  {SCMP_SYS(madvise),         kAny,        0,       "free heap pages given back (malloc_trim)"},
  // Threads, signals and the end of the process.
  {SCMP_SYS(clone),           kThread,     0,       "a helper thread starts when first lent"},
  {SCMP_SYS(set_robust_list), kAny,        0,       "a new thread's start"},
  {SCMP_SYS(rseq),            kAny,        0,       "a new thread's start (restartable sequences)"},
  {SCMP_SYS(futex),           kAny,        0,       "once-only initialisation (the first throw)"},
  {SCMP_SYS(sched_yield),     kAny,        0,       "spin locks that back off (rare path)"},
  {SCMP_SYS(restart_syscall), kAny,        0,       "the kernel resumes a call a stop interrupted"},
  {SCMP_SYS(rt_sigreturn),    kAny,        0,       "the return from a signal handler"},
  {SCMP_SYS(rt_sigprocmask),  kAny,        0,       "abort() unblocks SIGABRT"},
  {SCMP_SYS(rt_sigaction),    kAny,        0,       "abort() resets a handler that returned"},
  {SCMP_SYS(getpid),          kAny,        0,       "raise() and abort() name this process"},
  {SCMP_SYS(gettid),          kAny,        0,       "raise() and abort() name this thread"},
  {SCMP_SYS(tgkill),          kOwnProcess, 0,       "raise() and abort() signal this thread"},
  {SCMP_SYS(kill),            kOwnProcess, 0,       "a signal to this process only"},
  {SCMP_SYS(exit),            kAny,        0,       "a thread ends"},
  {SCMP_SYS(exit_group),      kAny,        0,       "the worker ends"},
  // Facts about the system, none of them from a file.
  {SCMP_SYS(clock_gettime),   kAny,        0,       "time stamps (where the vDSO falls back)"},
  {SCMP_SYS(gettimeofday),    kAny,        0,       "the same, older interface"},
  {SCMP_SYS(time),            kAny,        0,       "the same, oldest interface"},
  {SCMP_SYS(sysinfo),         kAny,        0,       "glibc's qsort (the TIFF writer's tags)"},
  {SCMP_SYS(getrandom),       kAny,        0,       "malloc's per-thread cache key"},
};
// clang-format on

// libseccomp's SCMP_An macros are C compound literals; this is the same record in C++.
constexpr scmp_arg_cmp Compare(unsigned argument, scmp_compare operation, scmp_datum_t a,
                               scmp_datum_t b) {
  return scmp_arg_cmp{argument, operation, a, b};
}

// The argument comparison of a limit; false for kAny (no comparison).
bool ComparisonOf(const AllowedCall& call, pid_t self, scmp_arg_cmp& comparison) {
  switch (call.limit) {
    case Limit::kAny:
      return false;
    case Limit::kNoExec:
      comparison = Compare(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
      return true;
    case Limit::kEmptyPath:
      comparison = Compare(3, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH);
      return true;
    case Limit::kOwnProcess:
      comparison = Compare(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(self), 0);
      return true;
    case Limit::kCommand:
      comparison = Compare(1, SCMP_CMP_EQ, call.value, 0);
      return true;
    case Limit::kThread:
      comparison = Compare(0, SCMP_CMP_MASKED_EQ, kThreadFlags | kNewProcessFlags, kThreadFlags);
      return true;
  }
  return false;
}

// libseccomp returns the negative errno.
std::string Failure(const char* what, int result) {
  return std::string(what) + ": " + std::strerror(-result);
}

// Owns a libseccomp filter context.
class FilterContext {
 public:
  FilterContext() : context_(::seccomp_init(SCMP_ACT_KILL_PROCESS)) {}
  ~FilterContext() {
    if (context_ != nullptr) ::seccomp_release(context_);
  }
  FilterContext(const FilterContext&) = delete;
  FilterContext& operator=(const FilterContext&) = delete;
  scmp_filter_ctx get() const { return context_; }

 private:
  scmp_filter_ctx context_;
};

}  // namespace

void WarmUpBeforeSandbox() {
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  ::gmtime_r(&now, &local);
  static_cast<void>(std::strerror(EIO));
}

SandboxResult EnterSandbox() {
  SandboxResult result;
  if (kUnderSanitizer) {
    result.status = SandboxStatus::kSkippedUnderSanitizer;
    result.detail = "no system-call filter under the sanitizers";
    return result;
  }
  const FilterContext filter;
  if (filter.get() == nullptr) {
    result.detail = "seccomp_init failed";
    return result;
  }
  // Every thread of the worker, not only the calling one.
  if (const int rc = ::seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc < 0) {
    result.detail = Failure("seccomp_attr_set", rc);
    return result;
  }
  const pid_t self = ::getpid();
  for (const AllowedCall& call : kAllowedCalls) {
    scmp_arg_cmp comparison{};
    const int rc =
        ComparisonOf(call, self, comparison)
            ? ::seccomp_rule_add_exact(filter.get(), SCMP_ACT_ALLOW, call.number, 1, comparison)
            : ::seccomp_rule_add_exact(filter.get(), SCMP_ACT_ALLOW, call.number, 0);
    if (rc < 0) {
      char* name = ::seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call.number);
      result.detail = Failure(name != nullptr ? name : "seccomp_rule_add", rc);
      std::free(name);
      return result;
    }
  }
  // clone3 takes its flags in memory, where a filter cannot look: it is refused as unknown, and
  // glibc then makes the thread with clone, whose flags the rule above checks.
  if (const int rc =
          ::seccomp_rule_add_exact(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
      rc < 0) {
    result.detail = Failure("clone3", rc);
    return result;
  }
  // The filter would also set this; done first so that a refusal is told apart.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    result.detail = std::string("PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno);
    return result;
  }
  if (const int rc = ::seccomp_load(filter.get()); rc < 0) {
    result.detail = Failure("seccomp_load", rc);
    return result;
  }
  result.status = SandboxStatus::kEntered;
  return result;
}

bool EndedBySandbox(int waitStatus) {
  return WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGSYS;
}

}  // namespace imgbatch::platform
