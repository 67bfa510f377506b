// ISA-L's AVX code returns with the upper halves of the vector registers in use; the SSE code
// that runs next (ours, the library's, libc's) then pays a transition penalty on every vector
// instruction until something clears them. Both directions of the PNG codec call this after
// every ISA-L call.
#pragma once

namespace imgbatch::png {

inline void ClearUpperVectorHalves() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool hasAvx = __builtin_cpu_supports("avx");
  if (hasAvx) asm volatile("vzeroupper");
#endif
}

}  // namespace imgbatch::png
