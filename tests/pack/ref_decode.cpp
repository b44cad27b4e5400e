/*
 * Turns a packed bit stream back into bytes, one block at a time, until the requested size is
 * reached. A block header carries a symbol count and three prefix codes, of which the first serves
 * only to unpack the lengths of the second. Symbols then yield literal bytes or copies of earlier
 * output. A single bit cursor runs through everything, so fields must be read in stream order. The
 * first broken rule stops decoding with a message, leaving the bytes made so far in the result.
 */
#include "ref_decode.h"

#include <algorithm>

namespace refdec {

namespace {

struct Bits {
  const std::vector<uint8_t>& data;
  uint64_t pos = 0;  // in bits
  // Most significant bit comes first. Past the end it yields 0 and still advances, so pos can
  // exceed the data.
  unsigned bit() {
    uint64_t byte = pos >> 3;
    unsigned b = byte < data.size() ? (data[byte] >> (7 - (pos & 7))) & 1 : 0;
    ++pos;
    return b;
  }
  unsigned take(unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
};

struct Code {
  bool single = false;
  unsigned symbol = 0;
  unsigned count[17] = {};
  std::vector<unsigned> sorted;  // symbols by (length, symbol)
  unsigned max_len = 0;
};

bool make_code(const std::vector<unsigned>& lengths, Code& code, std::string& error) {
  // Codes are reused from block to block, and sorted is only appended to below.
  code = Code{};
  uint32_t sum = 0;
  for (unsigned len : lengths) {
    if (len > 16) {
      error = "code length above 16";
      return false;
    }
    if (len) {
      ++code.count[len];
      // A code of length len fills 2^(16-len) of 65536 slots: lengths 1, 2, 2 give 32768 + 16384 +
      // 16384, exactly full.
      sum += 1u << (16 - len);
      code.max_len = std::max(code.max_len, len);
    }
  }
  if (sum != 65536) {
    error = "code not complete (Kraft sum " + std::to_string(sum) + "/65536)";
    return false;
  }
  for (unsigned len = 1; len <= 16; ++len)
    for (unsigned s = 0; s < lengths.size(); ++s)
      if (lengths[s] == len) code.sorted.push_back(s);
  return true;
}

// At each length, first is the lowest code value and index the number of shorter codes. With
// lengths 1, 2, 2, bits 11 miss at length 1, then value 3 less first 2 selects sorted[2].
unsigned decode_symbol(Bits& in, const Code& code) {
  if (code.single) return code.symbol;
  unsigned value = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= 16; ++len) {
    value = (value << 1) | in.bit();
    if (value - first < code.count[len]) return code.sorted[index + value - first];
    index += code.count[len];
    first = (first + code.count[len]) << 1;
  }
  return ~0u;  // unreachable for a complete code
}

bool read_small(Bits& in, unsigned alphabet, bool special, Code& code, std::string& error) {
  unsigned n = in.take(5);
  if (n == 0) {
    code = Code{};
    code.single = true;
    code.symbol = in.take(5);
    if (code.symbol >= alphabet) {
      error = "one-symbol code beyond its alphabet";
      return false;
    }
    return true;
  }
  if (n > alphabet) {
    error = "small code count above its alphabet";
    return false;
  }
  std::vector<unsigned> lengths(alphabet, 0);
  for (unsigned i = 0; i < n;) {
    unsigned v = in.take(3);
    // Each further 1 bit adds one and a 0 ends it: 111 110 means 8.
    if (v == 7)
      while (in.bit()) ++v;
    lengths[i++] = v;
    // Two bits after the third length skip up to three symbols, whose lengths stay 0.
    if (special && i == 3) {
      unsigned z = in.take(2);
      if (i + z > n) {
        error = "zero run past the count";
        return false;
      }
      i += z;
    }
  }
  return make_code(lengths, code, error);
}

bool read_main(Bits& in, const Code& cl, Code& code, std::string& error) {
  unsigned n = in.take(9);
  if (n == 0) {
    code = Code{};
    code.single = true;
    code.symbol = in.take(9);
    if (code.symbol >= 510) {
      error = "one-symbol main code beyond 510";
      return false;
    }
    return true;
  }
  if (n > 510) {
    error = "main count above 510";
    return false;
  }
  std::vector<unsigned> lengths(510, 0);
  for (unsigned i = 0; i < n;) {
    unsigned c = decode_symbol(in, cl);
    unsigned run = 0;
    if (c == 0) {
      run = 1;
    } else if (c == 1) {
      run = in.take(4) + 3;
    } else if (c == 2) {
      run = in.take(9) + 20;
    } else if (c <= 18) {
      // Symbols 3 to 18 stand for lengths 1 to 16, as 0 to 2 are zero runs.
      lengths[i++] = c - 2;
      continue;
    } else {
      error = "bad code-length symbol";
      return false;
    }
    if (i + run > n) {
      error = "zero run past the main count";
      return false;
    }
    i += run;
  }
  return make_code(lengths, code, error);
}

}  // namespace

Result decode(const std::vector<uint8_t>& stream, size_t original_size) {
  Result r;
  Bits in{stream};
  Code main, dist, cl;
  unsigned remaining = 0;
  bool in_block = false;
  while (r.out.size() < original_size) {
    if (!in_block || remaining == 0) {
      unsigned size = in.take(16);
      // The count is in symbols, so a whole match uses up just one.
      remaining = size == 0 ? 65536 : size;
      in_block = true;
      ++r.blocks;
      r.max_block = std::max<uint64_t>(r.max_block, remaining);
      if (!read_small(in, 19, true, cl, r.error)) return r;
      if (!read_main(in, cl, main, r.error)) return r;
      if (!read_small(in, 17, false, dist, r.error)) return r;
      r.single_codes += main.single + dist.single;
      r.max_code_length = std::max({r.max_code_length, main.max_len, dist.max_len});
    }
    --remaining;
    unsigned c = decode_symbol(in, main);
    if (c < 256) {
      r.out.push_back(static_cast<uint8_t>(c));
      continue;
    }
    // Symbols 256 to 509 give lengths 3 to 256.
    unsigned length = c - 253;
    unsigned s = decode_symbol(in, dist);
    // d is the distance less one: s = 5 gives 16 plus four bits, 16 to 31.
    unsigned d = s == 0 ? 0 : (1u << (s - 1)) + in.take(s - 1);
    if (d > 26623) {
      r.error = "distance beyond the window";
      return r;
    }
    if (d + 1 > r.out.size()) {
      r.error = "match before the first byte";
      return r;
    }
    if (r.out.size() + length > original_size) {
      r.error = "match past the end";
      return r;
    }
    r.max_distance = std::max(r.max_distance, d);
    r.max_length = std::max(r.max_length, length);
    size_t src = r.out.size() - d - 1;
    // Going byte by byte lets a match read its own output: d = 0 repeats the last byte length
    // times.
    for (unsigned k = 0; k < length; ++k) r.out.push_back(r.out[src + k]);
  }
  // Set only once all output is made; an earlier error leaves it 0.
  r.bits_used = in.pos;
  if (remaining != 0) {
    r.error = "last block holds " + std::to_string(remaining) + " symbols too many";
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace refdec
