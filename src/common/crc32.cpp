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

#if defined(__x86_64__)

// Below this many bytes the tables are as quick as setting up the folding.
constexpr size_t kFoldMinimum = 64;

__attribute__((target("pclmul"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

inline __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// count is at least kFoldMinimum.
__attribute__((target("pclmul"))) uint32_t feed_carryless(uint32_t crc, const unsigned char* p,
                                                          size_t count) {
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

// Leaf 1 is there on every x86-64 processor.
bool cpu_has_carryless() {
  unsigned a, b, c, d;
  __cpuid(1, a, b, c, d);
  (void)a, (void)b, (void)d;
  return (c & bit_PCLMUL) != 0;
}

#endif

uint32_t feed(uint32_t crc, const unsigned char* p, size_t count) {
#if defined(__x86_64__)
  if (crc32_carryless && count >= kFoldMinimum) return feed_carryless(crc, p, count);
#endif
  return feed_tables(crc, p, count);
}

}  // namespace

// Loaded in pairs as the two halves of a 128-bit operand.
alignas(16) const uint64_t crc32_fold_constants[2] = {x_power_mod(543), x_power_mod(479)};
int crc32_carryless;

// Runs once; cold, so it is built for size.
__attribute__((cold)) void crc32_make_table() {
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
  crc32_carryless = cpu_has_carryless() ? 1 : 0;
#endif
}

uint32_t crc32_feed(uint32_t crc, const void* bytes, size_t count) {
  return feed(crc, static_cast<const unsigned char*>(bytes), count);
}

void crc32_update(const void* bytes, size_t count) { running_crc = crc32_feed(running_crc, bytes, count); }

