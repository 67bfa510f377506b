// Mapped reads of input files, and the SIGBUS guard that keeps a cut file from ending the worker.
#include "platform/mapped_file.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace imgbatch::platform {

namespace {

// The mappings alive at once: a job reads its input, and may read it a second time while the
// first copy is still held. A mapping that finds no slot is not made (the caller reads instead).
constexpr std::size_t kSlots = 4;
// A slot being filled: its begin is 1, which no address of a mapping is.
constexpr std::uintptr_t kClaimed = 1;

// The handler reads these, so they are lock-free atomics.
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};  // the end of the last page
};
std::array<Slot, kSlots> gSlots;
std::atomic<bool> gAllowed{false};
std::atomic<bool> gCut{false};
std::uintptr_t gPageBytes = 4096;
struct sigaction gPrevious {};

// A fault in a mapped input is a read past the end of a file cut since it was mapped: zero pages
// go over the rest of the mapping, and the read goes on. Any other SIGBUS gets the previous
// action back: a fault happens again under it when the handler returns, a signal sent by a
// process is sent again.
void OnBusError(int /*signal*/, siginfo_t* info, void* /*context*/) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& slot : gSlots) {
    if (info->si_code <= 0) break;  // sent, not a fault
    const std::uintptr_t begin = slot.begin.load();
    const std::uintptr_t end = slot.end.load();
    if (begin <= kClaimed || address < begin || address >= end) continue;
    const std::uintptr_t from = address & ~(gPageBytes - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      gCut.store(true);
      return;
    }
    break;
  }
  ::sigaction(SIGBUS, &gPrevious, nullptr);
  if (info->si_code <= 0) ::raise(SIGBUS);
}

Slot* ClaimSlot() {
  for (Slot& slot : gSlots) {
    std::uintptr_t expected = 0;
    if (slot.begin.compare_exchange_strong(expected, kClaimed)) return &slot;
  }
  return nullptr;
}

}  // namespace

void AllowMappedReads() {
  if (gAllowed.load()) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) gPageBytes = static_cast<std::uintptr_t>(page);
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  ::sigemptyset(&action.sa_mask);
  if (::sigaction(SIGBUS, &action, &gPrevious) != 0) return;
  gAllowed.store(true);
}

std::uint8_t* MapForRead(int fd, std::size_t length) {
  if (!gAllowed.load() || length < kSmallestMappedFile) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  Slot* slot = ClaimSlot();
  if (slot == nullptr) return nullptr;
  // Writable, as a buffer is: a private mapping keeps a write in this process's copy of the page.
  void* bytes = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (bytes == MAP_FAILED) {
    slot->begin.store(0);
    return nullptr;
  }
  // The whole file is read: its pages go into the page table in one call, not 16 at a fault.
  ::madvise(bytes, length, MADV_POPULATE_READ);
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes);
  slot->end.store(begin + ((length + gPageBytes - 1) & ~(gPageBytes - 1)));
  slot->begin.store(begin);
  return static_cast<std::uint8_t*>(bytes);
}

void UnmapRead(std::uint8_t* bytes, std::size_t length) {
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes);
  for (Slot& slot : gSlots) {
    if (slot.begin.load() != begin) continue;
    slot.begin.store(kClaimed);
    slot.end.store(0);
    ::munmap(bytes, length);
    slot.begin.store(0);
    return;
  }
}

bool TakeMappedReadCut() {
  return gCut.exchange(false);
}

}  // namespace imgbatch::platform
