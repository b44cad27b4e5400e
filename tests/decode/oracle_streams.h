// Hand-made compressed streams for the decoder tests (written with the bit
// writer of tests/support): a generator of random well-formed entries that reach the corners a real
// compressor seldom visits (single-code forms, every way of sending a run of
// zero lengths, the 2-bit zero count of the code-length code, codes 16 bits
// long, blocks of 1 and of 65,536 symbols, matches of every length and of
// the largest distance). The generator also says what the stream must decode
// to, worked out from its own list of literals and matches, so it checks the
// reference decoder as much as the reference decoder checks the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"
#include "support/bit_writer.h"

namespace oracle {

using BitWriter = testsupport::BitWriter;

struct StreamShape {
  size_t size = 1000;               // bytes the entry decodes to
  unsigned literal_alphabet = 256;  // literals are drawn from this many values
  double match_share = 0.3;         // chance that a token is a match
  unsigned max_distance = 26623;    // never beyond the bytes already produced
  unsigned max_block = 65536;       // symbols per block at most
  bool prefer_single = false;       // use the single-code form wherever it fits
  bool deep_codes = false;          // skew the codes towards 16-bit lengths
};

struct Stream {
  std::vector<uint8_t> data;      // the compressed bytes
  std::vector<uint8_t> expected;  // what they decode to
};

Stream make_stream(std::mt19937_64& rng, const StreamShape& shape);

// A block header written from explicit code lengths, for streams that a
// compressor would never make. A single field of 0 or more sends that code
// in the single-code form with that symbol; otherwise its lengths are sent
// as given (the count is the last non-zero length's index + 1, or `*_count`
// when that is not 0). The main lengths go through the code-length code,
// which must then be a complete code; zero runs use its run symbols where
// it has them.
struct HeaderSpec {
  int cl_single = -1;
  uint8_t cl[19] = {};
  unsigned cl_count = 0;
  int main_single = -1;
  uint8_t main[510] = {};
  unsigned main_count = 0;
  int dist_single = -1;
  uint8_t dist[17] = {};
  unsigned dist_count = 0;
};
void put_block_header(BitWriter& w, unsigned block_size, const HeaderSpec& spec);
// The canonical code of symbol s under the lengths (nothing for length 0).
void put_symbol(BitWriter& w, const uint8_t* lengths, unsigned alphabet, unsigned s);

// The garbling of entry data: byte i XOR (modifier + password[i mod length]).
void garble_bytes(std::vector<uint8_t>& data, const std::string& password, uint8_t modifier);

// Streams with a known outcome, run in order (each fixture's first entry
// sets whatever state the later ones rely on). An empty output with
// check_output false means the bytes are not predicted, only the verdict.
struct FixtureEntry {
  Input input;
  Verdict verdict;
  bool check_output;
  std::vector<uint8_t> output;
};
struct Fixture {
  std::string name;
  std::vector<FixtureEntry> entries;
};
std::vector<Fixture> fixtures();

}  // namespace oracle
