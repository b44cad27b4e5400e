// Fuzz target: the decoder of one entry (bit input, code tables, window,
// stored copy) on arbitrary data with arbitrary sizes, garbled or not,
// driven as any front end drives it: into a sink of its own, the verdict
// returned. It is checked against the reference decoder of the tests: both
// must give the same verdict, and where the data could be followed the
// same bytes, the same CRC and the archive stream at the data start plus
// compressed_size. The decoder must never end the run itself (the exit
// hook then jumps nowhere and the target crashes). A disagreement aborts,
// so libFuzzer keeps the input.
//
// Input layout (all of it is used, so any bytes are an input):
//   byte 0    bit 0 garbled, bit 1 stored, bit 2 a size of 2^31 or more,
//             bit 3 text entry from another system (which the decoder
//             must not care about: the text policy is the file sink's),
//             bit 4 sizes up to 2^20 (else below 2^14, which runs faster)
//   byte 1    garble_modifier
//   byte 2    password length - 1 (low 3 bits); the password follows
//   3 bytes   original_size, little-endian, reduced as bits 2 and 4 say
//             (bit 2: 0x80000000 | it << 7)
//   2 bytes   how compressed_size relates to the data: top two bits 0: equal;
//             1: the low 13 bits more (the file ends inside the data);
//             2: the low 13 bits modulo (length + 1) (the count ends early);
//             bit 13 set: file_crc 0, else the CRC of the data bytes (so
//             that stored entries come out right)
//   the rest  the entry's data, up to the end of the file
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/decode/oracle.h"
#include "../tests/decode/oracle_streams.h"
#include "archive/archive.h"
#include "console/console.h"
#include "decode/decode.h"
#include "fuzz_support.h"

