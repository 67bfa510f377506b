// How much memory this process may use, and the address-space limit of a worker.
//
// The memory budget of a run defaults to a share of what the process may use: physical memory or
// the limit of its control group (cgroup v2 memory.max, or v1 memory.limit_in_bytes), whichever
// is lower. Each worker runs a job under an address-space limit (RLIMIT_AS, soft) a little above
// what the job was admitted for, set by the parent from outside (prlimit) so that the worker
// needs no call for it: an estimate that falls short then ends in a failed allocation, which
// the job reports as out of memory, instead of in the kernel's OOM killer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace imgbatch::platform {

// Physical memory, or the control group's limit where that is lower.
std::uint64_t UsableMemoryBytes();

// Whether address-space limits work in this build (not under AddressSanitizer, whose shadow
// memory alone is terabytes of address space).
bool AddressSpaceLimitsWork();

// The address space that process `pid` has mapped now (its VmSize), from /proc; nothing when it
// cannot be read.
std::optional<std::uint64_t> AddressSpaceInUse(pid_t pid);

// The soft RLIMIT_AS of process `pid`; nothing when it cannot be read. RLIM_INFINITY is
// UINT64_MAX.
std::optional<std::uint64_t> AddressSpaceLimit(pid_t pid);
// Sets the soft RLIMIT_AS of `pid` to `bytes` (at most its hard limit), the hard one unchanged.
// False when the system refuses.
bool SetAddressSpaceLimit(pid_t pid, std::uint64_t bytes);

}  // namespace imgbatch::platform
