// The system-call filter a worker enters before the image library touches an untrusted picture.
//
// The image library has known heap overflows in some readers (ICO among them): a crafted picture
// can take over the worker that decodes it. Inside the sandbox such a worker can still read and
// write the descriptors it already holds (its input, its temporary output, its pipes to the
// parent, the memory file that captures library messages) and manage its own memory, and nothing
// else: it cannot open, create, rename or remove a file, run a program, make a socket, start a
// process or signal any process but itself. The first forbidden call ends the whole worker with
// SIGSYS; the parent reports the job as failed (EndedBySandbox, kSandboxMessage).
//
// What the caller must do, in this order, in the worker:
//   1. open every file the job needs (input for reading, temporary output for writing) or
//      receive them from the parent; set up the standard streams (dup2 onto the memory file);
//   2. WarmUpBeforeSandbox(): the libraries' lazy loads that read files (the time zone) happen
//      now, while opening is still allowed;
//   3. EnterSandbox(); from here on the library reads and writes through the open descriptors
//      only (FreeImage_LoadFromHandle / FreeImage_SaveToHandle, never FreeImage_Load by path),
//      and a failed job leaves the removal of its temporary file to the parent.
// The filter cannot be lifted: a worker that serves several jobs gets each job's descriptors
// from the parent over a Unix socket (SCM_RIGHTS, hence recvmsg in the allow list).
//
// Under AddressSanitizer (the IMGBATCH_SANITIZE build) EnterSandbox enters nothing and says so:
// the sanitizer runtime reads /proc/self/maps, starts a thread and maps shadow memory at times
// no allow list can foresee. The filter is checked in the ordinary builds.
#pragma once

#include <string>
#include <string_view>

namespace imgbatch::platform {

enum class SandboxStatus {
  kEntered,                // the filter is in force for this process and every thread of it
  kSkippedUnderSanitizer,  // a sanitizer build: nothing was changed
  kFailed,                 // the kernel or libseccomp refused; nothing was changed
};

struct SandboxResult {
  SandboxStatus status = SandboxStatus::kFailed;
  std::string detail;  // why not, when not entered
};

// The worker's side of the parent's message for a worker ended by the filter.
inline constexpr std::string_view kSandboxMessage =
    "the image library tried a forbidden system call";

// Does now what glibc would otherwise do lazily, by opening a file, in the middle of a job: load
// the time zone (the first gmtime or localtime reads /etc/localtime; libpng's time helpers call
// gmtime) and the message catalogue of strerror (libtiff, libpng and zlib describe errors with
// it; in a locale other than C the first call opens the catalogue).
void WarmUpBeforeSandbox();

// Sets PR_SET_NO_NEW_PRIVS and loads the filter (default action: kill the process). Irrevocable.
SandboxResult EnterSandbox();

// Whether a worker's wait status says the filter ended it (killed by SIGSYS).
bool EndedBySandbox(int waitStatus);

}  // namespace imgbatch::platform
