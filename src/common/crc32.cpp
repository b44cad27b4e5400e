// CRC-32 (reflected polynomial 0xEDB88320, all-ones start, complemented
// result: the CRC of zlib and IEEE 802.3).
//
// Every byte that the module extracts or tests passes through here, so there
// are two ways to feed it, chosen once at start-up:
//
// - Carry-less multiplication, on x86-64 processors that have it. A CRC is
//   the remainder of the message, read as a polynomial over GF(2), divided
//   by P. Four 128-bit accumulators take the data 64 bytes at a time: each
//   accumulator X is "folded" forward over the 512 bits that follow it by
//   multiplying its two 64-bit halves with x^576 mod P and x^512 mod P,
//   which leaves a value of the same remainder, and the next 16 bytes are
//   added. At the end the four accumulators, stored one after the other,
//   are 64 bytes of message with the remainder of everything folded so far;
//   the table method takes them from a zero CRC, then the fewer than 64
//   bytes left over. Stretches too short to fold use the tables alone.
//   Where the processor has VPCLMULQDQ and AVX2, the same folding runs on
//   256-bit registers first (feed_wide).
//
// - Slicing by eight, everywhere. Eight tables, each the one before it
//   advanced by one more zero byte, fold eight input bytes into the CRC with
//   eight independent lookups instead of eight dependent ones. Table 0 is the
//   ordinary byte table; the remainder (fewer than eight bytes) goes through
//   the plain byte loop with it. Bytes are combined one by one, never loaded
//   as words, so the result does not depend on byte order or alignment.
//
// The folding constants. In the reflected form that the CRC uses, bit i of
// a 128-bit little-endian load of 16 message bytes is the coefficient of
// x^(127-i), so the low 64-bit half holds the higher powers. Multiplying two
// reflected 64-bit values without carries gives a 128-bit result that, read
// reflected, is their product times x; and a 32-bit constant K kept in the
// low bits of a 64-bit operand counts as K times x^32 there. Folding a half
// forward by x^N therefore takes K = x^(N-33) mod P: x^543 for the low half
// (N = 576) and x^479 for the high half (N = 512). They are worked out below
// from the polynomial at compile time: in reflected form x^0 is 0x80000000,
// and multiplying by x is one step of the bitwise CRC.
//
// The tables are computed once at start-up by crc32_make_table (8 KiB of
// zero-initialised storage, so nothing of them sits in the module's file).
#include "common/crc32.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

uint32_t running_crc;

