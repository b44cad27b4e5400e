// The reference decoder against outcomes known in advance: the hand-made
// fixtures, and random well-formed streams whose output the generator works
// out from its own tokens. The differential test relies on both.
#include <gtest/gtest.h>

#include <random>

#include "oracle.h"
#include "oracle_streams.h"

namespace {

using oracle::Verdict;

// Checks the reference decoder's results against answers obtained without it: fixture outcomes,
// the generator's expected bytes and known checksums. Decoder state carries over between entries,
// so each fixture starts with a reset and its entries run in order without another. The random
// rounds never reset, and one generator supplies both their shapes and their streams, so repeating
// a failing round means running from round 0.
TEST(Oracle, FixturesGiveTheOutcomesWorkedOutByHand) {
  for (const oracle::Fixture& f : oracle::fixtures()) {
    oracle::reset();
    for (size_t i = 0; i < f.entries.size(); i++) {
      const oracle::FixtureEntry& e = f.entries[i];
      oracle::Result r = oracle::process_entry(e.input);
      EXPECT_EQ(oracle::verdict_name(r.verdict), oracle::verdict_name(e.verdict)) << f.name << ", entry " << i;
      if (e.check_output) {
        EXPECT_EQ(r.produced, e.output) << f.name << ", entry " << i;
      }
      EXPECT_EQ(r.waited, e.input.garbled && e.verdict == Verdict::table_error);
    }
  }
}

TEST(Oracle, RandomWellFormedStreamsDecodeToWhatWasEncoded) {
  std::mt19937_64 rng(20261222);
  for (int round = 0; round < 400; round++) {
    oracle::StreamShape shape;
    // Eight of the 400 rounds decode to 70,000 bytes or more; the others have 0 to 2,999, so empty
    // entries can occur too.
    shape.size = round % 50 == 0 ? 70000 + rng() % 70000 : rng() % 3000;
    shape.literal_alphabet = 1 + static_cast<unsigned>(rng() % 256);
    shape.match_share = (rng() % 10) / 10.0;
    shape.max_distance = rng() % 4 == 0 ? 26623 : 1 + static_cast<unsigned>(rng() % 26623);
    shape.max_block = rng() % 3 == 0 ? 1 + static_cast<unsigned>(rng() % 64) : 65536;
    shape.prefer_single = rng() % 3 == 0;
    shape.deep_codes = rng() % 4 == 0;
    oracle::Stream s = oracle::make_stream(rng, shape);

    oracle::Input in;
    in.data = s.data;
    in.compressed_size = static_cast<uint32_t>(s.data.size());
    in.original_size = static_cast<uint32_t>(s.expected.size());
    in.file_crc = oracle::crc32(s.expected.data(), s.expected.size());
    if (round % 3 == 0) {
      in.garbled = true;
      in.password = std::string(1 + rng() % 9, static_cast<char>('!' + rng() % 90));
      // A different first character makes most longer passwords non-uniform, so a wrong password
      // position shows up.
      in.password[0] = 'Z';
      in.garble_modifier = static_cast<uint8_t>(rng());
      // Garbling comes last and keeps the size, while the CRC covers the decoded bytes.
      oracle::garble_bytes(in.data, in.password, in.garble_modifier);
    }
    oracle::Result r = oracle::process_entry(in);
    ASSERT_EQ(oracle::verdict_name(r.verdict), oracle::verdict_name(Verdict::ok)) << "round " << round;
    ASSERT_EQ(r.produced, s.expected) << "round " << round;
    // The writer leaves no byte that the decoder would not fetch.
    ASSERT_EQ(r.consumed, in.compressed_size) << "round " << round;
    // Only the last call may differ: 70,000 bytes arrive as 26,624, 26,624 and 16,752.
    for (size_t i = 0; i + 1 < r.sink_calls.size(); i++) ASSERT_EQ(r.sink_calls[i], 26624u);
  }
}

TEST(Oracle, Crc32OfKnownTexts) {
  const char* text = "123456789";
  EXPECT_EQ(oracle::crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
  EXPECT_EQ(oracle::crc32(nullptr, 0), 0u);
}

}  // namespace
