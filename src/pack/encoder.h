// The compressor's lower level: tokens, the bit writer, length-limited
// Huffman codes and the block writer. pack::compress (compress.h) is built
// on these; the tests use them directly to make streams no parser would
// choose (a given block split, given code lengths, one-symbol codes, the
// longest codes), so that every form the decoder accepts can be produced on
// purpose.
//
// The stream is a run of blocks. Each block carries the number of its main
// symbols (16 bits, 0 standing for 65,536), three code descriptions (the
// code-length code, the main code's lengths sent through it, the distance
// code) and then its symbols, most significant bit first. A match is sent as
// main symbol 253 + length followed by its distance; distance 0 is the byte
// just before the current position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/kiv.h"

namespace pack {

// One literal or one match.
struct Token {
  uint16_t length = 0;  // 0: a literal; 3 to 256: a match
  uint16_t value = 0;   // the literal byte, or the match distance

  static Token literal(uint8_t byte) { return Token{0, byte}; }
  static Token match(unsigned length, unsigned distance) {
    return Token{static_cast<uint16_t>(length), static_cast<uint16_t>(distance)};
  }
  bool is_match() const { return length != 0; }
  // The main-code symbol of this token.
  unsigned main_symbol() const { return length == 0 ? value : length + 253u; }
};

// Distance d (0 to 65,535) is sent as symbol 0 for 0, else as symbol s with
// 2^(s-1) <= d < 2^s, followed by the s - 1 low bits of d.
inline unsigned distance_symbol(unsigned distance) {
  unsigned s = 0;
  while (distance >> s) ++s;
  return s;
}
inline unsigned distance_extra_bits(unsigned symbol) { return symbol == 0 ? 0 : symbol - 1; }

// Collects bits most significant first into bytes. The last partial byte is
// padded with zero bits by finish().
class BitWriter {
 public:
  // Appends the low count bits of value (count at most 32), the highest first.
  void put(uint32_t value, unsigned count) {
    if (count == 0) return;
    uint64_t bits = value & (0xFFFFFFFFu >> (32 - count));
    acc_ = (acc_ << count) | bits;  // bits above the pending ones are dropped later
    pending_ += count;
    total_ += count;
    if (pending_ >= 32) flush_word();
  }
  // Appends a stream of bits bits held in bytes (the first bit in the top
  // bit of bytes[0]), as another writer's finish() gave it.
  void append(const std::vector<uint8_t>& bytes, uint64_t bits) {
    size_t whole = static_cast<size_t>(bits / 8), i = 0;
    for (; i + 4 <= whole; i += 4)
      put((uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) | (uint32_t{bytes[i + 2]} << 8) | bytes[i + 3],
          32);
    for (; i < whole; ++i) put(bytes[i], 8);
    unsigned rest = static_cast<unsigned>(bits % 8);
    if (rest != 0) put(bytes[whole] >> (8 - rest), rest);
  }
  uint64_t bit_count() const { return total_; }
  std::vector<uint8_t> finish() {
    while (pending_ >= 8) {
      pending_ -= 8;
      out_.push_back(static_cast<uint8_t>(acc_ >> pending_));
    }
    if (pending_ > 0) {
      out_.push_back(static_cast<uint8_t>(acc_ << (8 - pending_)));
      pending_ = 0;
    }
    return std::move(out_);
  }

 private:
  // Moves the oldest 32 pending bits to out_; kept out of put so that put,
  // called for every symbol, stays small enough to inline.
  [[gnu::noinline]] void flush_word() {
    pending_ -= 32;
    const uint32_t word = static_cast<uint32_t>(acc_ >> pending_);
    out_.push_back(static_cast<uint8_t>(word >> 24));
    out_.push_back(static_cast<uint8_t>(word >> 16));
    out_.push_back(static_cast<uint8_t>(word >> 8));
    out_.push_back(static_cast<uint8_t>(word));
  }

  uint64_t acc_ = 0;
  unsigned pending_ = 0;
  uint64_t total_ = 0;
  std::vector<uint8_t> out_;
};

// Optimal code lengths of at most max_length bits for the given symbol
// frequencies (package-merge). Unused symbols get 0. With two or more used
// symbols the code is complete; with exactly one used symbol it gets length
// 1 (the block writer sends such a code in its one-symbol form).
void build_code_lengths(const uint32_t* freq, unsigned count, unsigned max_length, uint8_t* lengths);

// Canonical codes for the lengths: increasing length, then increasing symbol.
// codes[s] holds the lengths[s] low bits of symbol s's code.
void canonical_codes(const uint8_t* lengths, unsigned count, uint16_t* codes);

// The code lengths of one block.
struct BlockCodes {
  uint8_t main[kiv::kMainSymbols] = {};
  uint8_t distance[kiv::kDistanceSymbols] = {};
};

struct Frequencies {
  uint32_t main[kiv::kMainSymbols] = {};
  uint32_t distance[kiv::kDistanceSymbols] = {};

  void add(const Token& t) {
    ++main[t.main_symbol()];
    if (t.is_match()) ++distance[distance_symbol(t.value)];
  }
  void add(const Token* tokens, size_t count) {
    for (size_t i = 0; i < count; ++i) add(tokens[i]);
  }
  void add(const Frequencies& other);
};

// The best lengths (at most 16 bits) for these frequencies. With
// header_cost the main code's lengths also weigh what they cost to send
// (smaller blocks, a few times slower); without it they are the optimal
// lengths for the symbols alone.
BlockCodes codes_for(const Frequencies& freq, bool header_cost = true);

// Bits of the block header (size, the three code descriptions) for these
// codes, and of the symbols and distance bits of tokens whose frequencies are
// freq. Together they are the exact size write_block produces.
uint64_t header_bits(const BlockCodes& codes);
uint64_t payload_bits(const BlockCodes& codes, const Frequencies& freq);
// About header_bits + payload_bits with codes_for(freq, false): the header
// is planned in one pass, within a few bits of the exact plan. For comparing
// block splits.
uint64_t block_bits(const Frequencies& freq);

// Writes one block of 1 to 65,536 tokens coded with the given lengths. A code
// with one non-zero length, or none, is sent in its one-symbol form (the
// symbol with the length, or symbol 0). Returns false, writing nothing, when
// the lengths cannot carry the tokens: a length above 16, a code with two or
// more lengths that is not complete, or a token whose symbol the code lacks.
bool write_block(BitWriter& out, const Token* tokens, size_t count, const BlockCodes& codes);

// Writes one block with codes_for its tokens.
void write_block(BitWriter& out, const Token* tokens, size_t count, bool header_cost = true);

// pack::compress with the work shared by up to threads threads. The input is
// compressed in segments of 1 MiB whatever the thread count (each segment's
// matches may reach into the one before it), so the result is byte for byte
// that of pack::compress.
// With give_up, as compress_stream: an empty result and *gave_up set.
std::vector<uint8_t> compress_parallel(const uint8_t* data, size_t size, int level, unsigned threads,
                                       bool give_up = false, bool* gave_up = nullptr);

}  // namespace pack
