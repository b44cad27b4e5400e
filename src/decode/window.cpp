// The entry's data: the window decoder and the stored copy, into the sink
// the caller gives (see decode.h).
//
// The window is a ring of 26,624 bytes. Each time a round of it fills, the
// round goes to the sink whole, and only an entry's last piece is shorter;
// matches copy from earlier positions, counting the distance back from the
// byte before the current one. The decoder stops only between symbols, so
// a final match is copied whole even past original_size.
//
// The current round is written right after the ring (see DecoderWindow),
// so every distance up to 26,623 is a plain backward address, and a copy
// may write up to 31 bytes past its end: those bytes lie ahead of the
// position, in the current round's place, and are written again before
// anything reads them there. A stretch of the loop may also run past the
// round's end by up to a literal and a match: those bytes lie where the
// next round begins, and go with the round when it moves down.
//
// The decoding loop keeps the bit buffer in locals, refilled to at least
// 56 bits at each step: enough for a match code, its distance code and its
// extra bits (16 + 16 + 15), or for two literal codes; a match after a
// literal refills once more before its distance. Every entry gives the
// symbol and its code length at once; only codes longer than the table
// walk the tree, out of line. The loop runs in stretches that test nothing
// but the symbol and the window position, not even the input: a stretch
// holds no more symbols than are left in the block and than the buffered
// input surely carries, and it ends once the position reaches its limit:
// kFastEnd, a byte short of the round's end, or the position two bytes
// short of original_size. Near those boundaries the loop takes one symbol
// at a time with every test; there matches that cross the round's end, or
// come from beyond the window (distances above 26,623, read modulo its
// size), go byte by byte around the ring. Every path gives the bytes of the
// forward copy one byte at a time.
#include <cstring>

#include "decode/decode.h"

