// The pixel word of both own formats in AVX2, 16 pixels at a time, for the row loops of the B15
// and TGF codecs. A pixel is 4 bytes, blue, green, red, alpha; a word is 0x8000 | blue5 << 10 |
// green5 << 5 | red5 (see own_format.h).
//
// Only on x86-64, and only called where the processor has AVX2 (HasAvx2, asked once when the
// program runs); every caller keeps its plain loop for other processors and for a row's last
// pixels, and the two give the same bytes.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(IMGBATCH_NO_VECTOR_LOOPS)
#define IMGBATCH_OWN_FORMAT_AVX2 1
#else
#define IMGBATCH_OWN_FORMAT_AVX2 0
#endif

#if IMGBATCH_OWN_FORMAT_AVX2
#include <immintrin.h>

#include <cstdint>

#include "codecs/own_format.h"

namespace imgbatch::own_format {

inline bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Two registers of 8 pixels each whose bytes hold 5-bit levels (blue, green, red, anything in
// alpha's byte, each 0 .. 31) to the 16 words, in pixel order. One multiply-add of byte pairs
// gives blue << 5 | green and red (alpha weighed 0), a second of those 16-bit pairs the word; the
// pack works within 128-bit halves (words 0-3, 8-11, 4-7, 12-15), so a permute orders them.
__attribute__((target("avx2"))) inline __m256i WordsOfLevels(__m256i first, __m256i second) {
  const __m256i pairWeights = _mm256_set1_epi32(0x00010120);  // bytes 32, 1, 1, 0
  const __m256i wordWeights = _mm256_set1_epi32(0x00010020);  // 16-bit halves 32, 1
  const __m256i a = _mm256_madd_epi16(_mm256_maddubs_epi16(first, pairWeights), wordWeights);
  const __m256i b = _mm256_madd_epi16(_mm256_maddubs_epi16(second, pairWeights), wordWeights);
  return _mm256_or_si256(_mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8),
                         _mm256_set1_epi16(static_cast<short>(kWordMarker)));
}

// The top 5 bits of every byte moved to its low 5 bits: a channel's level without dither.
__attribute__((target("avx2"))) inline __m256i LevelBytes(__m256i bytes) {
  return _mm256_and_si256(_mm256_srli_epi16(bytes, 3), _mm256_set1_epi8(0x1F));
}

// The fields of 16 words as 16-bit byte pairs: blue in the low byte and green in the high byte
// of `blueGreen`, red in the low byte of `red` (its high byte 0).
struct FieldPairs {
  __m256i blueGreen;
  __m256i red;
};
__attribute__((target("avx2"))) inline FieldPairs FieldPairsOfWords(__m256i words) {
  const __m256i field = _mm256_set1_epi16(static_cast<short>(kFieldMask));
  return {_mm256_or_si256(
              _mm256_and_si256(_mm256_srli_epi16(words, kBlueShift), field),
              _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(words, kGreenShift), field), 8)),
          _mm256_and_si256(_mm256_srli_epi16(words, kRedShift), field)};
}

// Byte pairs (blue, green) and (red, alpha) of 16 pixels stored as the 16 pixels at `out`; the
// unpack works within 128-bit halves (pixels 0-3 and 8-11, then 4-7 and 12-15).
__attribute__((target("avx2"))) inline void StorePixels(__m256i blueGreen, __m256i redAlpha,
                                                        void* out) {
  const __m256i first = _mm256_unpacklo_epi16(blueGreen, redAlpha);
  const __m256i second = _mm256_unpackhi_epi16(blueGreen, redAlpha);
  auto* pixels = static_cast<__m256i*>(out);
  _mm256_storeu_si256(pixels, _mm256_permute2x128_si256(first, second, 0x20));
  _mm256_storeu_si256(pixels + 1, _mm256_permute2x128_si256(first, second, 0x31));
}

}  // namespace imgbatch::own_format
#endif
