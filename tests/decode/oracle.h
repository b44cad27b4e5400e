// A reference decoder for the tests: the decoding rules written out as
// plainly as possible (a 16-bit bit buffer fed one byte at a time, tables
// built exactly as the rules lay them out, a tree walk one bit per step, a
// window copy one byte per step). It is slow on purpose and shares nothing
// with the module: the differential test runs both on the same streams and
// wants the same bytes, CRC, verdict and stream position from each.
//
// Like the module, it keeps its tables, tree links and window from one
// entry to the next (a damaged stream may see what an earlier entry left),
// so a test that compares the two feeds both the same entries in the same
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oracle {

enum class Verdict {
  ok,           // the CRC of the produced bytes equals file_crc
  data_error,   // it does not; the run goes on
  table_error,  // "Bad file data": a code table the stream sends is unusable
  read_error,   // "Can't read file!  Damaged file?": a stored entry runs past the file
};

const char* verdict_name(Verdict v);

struct Input {
  // The bytes from the entry's data start to the end of the file; the
  // entry's data is the first compressed_size of them (fewer when the file
  // ends early).
  std::vector<uint8_t> data;
  uint32_t compressed_size = 0;
  uint32_t original_size = 0;
  uint32_t file_crc = 0;
  int method = 1;  // 0 stored, anything else compressed
  bool garbled = false;
  std::string password;  // not empty when garbled
  uint8_t garble_modifier = 0;
};

struct Result {
  std::vector<uint8_t> produced;   // every byte that reached the sink, in order
  std::vector<size_t> sink_calls;  // the size of each sink call
  uint32_t crc = 0;                // CRC-32 of produced
  Verdict verdict = Verdict::ok;
  uint64_t consumed = 0;  // data bytes taken from the file (those past its end included)
  bool waited = false;    // the 5-second wait before a table error of a garbled entry
};

// One entry's data, as the module's process_entry_data runs it.
Result process_entry(const Input& in);

// Back to the state at program start: zero window, zero tables and links.
void reset();

// The window, for tests that look at what an entry left there.
const uint8_t* window();

// CRC-32 (reflected, polynomial 0xEDB88320, all ones in and out).
uint32_t crc32(const uint8_t* bytes, size_t count);

}  // namespace oracle