namespace {

struct Outcome {
  DecodeVerdict verdict;
  long position;
  uint32_t crc;
};

// Keeps the first bytes it is given and counts them all.
struct MemorySink {
  Sink sink;
  size_t size;
};

uint8_t out_buffer[1 << 21];

void keep_bytes(Sink* sink, const uint8_t* bytes, size_t count) {
  MemorySink* m = reinterpret_cast<MemorySink*>(sink);
  if (m->size < sizeof out_buffer) {
    size_t room = sizeof out_buffer - m->size;
    memcpy(out_buffer + m->size, bytes, count < room ? count : room);
  }
  m->size += count;
}

Outcome run_module(const oracle::Input& in, int file_type, uint8_t host_os, size_t* out_size) {
  FILE* f = fuzz::open_bytes(in.data.data(), in.data.size());
  archive.stream = f;
  memset(&entry, 0, sizeof entry);
  entry.method = in.method;
  entry.file_type = file_type;
  entry.host_os = host_os;
  entry.garbled = in.garbled;
  entry.flags = in.garbled ? kiv::kFlagGarbled : 0;
  entry.garble_modifier = in.garble_modifier;
  entry.compressed_size = in.compressed_size;
  entry.original_size = in.original_size;
  entry.file_crc = in.file_crc;
  strcpy(entry.path, "FUZZ.BIN");
  entry.base_name = entry.path;
  options = Options{};
  options.command = 'E';
  options.sw_no_progress = 1;
  options.sw_garble = in.garbled;
  run.password = in.password.c_str();

  MemorySink sink = {{keep_bytes, nullptr}, 0};
  static DecodeContext context;
  context.stream = f;
  context.password = run.password;
  Outcome o{};
  o.verdict = decode_entry_data(&context, entry, &sink.sink);
  o.position = ftell(f);
  o.crc = context.crc ^ 0xFFFFFFFFu;
  *out_size = sink.size;
  archive.stream = nullptr;
  fclose(f);
  return o;
}

DecodeVerdict expected_verdict(oracle::Verdict v) {
  switch (v) {
    case oracle::Verdict::ok: return kDecodeOk;
    case oracle::Verdict::data_error: return kDecodeDataError;
    case oracle::Verdict::table_error: return kDecodeBadTable;
    case oracle::Verdict::read_error: return kDecodeReadFailed;
  }
  abort();
}

[[noreturn]] void disagree(const char* what, const oracle::Input& in) {
  fprintf(stderr, "decoder and reference disagree: %s (method %d, compressed_size %u, original_size %u, %zu bytes%s)\n",
          what, in.method, in.compressed_size, in.original_size, in.data.size(), in.garbled ? ", garbled" : "");
  abort();
}

// A small well-formed entry whose block rebuilds every table completely.
oracle::Input conditioning_entry() {
  oracle::BitWriter w;
  oracle::HeaderSpec h;
  h.cl[2] = h.cl[3] = 1;
  h.main[unsigned('A')] = h.main[unsigned('B')] = 1;
  h.dist[0] = h.dist[1] = 1;
  oracle::put_block_header(w, 1, h);
  oracle::put_symbol(w, h.main, 510, unsigned('A'));
  oracle::Input in;
  in.data = w.bytes();
  in.compressed_size = static_cast<uint32_t>(in.data.size());
  in.original_size = 1;
  in.file_crc = oracle::crc32(reinterpret_cast<const uint8_t*>("A"), 1);
  return in;
}

// A stored entry that fills the whole window.
oracle::Input window_fill_entry() {
  oracle::Input in;
  in.method = 0;
  in.data.resize(kiv::kWindowSize);
  for (size_t i = 0; i < in.data.size(); i++) in.data[i] = static_cast<uint8_t>(i * 7 + 1);
  in.compressed_size = kiv::kWindowSize;
  in.original_size = kiv::kWindowSize;
  in.file_crc = oracle::crc32(in.data.data(), in.data.size());
  return in;
}

void put_back_in_step(const oracle::Input& in) {
  size_t ignored;
  oracle::process_entry(in);
  run_module(in, kiv::kTypeBinary, 0, &ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setup();
  if (size < 8) return 0;
  const uint8_t flags = data[0];
  oracle::Input in;
  in.garbled = flags & 1;
  in.method = (flags & 2) ? 0 : 1 + (data[1] % 255);
  in.garble_modifier = data[1];
  size_t at = 2;
  size_t pw_length = 1 + (data[at++] & 7);
  if (size < at + pw_length + 5) return 0;
  for (size_t i = 0; i < pw_length; i++) in.password.push_back(static_cast<char>(data[at + i] == 0 ? 1 : data[at + i]));
  at += pw_length;
  uint32_t size_field = data[at] | data[at + 1] << 8 | data[at + 2] << 16;
  at += 3;
  in.original_size = (flags & 4) ? 0x80000000u | size_field << 7 : size_field % ((flags & 16) ? 1u << 20 : 1u << 14);
  unsigned relation = data[at] | data[at + 1] << 8;
  at += 2;
  in.data.assign(data + at, data + size);
  size_t length = in.data.size();
  switch (relation >> 14) {
    case 1: in.compressed_size = static_cast<uint32_t>(length + (relation & 0x1FFF)); break;
    case 2: in.compressed_size = static_cast<uint32_t>((relation & 0x1FFF) % (length + 1)); break;
    default: in.compressed_size = static_cast<uint32_t>(length); break;
  }
  const bool text = flags & 8;
  in.file_crc = (relation & 0x2000) ? 0 : oracle::crc32(in.data.data(), in.data.size());

  // Both sides start every input from the same state: the window filled,
  // then every table rebuilt. A saved input then reproduces on its own.
  static const oracle::Input fill = window_fill_entry();
  static const oracle::Input conditioning = conditioning_entry();
  put_back_in_step(fill);
  put_back_in_step(conditioning);
  oracle::Result ref = oracle::process_entry(in);

  size_t out_size = 0;
  Outcome m = run_module(in, text ? kiv::kTypeText : kiv::kTypeBinary, text ? 2 : 0, &out_size);

  if (m.verdict != expected_verdict(ref.verdict)) disagree("verdict", in);
  if (m.verdict == kDecodeOk || m.verdict == kDecodeDataError) {
    if (m.crc != ref.crc) disagree("CRC", in);
    if (m.position != static_cast<long>(in.compressed_size)) disagree("stream position after the entry", in);
    if (out_size != ref.produced.size() ||
        (out_size != 0 && memcmp(out_buffer, ref.produced.data(), std::min(out_size, sizeof out_buffer)) != 0)) {
      disagree("bytes", in);
    }
  }
  return 0;
}