namespace {

// The method crc32_make_table chose (crc32_method).
int crc32_carryless;

constexpr uint32_t kPolynomial = 0xEDB88320u;

// x^n mod P in reflected form.
constexpr uint32_t x_power_mod(unsigned n) {
  uint32_t r = 0x80000000u;
  for (unsigned i = 0; i < n; i++) r = (r & 1) ? (r >> 1) ^ kPolynomial : r >> 1;
  return r;
}

// Table k (entries 256k to 256k+255) gives the effect of a byte followed by
// k zero bytes.
uint32_t crc_tables[8 * 256];

// Folds count bytes into crc (the running, not yet complemented value).
uint32_t feed_tables(uint32_t crc, const unsigned char* p, size_t count) {
  const uint32_t* t = crc_tables;
  while (count >= 8) {
    uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    crc = t[7 * 256 + (lo & 0xFF)] ^ t[6 * 256 + ((lo >> 8) & 0xFF)] ^ t[5 * 256 + ((lo >> 16) & 0xFF)] ^
          t[4 * 256 + (lo >> 24)] ^ t[3 * 256 + p[4]] ^ t[2 * 256 + p[5]] ^ t[1 * 256 + p[6]] ^ t[p[7]];
    p += 8;
    count -= 8;
  }
  while (count > 0) {
    crc = (crc >> 8) ^ t[(crc ^ *p) & 0xFF];
    p++;
    count--;
  }
  return crc;
}

uint32_t feed(uint32_t crc, const unsigned char* p, size_t count);

#if defined(__x86_64__)

// Below this many bytes the tables are as quick as setting up the folding.
constexpr size_t kFoldMinimum = 64;

__attribute__((target("pclmul"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

inline __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// count is at least kFoldMinimum.
__attribute__((target("pclmul"))) uint32_t feed_carryless(uint32_t crc, const unsigned char* p, size_t count) {
  const __m128i by512 = _mm_load_si128(reinterpret_cast<const __m128i*>(crc32_fold_constants));
  // The running CRC is added to the first 32 bits of the message.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  count -= 64;
  while (count >= 64) {
    x0 = _mm_xor_si128(fold(x0, by512), load(p));
    x1 = _mm_xor_si128(fold(x1, by512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, by512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, by512), load(p + 48));
    p += 64;
    count -= 64;
  }
  // The four accumulators, one after the other, are 64 bytes of message
  // with the remainder of all the data so far.
  alignas(16) unsigned char last[64];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x0);
  _mm_store_si128(reinterpret_cast<__m128i*>(last + 16), x1);
  _mm_store_si128(reinterpret_cast<__m128i*>(last + 32), x2);
  _mm_store_si128(reinterpret_cast<__m128i*>(last + 48), x3);
  return feed_tables(feed_tables(0, last, sizeof last), p, count);
}

// The same folding on 256-bit registers, two 128-bit lanes per
// accumulator: four accumulators take 128 bytes a step, folded forward
// over 1,024 bits (x^1055 and x^991). It is twice as fast as the 128-bit
// folding on large stretches, such as the window rounds of the decoder.
// The accumulators, stored, are 128 bytes of message again; they and the
// tail go through the 128-bit folding. count is at least 128.
__attribute__((target("vpclmulqdq,avx2"))) inline __m256i fold_wide(__m256i x, __m256i k, const unsigned char* p) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

__attribute__((target("vpclmulqdq,avx2"))) uint32_t feed_wide(uint32_t crc, const unsigned char* p, size_t count) {
  const __m256i by1024 =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(crc32_fold_constants + 2)));
  __m256i x0 = _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc)));
  x0 = _mm256_xor_si256(x0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
  __m256i x3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
  for (p += 128, count -= 128; count >= 128; p += 128, count -= 128) {
    x0 = fold_wide(x0, by1024, p);
    x1 = fold_wide(x1, by1024, p + 32);
    x2 = fold_wide(x2, by1024, p + 64);
    x3 = fold_wide(x3, by1024, p + 96);
  }
  alignas(32) unsigned char last[128];
  _mm256_store_si256(reinterpret_cast<__m256i*>(last), x0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(last + 32), x1);
  _mm256_store_si256(reinterpret_cast<__m256i*>(last + 64), x2);
  _mm256_store_si256(reinterpret_cast<__m256i*>(last + 96), x3);
  // The 128-bit folding is legacy SSE code: leave the upper halves clean.
  _mm256_zeroupper();
  return feed(feed_carryless(0, last, sizeof last), p, count);
}

// 2: 256-bit folding (AVX2 and VPCLMULQDQ, with the OS saving the AVX
// registers); 1: 128-bit folding; 0: none. Leaf 1 is there on every x86-64
// processor, and leaf 7 on every one with AVX.
int cpu_carryless_level() {
  unsigned a, b, c, d;
  __cpuid(1, a, b, c, d);
  if ((c & bit_PCLMUL) == 0) return 0;
  if ((c & (bit_OSXSAVE | bit_AVX)) != (bit_OSXSAVE | bit_AVX)) return 1;
  unsigned xcr0, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
  if ((xcr0 & 6) != 6) return 1;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0 && (c & bit_VPCLMULQDQ) != 0 ? 2 : 1;
}

#endif

uint32_t feed(uint32_t crc, const unsigned char* p, size_t count) {
#if defined(__x86_64__)
  if (crc32_carryless > 1 && count >= 128) return feed_wide(crc, p, count);
  if (crc32_carryless && count >= kFoldMinimum) return feed_carryless(crc, p, count);
#endif
  return feed_tables(crc, p, count);
}

}  // namespace

// Loaded in pairs as the two halves of a 128-bit operand.
alignas(16) const uint64_t crc32_fold_constants[4] = {x_power_mod(543), x_power_mod(479), x_power_mod(1055),
                                                      x_power_mod(991)};
int crc32_method() { return crc32_carryless; }

// Runs once; cold, so it is built for size.
__attribute__((cold)) void crc32_make_table(int most) {
  for (unsigned i = 0; i < 8 * 256; i++) {
    uint32_t r;
    if (i < 256) {
      r = i;
      for (int bit = 0; bit < 8; bit++) r = (r & 1) ? (r >> 1) ^ kPolynomial : r >> 1;
    } else {
      const uint32_t prev = crc_tables[i - 256];
      r = (prev >> 8) ^ crc_tables[prev & 0xFF];
    }
    crc_tables[i] = r;
  }
#if defined(__x86_64__)
  const int offered = cpu_carryless_level();
  crc32_carryless = offered < most ? offered : most;
#else
  (void)most;
#endif
}

uint32_t crc32_feed(uint32_t crc, const void* bytes, size_t count) {
  return feed(crc, static_cast<const unsigned char*>(bytes), count);
}

void crc32_update(const void* bytes, size_t count) { running_crc = crc32_feed(running_crc, bytes, count); }