namespace {

constexpr uint32_t kWindowSize = kiv::kWindowSize;
constexpr unsigned kMatchBase = 253;  // main symbol s >= 256 is a match of s - 253 bytes
constexpr uint32_t kFastEnd = kWindowSize - 1;
// A symbol with its distance takes at most 16 + 16 + 15 = 47 bits, and a
// refill reads 8 bytes from where the buffer's valid bits end, at most 8
// bytes ahead of the bits consumed: a stretch of n symbols reads no more
// than kInputSlack + kInputPerSymbol * n bytes from where it began.
constexpr unsigned kInputSlack = 16;
constexpr unsigned kInputPerSymbol = 8;
// Below this many buffered bytes the input is topped up before a stretch;
// that leaves at least 64 (the data, or the zero bytes written past it),
// enough for a few symbols.
constexpr long kInputMargin = kInputSlack + 8 * kInputPerSymbol;

// Where the current round is kept: the second half of the window.
inline uint8_t* ring_start(DecodeContext& c) { return c.window.window + c.window.base; }
inline uint8_t* round_start(DecodeContext& c) { return ring_start(c) + kWindowSize; }

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

inline void copy8(uint8_t* dst, const uint8_t* src) {
  uint64_t v;
  memcpy(&v, src, sizeof v);
  memcpy(dst, &v, sizeof v);
}

inline void copy16(uint8_t* dst, const uint8_t* src) {
  uint64_t v[2];
  memcpy(v, src, sizeof v);
  memcpy(dst, v, sizeof v);
}

// The multiple of each gap below 8 that is at least 8.
constexpr uint8_t kFarGap[8] = {0, 8, 8, 9, 8, 10, 12, 14};

// The forward copy of length bytes from dst - gap to dst, 1 <= gap, for a
// destination with at least 32 writable bytes past its end. Word copies
// read only bytes that are final when the gap is at least the word size;
// a shorter gap first lays down whole periods of the pattern until the
// distance back to a copy of it is at least 8. Most matches are short:
// with a gap of 16 or more the first 32 bytes are copied without a test.
inline void copy_match(uint8_t* dst, unsigned gap, unsigned length) {
  const uint8_t* src = dst - gap;
  uint8_t* const end = dst + length;
  if (gap >= 16) {
    copy16(dst, src);
    copy16(dst + 16, src + 16);
    if (length <= 32) return;
    dst += 32;
    src += 32;
    do {
      copy16(dst, src);
      dst += 16;
      src += 16;
    } while (dst < end);
    return;
  }
  if (gap < 8) {
    // Whole periods of the pattern, one byte at a time, up to the first
    // multiple of the gap that is at least 8.
    unsigned far_gap = kFarGap[gap];
    for (unsigned i = 0; i < far_gap; i++) dst[i] = src[i];
    dst += far_gap;
    src = dst - far_gap;
    if (dst >= end) return;
  }
  do {
    copy8(dst, src);
    dst += 8;
    src += 8;
  } while (dst < end);
}

// The round is complete: to the sink, and into the ring's own half, with
// the next round's first `ahead` bytes (what a stretch wrote past the end)
// after it. Once the tables are broken nothing more goes out: the decoder
// is about to stop. Once per round, so kept out of line where the loop is.
[[gnu::noinline]] void flush_round(DecodeContext& c, uint32_t ahead = 0) {
  if (c.tables.broken) return;
  decode_progress(c, c.window.produced);
  decode_emit(c, round_start(c), kWindowSize);
  // The round is the ring now; the next one goes after it while there is
  // room for it.
  c.window.base += kWindowSize;
  if (c.window.base == kWindowRounds * kWindowSize) {
    memcpy(c.window.window, ring_start(c), kWindowSize + ahead);
    c.window.base = 0;
  }
}

// The bit buffer as locals of the decoding loop. Only the low 6 bits of
// count are the number of valid bits: a code is dropped by subtracting its
// whole fused entry, whose bits above the length are multiples of 64.
struct Bits {
  uint64_t buffer;
  unsigned count;
  const uint8_t* next;
  const uint8_t* end;
};

inline void load_bits(Bits& b, const BitInput& in) {
  b.buffer = in.bit_buffer;
  b.count = in.bit_count;
  b.next = in.next;
  b.end = in.end;
}

inline void store_bits(const Bits& b, BitInput& in) {
  in.bit_buffer = b.buffer;
  in.bit_count = b.count & 63;
  in.next = b.next;
  in.end = b.end;
}

// Needs 8 bytes at next: the caller has made sure of them for its whole
// stretch (see kInputMargin).
inline void refill(Bits& b) {
  unsigned valid = b.count & 63;
  b.buffer |= load_be64(b.next) >> valid;
  b.next += (63 - valid) >> 3;
  b.count |= 56;
}

// Drops the code of fused entry e.
inline void consume_entry(Bits& b, unsigned e) {
  b.buffer <<= e & 63;
  b.count -= e;
}

// The main code's fused entry under the next 12 bits. They are the stream's
// bits when valid, and also when they lie below the count but within the
// 64 that the last refill put in: a refill leaves the stream's next bits
// under the valid ones, and the next refill ORs the same bits over them.
inline unsigned main_entry(const CodeTables& t, const Bits& b) {
  return t.main_fast[b.buffer >> (64 - kiv::kMainTableBits)];
}

// Entry e's symbol entry, its code dropped; with at least 16 valid bits.
inline unsigned main_symbol(CodeTables& t, Bits& b, unsigned e) {
  if (e & kFastTree) [[unlikely]]
    e = main_tree_entry(t, e, b.buffer);
  consume_entry(b, e);
  return e;
}

inline unsigned decode_main(CodeTables& t, Bits& b) { return main_symbol(t, b, main_entry(t, b)); }

// With at least 31 bits in the buffer: the distance code (at most 16 bits)
// and its extra bits (at most 15). Symbol s gives 2^(s-1) plus the s - 1
// extra bits, that is the top s bits of a 1 followed by the extra bits; for
// s = 0 the same shift gives 0.
inline unsigned distance_entry(const CodeTables& t, const Bits& b) {
  return t.small_fast[b.buffer >> (64 - kiv::kSmallTableBits)];
}

inline unsigned distance_symbol(CodeTables& t, Bits& b, unsigned e) {
  if (e & kFastTree) [[unlikely]]
    e = small_tree_entry(t, e, b.buffer);
  // The code and its extra bits go in one shift; the extra bits are read
  // from the buffer as it was, off the chain to the next symbol's lookup.
  const uint64_t bits = b.buffer;
  consume_entry(b, e);
  unsigned s = (e >> kFastSymbolShift) & kFastSmallSymbolMask;
  unsigned code_length = (e & kFastLengthMask) - (e >> kFastExtraShift);
  uint64_t marked = ((bits << code_length) >> 1) | (1ull << 63);
  return static_cast<unsigned>((marked >> (63 - s)) >> 1);
}

inline unsigned decode_distance(CodeTables& t, Bits& b) { return distance_symbol(t, b, distance_entry(t, b)); }

// The byte at ring position x while the current round stands at pos.
inline uint8_t ring_byte(const uint8_t* window, uint32_t x, uint32_t pos) {
  return x < pos ? window[kWindowSize + x] : window[x];
}

// A distance from beyond the window, read modulo its size: each byte of the
// copy then comes from where the latest byte of its ring position lies, as
// for the same distance less whole windows. Out of line: only damaged or
// crafted data come here.
[[gnu::cold, gnu::noinline]] unsigned within_window(unsigned distance) { return distance % kWindowSize; }

// A match that crosses the round's end or comes from beyond the window:
// the forward copy one byte at a time, completing the round when the
// position comes round. window.produced already counts the whole match.
[[gnu::cold]] void copy_around(DecodeContext& c, unsigned distance, unsigned length) {
  uint8_t* window = ring_start(c);
  uint32_t pos = c.window.position;
  uint32_t src = (pos + 3 * kWindowSize - 1 - distance) % kWindowSize;
  while (length-- != 0) {
    window[kWindowSize + pos] = ring_byte(window, src, pos);
    if (++src == kWindowSize) src = 0;
    if (++pos == kWindowSize) {
      pos = 0;
      flush_round(c);
      window = ring_start(c);
    }
  }
  c.window.position = pos;
}

}  // namespace

