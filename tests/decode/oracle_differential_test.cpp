// The module's decoder against the reference decoder, entry by entry, on
// the same streams: hand-made fixtures, random well-formed streams (from the
// test's own generator and from the builder's compressor), and
// random damage to them (bit flips, cut data, a file that ends early, wrong
// passwords, random bytes, sizes that do not fit). For every entry they must
// agree on the verdict, on every byte that reached the sink and on its CRC,
// on the 5-second wait before a table error of a garbled entry, and the
// module must leave the archive stream at the entry's data start plus its
// compressed_size, where the next header is.
//
// The module runs as it does in a real run: the entry record and the
// archive stream are set up as the header reader leaves them, a table error
// ends in fatal_error, and the exit hook turns that end into a return here.
// Both decoders keep their tables and window from entry to entry, so both
// get the same entries in the same order; after an entry that ended the run
// (which may leave half-built tables behind) both get the same well-formed
// entry, which rebuilds every table and refills the whole window.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "decode/decode.h"
#include "decoder_support.h"
#include "extract/extract.h"
#include "oracle.h"
#include "oracle_streams.h"
#include "pack/compress.h"
#include "platform/platform.h"
#include "run/run.h"

namespace {

using Bytes = std::vector<uint8_t>;
using oracle::Verdict;

constexpr long kDataStart = 37;  // a few bytes of header before the data

jmp_buf exit_jump;
unsigned sleep_calls;
unsigned sleep_seconds;

[[noreturn]] void exit_hook(int code) { longjmp(exit_jump, 1000 + code); }
void sleep_hook(unsigned seconds) {
  sleep_calls++;
  sleep_seconds = seconds;
}

struct ModuleOutcome {
  Verdict verdict;
  std::string printed;
  Bytes bytes;
  uint32_t crc;
  long position;
  int error_count;
  bool waited;
};

Bytes read_all(FILE* f) {
  fflush(f);
  rewind(f);
  Bytes out;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string size_field(uint32_t size) {
  char buf[32];
  snprintf(buf, sizeof buf, "%10ld bytes, ", static_cast<long>(size));
  return buf;
}

// What the module prints for a verdict, with progress display off.
std::string printed_for(Verdict v, uint32_t original_size) {
  switch (v) {
    case Verdict::ok: return size_field(original_size) + "OK   \n";
    case Verdict::data_error: return size_field(original_size) + "Data error!\n";
    case Verdict::table_error: return size_field(original_size) + "\nBad file data\n";
    case Verdict::read_error: return size_field(original_size) + "\nCan't read file!  Damaged file?\n";
  }
  return "";
}

ModuleOutcome run_module(const oracle::Input& in) {
  static bool crc_ready = (crc32_make_table(), true);
  (void)crc_ready;
  plat_set_exit_hook(exit_hook);
  plat_set_sleep_hook(sleep_hook);

  FILE* file = tmpfile();
  setvbuf(file, reinterpret_cast<char*>(archive.stream_buffer), _IOFBF, sizeof archive.stream_buffer);
  for (long i = 0; i < kDataStart; i++) fputc(0x60 + static_cast<int>(i), file);
  if (!in.data.empty()) fwrite(in.data.data(), 1, in.data.size(), file);
  fflush(file);
  fseek(file, kDataStart, SEEK_SET);
  archive.stream = file;

  memset(&entry, 0, sizeof entry);
  entry.method = in.method;
  entry.file_type = kiv::kTypeBinary;
  entry.host_os = kiv::kHostMsDos;
  entry.flags = in.garbled ? kiv::kFlagGarbled : 0;
  entry.garbled = in.garbled ? 1 : 0;
  entry.garble_modifier = in.garble_modifier;
  entry.compressed_size = in.compressed_size;
  entry.original_size = in.original_size;
  entry.file_crc = in.file_crc;
  strcpy(entry.path, "ENTRY.BIN");
  entry.base_name = entry.path;

  // The decoder says whether the entry read what an earlier one left, as
  // it does for a worker of a run on several cores.
  decoder_test::context().watch = 1;
  options = Options{};
  options.command = 'E';
  options.sw_no_progress = 1;
  options.sw_garble = in.garbled ? 1 : 0;
  run.password = in.password.c_str();
  counters.error_count = 0;
  // The module closes the output itself once the data is complete, so the
  // bytes are collected where they survive the close.
  char* mem = nullptr;
  size_t mem_size = 0;
  decoder_test::extraction().output.file = open_memstream(&mem, &mem_size);
  sleep_calls = 0;
  sleep_seconds = 0;

  fflush(stdout);
  int saved_stdout = dup(1);
  FILE* captured = tmpfile();
  dup2(fileno(captured), 1);

  bool ended = setjmp(exit_jump) != 0;
  if (!ended) decoder_test::run_data_path();

  fflush(stdout);
  dup2(saved_stdout, 1);
  close(saved_stdout);

  ModuleOutcome m;
  m.printed = text_of(read_all(captured));
  fclose(captured);
  m.position = ftell(file);
  FILE*& output = decoder_test::extraction().output.file;
  if (output != nullptr) {  // the run ended before the data was complete
    fclose(output);
    output = nullptr;
  }
  m.bytes.assign(mem, mem + mem_size);
  free(mem);
  m.crc = decoder_test::context().crc ^ 0xFFFFFFFFu;
  m.error_count = counters.error_count;
  m.waited = sleep_calls == 1 && sleep_seconds == 5;
  archive.stream = nullptr;
  fclose(file);

  if (m.printed == printed_for(Verdict::ok, in.original_size) && !ended) m.verdict = Verdict::ok;
  else if (m.printed == printed_for(Verdict::data_error, in.original_size) && !ended) m.verdict = Verdict::data_error;
  else if (m.printed == printed_for(Verdict::table_error, in.original_size) && ended) m.verdict = Verdict::table_error;
  else if (m.printed == printed_for(Verdict::read_error, in.original_size) && ended) m.verdict = Verdict::read_error;
  else m.verdict = static_cast<Verdict>(-1);
  return m;
}

bool fatal(Verdict v) { return v == Verdict::table_error || v == Verdict::read_error; }

// The entry decoded alone, in a context that has seen nothing before it
// (zero tables, a window of 0x5A), as a worker of a run on several cores
// may decode it: its bytes and verdict.
struct Alone {
  Bytes bytes;
  Verdict verdict;
};

void keep_bytes(Sink* sink, const uint8_t* bytes, size_t count);
struct KeepingSink {
  Sink sink{keep_bytes, nullptr};
  Bytes bytes;
};
void keep_bytes(Sink* sink, const uint8_t* bytes, size_t count) {
  Bytes& b = reinterpret_cast<KeepingSink*>(sink)->bytes;
  b.insert(b.end(), bytes, bytes + count);
}

Alone decode_alone(const oracle::Input& in) {
  static DecodeContext* other = static_cast<DecodeContext*>(malloc(sizeof(DecodeContext)));
  memset(other, 0, sizeof *other);
  memset(other->window.window, 0x5A, sizeof other->window.window);
  FILE* file = tmpfile();
  if (!in.data.empty()) fwrite(in.data.data(), 1, in.data.size(), file);
  fflush(file);
  rewind(file);
  other->stream = file;
  other->password = in.password.c_str();
  KeepingSink sink;
  const DecodeVerdict v = decode_entry_data(other, entry, &sink.sink);
  fclose(file);
  const Verdict verdicts[] = {Verdict::ok, Verdict::data_error, Verdict::table_error, Verdict::read_error};
  return {sink.bytes, verdicts[v]};
}

struct Comparison {
  std::string why;  // empty when both sides agree
  bool ended;       // either side ended the run
  Verdict verdict;  // the reference's
  bool earlier;     // the module's decoder said the entry read what an earlier one left
};

// Runs one entry on both sides and compares what they did.
Comparison compare(const oracle::Input& in) {
  oracle::Result o = oracle::process_entry(in);
  ModuleOutcome m = run_module(in);
  std::string why;
  // An entry the decoder does not flag decodes alike in any context: the
  // same bytes and verdict alone.
  const bool earlier = decoder_test::context().tables.earlier != 0;
  if (!earlier) {
    const Alone a = decode_alone(in);
    if (a.verdict != o.verdict) why += std::string("decoded alone: ") + oracle::verdict_name(a.verdict) + "; ";
    if (!fatal(o.verdict) && a.bytes != o.produced) why += "decoded alone: other bytes; ";
  }
  if (m.printed != printed_for(o.verdict, in.original_size)) {
    why += "printed \"" + m.printed + "\" where the verdict is " + oracle::verdict_name(o.verdict) + "; ";
  }
  if (!fatal(o.verdict)) {
    if (m.bytes != o.produced) {
      size_t i = 0;
      while (i < m.bytes.size() && i < o.produced.size() && m.bytes[i] == o.produced[i]) i++;
      why += "bytes differ from offset " + std::to_string(i) + " (module " + std::to_string(m.bytes.size()) +
             ", reference " + std::to_string(o.produced.size()) + "); ";
    }
    if (m.crc != o.crc) why += "CRC differs; ";
    if (m.position != kDataStart + static_cast<long>(in.compressed_size)) {
      why += "stream left at data start + " + std::to_string(m.position - kDataStart) + ", compressed_size " +
             std::to_string(in.compressed_size) + "; ";
    }
    if (m.error_count != (o.verdict == Verdict::data_error ? 1 : 0)) why += "error_count wrong; ";
  } else if (m.bytes.size() > o.produced.size() || !std::equal(m.bytes.begin(), m.bytes.end(), o.produced.begin())) {
    why += "bytes written before the error are not a prefix of the reference's; ";
  }
  if (m.waited != o.waited || sleep_calls > (o.waited ? 1u : 0u)) why += "wait before the table error differs; ";
  return {why, fatal(o.verdict) || fatal(m.verdict) || m.verdict != o.verdict, o.verdict, earlier};
}

// A well-formed entry that rebuilds every table and fills the whole window.
oracle::Input conditioning_entry(std::mt19937_64& rng) {
  oracle::StreamShape shape;
  shape.size = 26624 + rng() % 4000;
  oracle::Stream s = oracle::make_stream(rng, shape);
  oracle::Input in;
  in.data = s.data;
  in.compressed_size = static_cast<uint32_t>(s.data.size());
  in.original_size = static_cast<uint32_t>(s.expected.size());
  in.file_crc = oracle::crc32(s.expected.data(), s.expected.size());
  return in;
}

std::string describe(const oracle::Input& in) {
  std::string d = "method " + std::to_string(in.method) + ", compressed_size " + std::to_string(in.compressed_size) +
                  ", original_size " + std::to_string(in.original_size) + ", " + std::to_string(in.data.size()) +
                  " bytes in the file" + (in.garbled ? ", garbled" : "") + ", data:";
  for (size_t i = 0; i < in.data.size() && i < 24; i++) {
    char hex[4];
    snprintf(hex, sizeof hex, " %02x", in.data[i]);
    d += hex;
  }
  return d;
}

std::string random_password(std::mt19937_64& rng) {
  std::string pw(1 + rng() % 8, 'x');
  for (char& c : pw) c = static_cast<char>(0x21 + rng() % 0x5E);
  return pw;
}

// One random entry, well-formed or damaged in one of several ways.
oracle::Input random_entry(std::mt19937_64& rng, int kind) {
  oracle::Input in;
  auto well_formed = [&](size_t size) {
    oracle::StreamShape shape;
    shape.size = size;
    shape.literal_alphabet = 1 + static_cast<unsigned>(rng() % 256);
    shape.match_share = (rng() % 8) / 10.0;
    shape.max_block = rng() % 3 == 0 ? 1 + static_cast<unsigned>(rng() % 200) : 65536;
    shape.prefer_single = rng() % 4 == 0;
    shape.deep_codes = rng() % 4 == 0;
    oracle::Stream s = oracle::make_stream(rng, shape);
    // Half of the streams come from the builder's compressor instead, on
    // the same bytes.
    if (rng() % 2) s.data = pack::compress(s.expected.data(), s.expected.size(), 1 + static_cast<int>(rng() % 9));
    in.data = s.data;
    in.compressed_size = static_cast<uint32_t>(s.data.size());
    in.original_size = static_cast<uint32_t>(s.expected.size());
    in.file_crc = oracle::crc32(s.expected.data(), s.expected.size());
  };
  auto garble = [&]() {
    in.garbled = true;
    in.password = random_password(rng);
    in.garble_modifier = static_cast<uint8_t>(rng());
    oracle::garble_bytes(in.data, in.password, in.garble_modifier);
  };
  switch (kind) {
    case 0:  // well-formed
      well_formed(rng() % 20 == 0 ? 30000 + rng() % 150000 : rng() % 4000);
      if (rng() % 3 == 0) garble();
      break;
    case 1: {  // a few bits flipped
      well_formed(rng() % 4000);
      if (in.data.empty()) in.data.push_back(0);
      int flips = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < flips; i++) in.data[rng() % in.data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      if (rng() % 8 == 0) garble();
      break;
    }
    case 2:  // the data counted short: zero bits follow
      well_formed(rng() % 4000);
      in.compressed_size = static_cast<uint32_t>(rng() % (in.data.size() + 1));
      break;
    case 3:  // the file ends inside the data: 0xFF bytes follow
      well_formed(rng() % 4000);
      in.data.resize(rng() % (in.data.size() + 1));
      break;
    case 4:  // the data counted long: the next bytes of the file are read as data
      well_formed(rng() % 4000);
      for (int i = static_cast<int>(rng() % 40); i > 0; i--) in.data.push_back(static_cast<uint8_t>(rng()));
      in.compressed_size = static_cast<uint32_t>(in.data.size() - rng() % 3);
      break;
    case 5: {  // the size does not fit the data
      well_formed(rng() % 4000);
      uint32_t s = in.original_size;
      in.original_size = rng() % 2 ? static_cast<uint32_t>(rng() % (s + 1)) : s + static_cast<uint32_t>(rng() % 70000);
      break;
    }
    case 6:  // a wrong password
      well_formed(rng() % 2000);
      garble();
      in.password = random_password(rng);
      if (rng() % 2) in.garble_modifier++;
      break;
    case 7: {  // random bytes
      in.data.resize(rng() % 300);
      for (uint8_t& b : in.data) b = static_cast<uint8_t>(rng());
      in.compressed_size = static_cast<uint32_t>(in.data.size() + rng() % 5) - static_cast<uint32_t>(rng() % 3 == 0);
      if (in.compressed_size > 0x7FFFFFFF) in.compressed_size = 0;
      in.original_size = static_cast<uint32_t>(rng() % 5000);
      in.file_crc = static_cast<uint32_t>(rng());
      in.method = 1 + static_cast<int>(rng() % 255);
      if (rng() % 10 == 0) {
        in.garbled = true;
        in.password = random_password(rng);
        in.garble_modifier = static_cast<uint8_t>(rng());
      }
      break;
    }
    default: {  // stored, whole or cut by the end of the file
      in.method = 0;
      Bytes plain(rng() % 60000);
      for (uint8_t& b : plain) b = static_cast<uint8_t>(rng() % 7);
      in.data = plain;
      in.compressed_size = static_cast<uint32_t>(plain.size());
      in.original_size = static_cast<uint32_t>(plain.size());
      in.file_crc = oracle::crc32(plain.data(), plain.size());
      if (rng() % 2) garble();
      if (rng() % 4 == 0) in.data.resize(rng() % (in.data.size() + 1));
      break;
    }
  }
  return in;
}

// The number of random entries per test, and the seed: 3,000 and a fixed
// seed by default; a longer campaign sets VUVODO_DIFFERENTIAL_ROUNDS and
// VUVODO_DIFFERENTIAL_SEED.
int rounds() {
  const char* v = getenv("VUVODO_DIFFERENTIAL_ROUNDS");
  return v != nullptr ? atoi(v) : 3000;
}

uint64_t seed() {
  const char* v = getenv("VUVODO_DIFFERENTIAL_SEED");
  return v != nullptr ? strtoull(v, nullptr, 0) : 0x5AFE7Au;
}

class Differential : public ::testing::Test {
 protected:
  void TearDown() override {
    plat_set_exit_hook(nullptr);
    plat_set_sleep_hook(nullptr);
  }

  // Runs the entry on both sides and records a disagreement (the first ten
  // in full). After an entry that ended the run, or one where the two
  // differ, both sides get a conditioning entry so that one fault is
  // reported once.
  // Returns whether the entry was said to read what an earlier one left.
  bool check(const oracle::Input& in, const std::string& label) {
    Comparison c = compare(in);
    verdicts_[static_cast<int>(c.verdict)]++;
    if (!c.why.empty()) {
      failures_++;
      if (failures_ <= 10) ADD_FAILURE() << label << ": " << c.why << "\n  " << describe(in);
    }
    if (!c.why.empty() || c.ended) condition();
    return c.earlier;
  }

  void condition() {
    Comparison c = compare(conditioning_entry(rng_));
    ASSERT_TRUE(c.why.empty()) << "a well-formed entry disagrees: " << c.why;
    ASSERT_FALSE(c.earlier) << "a well-formed entry is said to read what an earlier one left";
  }

  // Every verdict must turn up often enough for the agreement to mean
  // something.
  void expect_every_verdict(int at_least) {
    printf("verdicts: %d ok, %d data error, %d table error, %d read error\n", verdicts_[0], verdicts_[1], verdicts_[2],
           verdicts_[3]);
    for (int v = 0; v < 4; v++) {
      EXPECT_GE(verdicts_[v], at_least) << oracle::verdict_name(static_cast<Verdict>(v));
    }
  }

  std::mt19937_64 rng_{seed()};
  int failures_ = 0;
  int verdicts_[4] = {};
};

TEST_F(Differential, HandMadeFixturesAgree) {
  int earlier = 0;
  for (const oracle::Fixture& f : oracle::fixtures()) {
    condition();
    for (size_t i = 0; i < f.entries.size(); i++) {
      Comparison c = compare(f.entries[i].input);
      EXPECT_TRUE(c.why.empty()) << f.name << ", entry " << i << ": " << c.why;
      earlier += c.earlier;
    }
  }
  // Those that keep a table from the entry before, at least, are said to.
  EXPECT_GE(earlier, 2);
  // A garbled entry whose tables fail waits before it reports.
  condition();
  oracle::Input in;
  in.data = {0xA5, 0x13, 0x77};
  in.compressed_size = 3;
  in.original_size = 50;
  in.garbled = true;
  in.password = "key";
  oracle::Result o = oracle::process_entry(in);
  ASSERT_EQ(o.verdict, Verdict::table_error);
  ModuleOutcome m = run_module(in);
  EXPECT_EQ(m.printed, printed_for(Verdict::table_error, 50));
  EXPECT_TRUE(m.waited);
}

// Each entry on its own, after a conditioning entry: a disagreement here
// reproduces from the entry alone.
TEST_F(Differential, RandomStreamsWellFormedAndDamagedAgree) {
  int counts[9] = {};
  const int n = rounds();
  for (int round = 0; round < n; round++) {
    int kind = static_cast<int>(rng_() % 9);
    counts[kind]++;
    oracle::Input in = random_entry(rng_, kind);
    condition();
    const bool earlier = check(in, "round " + std::to_string(round) + ", kind " + std::to_string(kind));
    if (kind == 0) {
      EXPECT_FALSE(earlier) << "round " << round << ": a well-formed entry reads what an earlier one left";
    }
  }
  EXPECT_EQ(failures_, 0) << "disagreements in " << n << " entries";
  for (int k = 0; k < 9; k++) EXPECT_GT(counts[k], n / 15) << "kind " << k;
  expect_every_verdict(n / 60);
}

// No conditioning between entries that did not end the run: damaged
// streams then decode with the tables and window bytes that earlier entries
// left, as in a run over a damaged archive.
TEST_F(Differential, SequencesOfDamagedEntriesSeeWhatEarlierEntriesLeft) {
  condition();
  const int n = rounds();
  int earlier = 0;
  for (int round = 0; round < n; round++) {
    int kind = static_cast<int>(rng_() % 9);
    earlier += check(random_entry(rng_, kind), "round " + std::to_string(round) + ", kind " + std::to_string(kind));
  }
  EXPECT_EQ(failures_, 0) << "disagreements in " << n << " entries";
  printf("%d of %d entries read what an earlier one left\n", earlier, n);
  expect_every_verdict(n / 60);
}

}  // namespace
