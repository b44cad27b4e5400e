// The decoder on its own, as any front end drives it: no extractor, no
// output file, no exit hook. It must hand its sink whole window rounds
// (never byte by byte), come back with its verdict for every outcome, and
// give the sink nothing once the data turns out to be undecodable. Were it
// to end the run itself, this test program would end with it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/archive.h"
#include "console/console.h"
#include "decode/decode.h"
#include "decoder_support.h"
#include "pack/compress.h"

namespace {

using decoder_test::Bytes;

struct RecordingSink {
  Sink sink;
  Bytes bytes;
  std::vector<size_t> pieces;
};

void record(Sink* sink, const uint8_t* bytes, size_t count) {
  RecordingSink* r = reinterpret_cast<RecordingSink*>(sink);
  r->bytes.insert(r->bytes.end(), bytes, bytes + count);
  r->pieces.push_back(count);
}

struct Decoded {
  DecodeVerdict verdict;
  RecordingSink out;
  long position;
};

// The entry's data as the whole file; the header fields as given.
Decoded decode(const Bytes& data, int method, uint32_t compressed_size, uint32_t original_size, uint32_t crc) {
  Decoded r{};
  r.out.sink.write = record;
  FILE* f = tmpfile();
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return r;
  if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
  rewind(f);
  archive.stream = f;
  memset(&entry, 0, sizeof entry);
  entry.method = method;
  entry.compressed_size = compressed_size;
  entry.original_size = original_size;
  entry.file_crc = crc;
  options.sw_no_progress = 1;
  run.password = "";
  crc32_make_table();
  static DecodeContext context;
  context.stream = f;
  context.password = "";
  r.verdict = decode_entry_data(&context, entry, &r.out.sink);
  r.position = ftell(f);
  archive.stream = nullptr;
  fclose(f);
  return r;
}

Bytes sample(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>("vuvodo decodes whole rounds\n"[i % 28] ^ (i / 4096));
  return b;
}

TEST(DecoderSink, TakesWholeRoundsAndTheVerdictComesBack) {
  const Bytes plain = sample(60000);
  const uint32_t crc = decoder_test::crc_of(plain);
  const Bytes packed = pack::compress(plain.data(), plain.size(), 6);
  const uint32_t size = static_cast<uint32_t>(packed.size());
  const std::vector<size_t> rounds = {kiv::kWindowSize, kiv::kWindowSize, 60000 - 2 * kiv::kWindowSize};

  Decoded r = decode(packed, kiv::kMethodCompressed, size, 60000, crc);
  EXPECT_EQ(r.verdict, kDecodeOk);
  EXPECT_EQ(r.out.pieces, rounds);
  EXPECT_TRUE(r.out.bytes == plain);
  EXPECT_EQ(r.position, static_cast<long>(size));

  r = decode(packed, kiv::kMethodCompressed, size, 60000, crc ^ 1);
  EXPECT_EQ(r.verdict, kDecodeDataError);
  EXPECT_TRUE(r.out.bytes == plain);
  EXPECT_EQ(r.position, static_cast<long>(size));

  r = decode(plain, kiv::kMethodStored, 60000, 60000, crc);
  EXPECT_EQ(r.verdict, kDecodeOk);
  EXPECT_EQ(r.out.pieces, rounds);

  // The file ends inside a stored entry's data.
  r = decode(Bytes(plain.begin(), plain.begin() + 30000), kiv::kMethodStored, 60000, 60000, crc);
  EXPECT_EQ(r.verdict, kDecodeReadFailed);
  EXPECT_EQ(r.out.pieces, std::vector<size_t>{kiv::kWindowSize});
}

TEST(DecoderSink, UndecodableDataReachesNoSink) {
  // A block of 2,000 symbols whose tables hold, then a block header whose
  // code-length count (31) is beyond the alphabet: the first block's
  // bytes stay short of a round, so nothing at all may reach the sink.
  decoder_test::Bits w;
  decoder_test::Header h;
  h.main.assign(510, 0);
  h.main['a'] = h.main['b'] = 1;
  h.distance_single = 0;
  decoder_test::put_header(w, 2000, h);
  for (int i = 0; i < 2000; i++) w.bit(i & 1);
  w.put(1, 16);
  w.put(31, 5);
  w.put(0, 32);
  const Bytes data = w.bytes();
  const uint32_t size = static_cast<uint32_t>(data.size());
  Bytes first_block(2000);
  for (size_t i = 0; i < first_block.size(); i++) first_block[i] = (i & 1) ? 'b' : 'a';

  // The first block alone is sound.
  Decoded r = decode(data, kiv::kMethodCompressed, size, 2000, decoder_test::crc_of(first_block));
  EXPECT_EQ(r.verdict, kDecodeOk);
  EXPECT_TRUE(r.out.bytes == first_block);

  r = decode(data, kiv::kMethodCompressed, size, 100000, 0);
  EXPECT_EQ(r.verdict, kDecodeBadTable);
  EXPECT_TRUE(r.out.pieces.empty());
}

}  // namespace
