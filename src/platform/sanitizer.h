// Whether this build runs under AddressSanitizer, whose runtime reserves terabytes of address
// space for its shadow memory and makes system calls of its own at unforeseeable times: address
// space limits and the system-call filter cannot work with it.
#pragma once

namespace imgbatch::platform {

#if defined(__SANITIZE_ADDRESS__) || defined(IMGBATCH_SANITIZED)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

}  // namespace imgbatch::platform
