// Test support for the decoder: a bit writer (most significant bit first)
// for hand-made streams, canonical codes from lengths, and a runner that
// puts one entry's data on archive.stream, runs it through the extractor's
// data path (process_entry_data: the decoder, the file sink, the verdict) and
// records what it printed, what it wrote, and where it left the stream. A
// fatal error is turned into a return through the exit hook.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "extract/extract.h"
#include "support/bit_writer.h"

namespace decoder_test {

// The extraction record that run_entry hands the data path, with its
// decoder context: one for the whole test program, so what an entry leaves
// (tables, window, cursor) is what the next one meets, as in a run of the
// module.
Extraction& extraction();
DecodeContext& context();
// The data path of an extracted or tested entry, as the module runs it:
// the data into extraction().output.file, the file finished (closed), and
// the verdict line.
void run_data_path();

using Bytes = std::vector<uint8_t>;

using Bits = testsupport::BitWriter;

// Canonical codes: codes[s] (left-aligned in its length) for each symbol.
std::vector<uint32_t> canonical_codes(const std::vector<unsigned>& lengths);

// A code sent as a list of small lengths (code-length or distance code),
// counted up to its last non-zero length; for the code-length code a zero
// 2-bit count follows the third length.
void put_small_lengths(Bits& w, const std::vector<unsigned>& lengths, bool code_length_code);

// A block header: block size, a fixed code-length code (4 and 6 bits), the
// main lengths sent one symbol each (or the single form), and the distance
// lengths (or the single form).
struct Header {
  std::vector<unsigned> main;  // 510 lengths, or empty with main_single set
  int main_single = -1;
  std::vector<unsigned> distance;  // 17 lengths, or empty with distance_single
  int distance_single = -1;
};
void put_header(Bits& w, unsigned block_size, const Header& h);
void put_symbol(Bits& w, const std::vector<unsigned>& lengths, unsigned s);
// A distance with its code and extra bits.
void put_distance(Bits& w, const std::vector<unsigned>& lengths, unsigned distance);

struct Entry {
  Bytes data;  // the bytes from the entry's data start to the end of the file
  uint32_t compressed_size = 0;
  uint32_t original_size = 0;
  uint32_t file_crc = 0;
  int method = 1;
  int file_type = 0;
  uint8_t host_os = 0;
  bool garbled = false;
  std::string password;
  uint8_t garble_modifier = 0;
  bool write_output = false;   // extract into a memory stream
  bool progress = false;       // show the percentage (the i switch off)
  size_t output_capacity = 0;  // not 0: the output stream takes this many bytes, then fails
  long prefix = 0;             // bytes before the entry's data in the file
};

struct Outcome {
  std::string printed;  // standard output during the call
  Bytes written;        // what reached the output file
  uint32_t crc = 0;     // the context's CRC ^ all ones after the call
  int exit_code = -1;   // -1: returned; else the run ended with this code
  bool slept = false;
  long position = -1;  // archive.stream's position afterwards, from the file start
  uint32_t compressed_left = 0;
  uint32_t cursor = 0;
  int errors = 0;  // error_count added by the call
};

Outcome run_entry(const Entry& e);

// CRC-32 of bytes, computed here bit by bit.
uint32_t crc_of(const Bytes& bytes);

}  // namespace decoder_test
