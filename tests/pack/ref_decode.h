// A small decoder for the compressor's tests, written from the stream rules
// independently of the module: bits read one at a time, canonical codes
// decoded bit by bit, the window copy done on a plain byte vector. Unlike the
// module it is strict: it reports every stream that merely happens to work
// (a match reaching before the first byte or beyond the window, an
// incomplete or over-full code, a code longer than 16 bits, a length list
// running past its alphabet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace refdec {

struct Result {
  bool ok = false;
  std::string error;         // why not ok
  std::vector<uint8_t> out;  // the bytes produced
  uint64_t bits_used = 0;    // bits consumed by the symbols decoded
  unsigned blocks = 0;
  unsigned max_code_length = 0;  // longest main or distance code seen
  unsigned single_codes = 0;     // main or distance codes sent in one-symbol form
  uint64_t max_block = 0;        // largest block size seen
  unsigned max_distance = 0;
  unsigned max_length = 0;
};

// Decodes until original_size bytes are produced.
Result decode(const std::vector<uint8_t>& stream, size_t original_size);

}  // namespace refdec