void decode_entry(DecodeContext& c, int64_t target) {
  CodeTables& t = c.tables;
  DecoderWindow& window = c.window;
  t.block_remaining = 0;
  bits_init(c, c.compressed_left);
  decode_progress(c, 0);
  window.produced = 0;
  window.position = 0;

  uint8_t* w = round_start(c);  // moves when a round completes
  int64_t produced = 0;
  uint32_t pos = 0;
  uint32_t remaining = 0;  // block_remaining, with a block size of 0 read as 65,536
  Bits b;
  load_bits(b, c.in);

  while (produced < target) {
    // Tables that broke in the last block header, stretch or symbol. (A
    // stretch decoded with them is garbage but stays in bounds, and reaches
    // no sink: a stretch completes no round.)
    if (t.broken) [[unlikely]]
      break;
    if (remaining == 0) [[unlikely]] {
      store_bits(b, c.in);
      read_block_header(c);
      load_bits(b, c.in);
      remaining = t.block_remaining == 0 ? kiv::kMaxBlockSymbols : t.block_remaining;
    }
    if (b.end - b.next < kInputMargin) [[unlikely]] {
      store_bits(b, c.in);
      bits_fill_input(c);
      load_bits(b, c.in);
    }

    // A stretch runs while the position is below limit: below kFastEnd,
    // so that every symbol starts inside the round, and at least two bytes
    // short of target, so that the second literal of a pair still starts
    // below it. It holds no more symbols than are left in the block and
    // than the buffered input carries.
    uint32_t limit = kFastEnd;
    if (target - produced - 1 < static_cast<int64_t>(kFastEnd) - pos) {
      limit = pos + static_cast<uint32_t>(target - produced - 1);
    }

    uint32_t stretch = static_cast<uint32_t>(b.end - b.next - kInputSlack) / kInputPerSymbol;
    if (remaining < stretch) stretch = remaining;
    // A step of the stretch may take two symbols, so it runs while two are
    // left; the block's last symbol goes one at a time.
    if (pos < limit && stretch > 1) {
      const uint32_t planned = stretch;
      uint8_t* out = w + pos;
      uint8_t* const out_limit = w + limit;
      // The entry of the next symbol is looked up as soon as its bits are
      // known, before the bytes of the current one are stored or copied:
      // the load then overlaps the copy, and a mispredicted branch in the
      // copy does not hold it up. Each lookup takes its index from the
      // bits already there (at least 24, or 8 for a distance), and the
      // refill runs while the load is under way, so neither waits for the
      // other: the chain from one symbol to the next is a table load and
      // the shifts that drop codes.
      refill(b);
      unsigned next = main_entry(t, b);
#if VUVODO_PARALLEL
      // A watched context looks, in an entry's first round, for a match
      // that reaches before the entry's first byte (later rounds reach no
      // further back than the window). A match from nearer than the
      // stretch's start cannot; a farther one is looked at, and while none
      // reaches back, the bound moves up to where it was.
      uint32_t near = c.watch && produced < kWindowSize ? pos : kWindowSize;
#else
      constexpr uint32_t near = kWindowSize;
#endif
      do {
        refill(b);  // at least 56 bits
        unsigned e = main_symbol(t, b, next);
        unsigned de;
        if (e < kFastFirstMatch) {
          *out++ = static_cast<uint8_t>(e >> kFastSymbolShift);
          --stretch;  // at least one symbol is left in the stretch
          // 40 bits are left: enough for a second symbol, and 24 after it
          // for the lookup that follows.
          e = decode_main(t, b);
          if (e < kFastFirstMatch) {
            *out++ = static_cast<uint8_t>(e >> kFastSymbolShift);
            next = main_entry(t, b);
            --stretch;
            continue;
          }
          de = distance_entry(t, b);
          refill(b);  // at least 56 bits again: a distance and its extra bits leave 25
        } else {
          // 40 bits are left: enough for the distance and its extra bits;
          // the 17 bits after them that the next lookup reads are the
          // stream's, all 64 having been since the refill.
          de = distance_entry(t, b);
        }
        unsigned length = (e >> kFastSymbolShift) - kMatchBase;
        unsigned distance = distance_symbol(t, b, de);
        next = main_entry(t, b);
        if (distance >= near) [[unlikely]] {
#if VUVODO_PARALLEL
          if (near < kWindowSize) {
            near = static_cast<uint32_t>(out - w);
            if (near <= distance) {
              t.earlier = 1;
              near = kWindowSize;
            }
          }
#endif
          if (distance >= kWindowSize) distance = within_window(distance);
        }
        copy_match(out, distance + 1, length);
        out += length;
        --stretch;
      } while (stretch > 1 && out < out_limit);
      remaining -= planned - stretch;
      uint32_t end = static_cast<uint32_t>(out - w);
      produced += end - pos;
      pos = end;
      if (pos >= kWindowSize) {
        // The stretch ran past the round's end: the bytes past it are the
        // next round's first.
        pos -= kWindowSize;
        window.produced = produced;
        flush_round(c, pos);
        w = round_start(c);
      }
      continue;
    }

    // One symbol with every test.
    remaining--;
    refill(b);
    unsigned e = decode_main(t, b);
    if (e < kFastFirstMatch) {
      w[pos++] = static_cast<uint8_t>(e >> kFastSymbolShift);
      produced++;
      if (pos == kWindowSize) {
        pos = 0;
        window.produced = produced;
        flush_round(c);
        w = round_start(c);
      }
      continue;
    }
    unsigned length = (e >> kFastSymbolShift) - kMatchBase;
    produced += length;
    unsigned distance = decode_distance(t, b);
#if VUVODO_PARALLEL
    if (distance >= produced - length) t.earlier = 1;  // from before the entry's first byte
#endif
    if (distance < kWindowSize && pos + length < kWindowSize) {
      copy_match(w + pos, distance + 1, length);
      pos += length;
    } else {
      window.position = pos;
      window.produced = produced;
      copy_around(c, distance, length);
      pos = window.position;
      w = round_start(c);
    }
  }

  store_bits(b, c.in);
  t.block_remaining = static_cast<uint16_t>(remaining);
  window.position = pos;
  window.produced = produced;
  if (pos != 0 && !t.broken) {
    decode_emit(c, w, pos);
    memcpy(ring_start(c), w, pos);
  }
  bits_finish(c);
}
