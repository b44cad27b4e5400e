/*
 * Builds bit streams by hand and runs them through the extraction path in this same process. The
 * writers layer up: canonical codes feed the symbol writer, which the distance and header writers
 * use, so a stream decodes only if its symbols are written with the lengths its header sent. The
 * runner fills the global archive, entry, run and options state, captures standard output, and
 * gathers results before closing the archive stream. The extraction record persists between runs.
 */
#include "decoder_support.h"

#include <setjmp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "decode/decode.h"
#include "extract/extract.h"
#include "platform/platform.h"
#include "run/run.h"

namespace decoder_test {

namespace {

jmp_buf exit_jump;
bool slept_flag;

// setjmp returns 0 on its first pass, and longjmp turns a 0 into 1. Adding 1000 keeps exit codes 0
// and 1 distinct: code 1 arrives as 1001 and is reported as 1.
[[noreturn]] void exit_hook(int code) { longjmp(exit_jump, 1000 + code); }
void sleep_hook(unsigned) { slept_flag = true; }

// The code-length code of put_header: symbols 0 to 14 get 4 bits, 15 to
// 18 get 6 (15/16 + 4/64 = 1), so every length and both runs can be sent.
const std::vector<unsigned>& header_cl_lengths() {
  static const std::vector<unsigned> lengths = [] {
    std::vector<unsigned> l(19, 4);
    l[15] = 6;
    l[16] = 6;
    l[17] = 6;
    l[18] = 6;
    return l;
  }();
  return lengths;
}

}  // namespace

Extraction& extraction() {
  static Extraction x;
  return x;
}

DecodeContext& context() { return extraction().decoder; }

void run_data_path() {
  Extraction& x = extraction();
  x.partial_name[0] = '\0';
  const DecodeVerdict verdict = write_entry_data(x);
  // Placing runs before the verdict is reported, and a skip at that point suppresses the report.
  if (place_output(x, verdict == kDecodeOk) != kSkippedAtPlacing) report_verdict(verdict);
}

// Codes of one length are consecutive in symbol order, and the shift moves on to the next length.
// Lengths 1, 2, 2 give 0, then binary 10 and 11. Symbols of length 0 keep code 0, which is not a
// usable code.
std::vector<uint32_t> canonical_codes(const std::vector<unsigned>& lengths) {
  std::vector<uint32_t> codes(lengths.size(), 0);
  uint32_t code = 0;
  for (unsigned len = 1; len <= 16; len++) {
    for (size_t s = 0; s < lengths.size(); s++) {
      if (lengths[s] == len) codes[s] = code++;
    }
    code <<= 1;
  }
  return codes;
}

void put_symbol(Bits& w, const std::vector<unsigned>& lengths, unsigned s) {
  std::vector<uint32_t> codes = canonical_codes(lengths);
  w.put(codes[s], lengths[s]);
}

void put_distance(Bits& w, const std::vector<unsigned>& lengths, unsigned distance) {
  unsigned s = 0;
  if (distance != 0) {
    // Distance 5 stops at s = 3, and the remainder 5 - 4 = 1 follows in 2 bits. Symbols 0 and 1
    // stand for distances 0 and 1 and carry no extra bits.
    s = 1;
    while ((distance >> s) != 0) s++;  // 2^(s-1) <= distance < 2^s
  }
  put_symbol(w, lengths, s);
  if (s > 1) w.put(distance - (1u << (s - 1)), s - 1);
}

void put_small_lengths(Bits& w, const std::vector<unsigned>& lengths, bool code_length_code) {
  unsigned n = 0;
  for (size_t i = 0; i < lengths.size(); i++) {
    if (lengths[i] != 0) n = static_cast<unsigned>(i + 1);
  }
  w.put(n, 5);
  for (unsigned i = 0; i < n; i++) {
    w.length(lengths[i]);
    // A list of fewer than three lengths ends before this field, so it is not written at all.
    if (code_length_code && i == 2) w.put(0, 2);
  }
}

void put_header(Bits& w, unsigned block_size, const Header& h) {
  // A size of 65536 is sent as 0.
  w.put(block_size & 0xFFFF, 16);
  const std::vector<unsigned>& cl = header_cl_lengths();
  put_small_lengths(w, cl, true);
  if (h.main_single >= 0) {
    w.put(0, 9);
    w.put(static_cast<unsigned>(h.main_single), 9);
  } else {
    unsigned n = 0;
    for (size_t i = 0; i < h.main.size(); i++) {
      if (h.main[i] != 0) n = static_cast<unsigned>(i + 1);
    }
    w.put(n, 9);
    // Non-zero lengths are shifted by 2 because symbols 1 and 2 are the zero runs: length 8 goes
    // out as symbol 10. Zeros are sent one by one as symbol 0, never as runs.
    for (unsigned i = 0; i < n; i++) put_symbol(w, cl, h.main[i] == 0 ? 0 : h.main[i] + 2);
  }
  if (h.distance_single >= 0) {
    w.put(0, 5);
    w.put(static_cast<unsigned>(h.distance_single), 5);
  } else {
    put_small_lengths(w, h.distance, false);
  }
}

// Works low bit first with the reflected polynomial; empty input gives 0.
uint32_t crc_of(const Bytes& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; i++) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

Outcome run_entry(const Entry& e) {
  // Static because run.password keeps a bare pointer into it after this function returns.
  static std::string password;
  password = e.password;
  Outcome out;

  FILE* f = tmpfile();
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return out;
  // The buffer has to be set before any other operation on the stream.
  setvbuf(f, reinterpret_cast<char*>(archive.stream_buffer), _IOFBF, sizeof archive.stream_buffer);
  Bytes file(static_cast<size_t>(e.prefix), 0x5A);
  file.insert(file.end(), e.data.begin(), e.data.end());
  if (!file.empty()) fwrite(file.data(), 1, file.size(), f);
  // Besides skipping the prefix, this seek is what the C library requires between writing a stream
  // and reading it.
  fseek(f, e.prefix, SEEK_SET);
  archive.stream = f;

  memset(&entry, 0, sizeof entry);
  entry.method = e.method;
  entry.file_type = e.file_type;
  entry.host_os = e.host_os;
  entry.garbled = e.garbled ? 1 : 0;
  entry.flags = e.garbled ? kiv::kFlagGarbled : 0;
  entry.garble_modifier = e.garble_modifier;
  entry.compressed_size = e.compressed_size;
  entry.original_size = e.original_size;
  entry.file_crc = e.file_crc;
  run.password = password.c_str();
  options.sw_no_progress = e.progress ? 0 : 1;
  crc32_make_table();
  // The counter runs on across entries, so only the difference belongs to this one.
  int errors_before = counters.error_count;

  char* mem = nullptr;
  size_t mem_size = 0;
  static char full_disk[1 << 16];
  if (e.output_capacity != 0) {
    // A stream that holds output_capacity bytes: unbuffered for binary
    // entries, which the module writes in whole blocks, buffered for text.
    FILE* full = fmemopen(full_disk, e.output_capacity, "wb");
    if (e.file_type & 1) {
      setvbuf(full, nullptr, _IOFBF, 8192);
    } else {
      setvbuf(full, nullptr, _IONBF, 0);
    }
    extraction().output.file = full;
  } else {
    extraction().output.file = e.write_output ? open_memstream(&mem, &mem_size) : nullptr;
  }

  // Flushed first so that text still buffered from earlier does not end up in the captured output.
  fflush(stdout);
  testing::internal::CaptureStdout();
  slept_flag = false;
  plat_set_exit_hook(exit_hook);
  plat_set_sleep_hook(sleep_hook);
  int jumped = setjmp(exit_jump);
  if (jumped == 0) {
    run_data_path();
  } else {
    out.exit_code = jumped - 1000;
  }
  plat_set_exit_hook(nullptr);
  plat_set_sleep_hook(nullptr);
  fflush(stdout);
  out.printed = testing::internal::GetCapturedStdout();
  out.slept = slept_flag;

  // A run cut short by the exit hook can leave the output open. Closing it also brings mem and
  // mem_size up to date, so it must come before they are read.
  if (extraction().output.file != nullptr) {
    fclose(extraction().output.file);
    extraction().output.file = nullptr;
  }
  if (mem != nullptr) {
    out.written.assign(mem, mem + mem_size);
    free(mem);
  }
  out.crc = context().crc ^ 0xFFFFFFFFu;
  out.position = ftell(f);
  out.compressed_left = context().compressed_left;
  out.cursor = context().password_cursor;
  out.errors = counters.error_count - errors_before;
  fclose(f);
  archive.stream = nullptr;
  return out;
}

}  // namespace decoder_test
