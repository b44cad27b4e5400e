// Decompression: bit input with ungarbling, the Huffman code tables, the
// window decoder and the stored copy. The decoder knows nothing of files:
// it runs one entry's data into a Sink it is given and returns its verdict.
//
// The Sink. decode_entry_data hands the sink the entry's bytes in big
// pieces: a compressed entry a whole round of the window (26,624 bytes)
// each time the window fills, and its last, shorter piece at the end; a
// stored entry its chunks of up to 26,624 bytes. So the sink costs one
// indirect call per piece, never one per byte. The bytes have already been
// fed to running_crc and stay valid only during the call. A sink cannot
// stop the decoder; one that fails for good ends the run itself (the file
// sink of extract/ does, with "Can't write file!  Disk full?"). Between
// pieces the decoder also shows the progress of the entry (show_progress,
// silent under the i switch), measured against counters.progress_total.
//
// The verdict. kDecodeOk and kDecodeDataError (the CRC differs) leave the
// archive stream at the data start plus compressed_size, where the next
// header begins, so the run may go on. kDecodeBadTable (the stream breaks
// the code tables' limits) and kDecodeReadFailed (the archive cannot be
// read or positioned) mean the entry's data cannot be followed; the caller
// decides how the run ends (the module: "Bad file data", after a pause
// for a garbled entry, or "Can't read file!  Damaged file?").
//
// The decoder's state is three records: the bit input, the code tables and
// the window. They are declared here so that a test can set up any state a
// stream may meet (tables left by an earlier block, window contents left by
// an earlier entry) and run one entry's data through decode_entry_data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/kiv.h"

struct Sink {
  void (*write)(Sink* sink, const uint8_t* bytes, size_t count);
};

enum DecodeVerdict {
  kDecodeOk,
  kDecodeDataError,
  kDecodeBadTable,
  kDecodeReadFailed,
};

// Runs the current entry's data (the header in entry, archive.stream
// standing on the data's first byte) into sink. A directory has no data:
// its verdict compares the CRC of nothing.
DecodeVerdict decode_entry_data(Sink* sink);

// Index into the password of the character that ungarbles the next byte.
extern uint32_t password_cursor;
uint8_t ungarble(uint8_t b);

// ---------------------------------------------------------------------------
// Bit input (bits.cpp)
//
// The bit stream of a compressed entry is its compressed_size data bytes,
// most significant bit first (read as 0xFF where the file ends early),
// followed by zero bytes without end; when the entry is garbled every one of
// these bytes, zero bytes included, is ungarbled. The bytes are read from
// archive.stream in blocks into input_buffer and the bit buffer is refilled
// from there a word at a time, so the reader runs ahead of the bits used;
// bits_finish then settles compressed_size and password_cursor to the
// values of a reader that fetches only the bytes it needs.

inline constexpr unsigned kInputBufferSize = 8192;

struct BitInput {
  uint64_t bit_buffer;     // the next bits of the stream, the next one in bit 63
  unsigned bit_count;      // how many of its top bits are valid (0 to 63); the
                           // bits below them are 0 or the stream's next bits
  const uint8_t* next;     // first byte of input_buffer not yet in bit_buffer
  const uint8_t* end;      // end of the bytes in input_buffer
  uint64_t buffer_offset;  // stream offset of input_buffer[0]
  uint32_t data_size;      // compressed_size when the entry began
  uint32_t data_left;      // data bytes not yet read from archive.stream
  int data_ended;          // archive.stream ended inside the entry's data
  uint8_t input_buffer[kInputBufferSize];
};

extern BitInput bit_input;

void bits_init();
// Moves the unread bytes of input_buffer to its front and tops it up, so
// that at least 8 bytes follow next.
void bits_fill_input();

// At least 56 valid bits afterwards.
void bits_refill();
// The next n bits (0 to 32) as a number, the first the most significant.
uint32_t bits_take(unsigned n);
void bits_skip(unsigned n);
// The bits consumed so far.
uint64_t bits_consumed();
void bits_finish();
// Ungarbles count bytes in place, as count calls of ungarble would.
void ungarble_block(uint8_t* bytes, size_t count);

// ---------------------------------------------------------------------------
// Code tables (tables.cpp)
//
// main_table, small_table and the tree links hold exactly the symbols and
// node numbers that the table construction defines, damaged streams
// included (a table kept from an earlier block, over-full codes filled over
// each other, the small table shared by two codes). The decoding loop reads
// a fused copy of each, main_fast and small_fast, made with every list of
// lengths: each entry carries the symbol and its current code length, so
// one lookup decides a symbol, or marks a slot whose code goes on in the
// tree. (Whoever sets main_table or small_table by hand runs derive_fast
// for it, or sends a list whose lengths are all 0, which derives it.)
//
// A fused entry holds the code length in bits 0-4 (bit 5 is 0, so the
// entry's low 6 bits are the bits to drop) and the symbol from bit 6 up;
// for the distance code bits 11-14 hold the number of extra bits that
// follow the code. So a main entry below kFastFirstMatch is a literal.
// Bit 15 marks a tree root, with the node number in bits 0-9.

inline constexpr unsigned kMainTableSize = 1u << kiv::kMainTableBits;    // 4,096
inline constexpr unsigned kSmallTableSize = 1u << kiv::kSmallTableBits;  // 256
inline constexpr uint16_t kFastTree = 0x8000;
inline constexpr uint16_t kFastNodeMask = 0x3FF;
inline constexpr unsigned kFastSymbolShift = 6;
inline constexpr unsigned kFastLengthMask = 0x1F;
inline constexpr unsigned kFastSmallSymbolMask = 0x1F;  // small codes: the symbol in bits 6-10
inline constexpr unsigned kFastExtraShift = 11;
inline constexpr unsigned kFastFirstMatch = 256u << kFastSymbolShift;

// The fused entry of symbol s (below alphabet) with code length len.
inline uint16_t fast_symbol_entry(unsigned s, unsigned len, unsigned alphabet) {
  unsigned extra = alphabet == kiv::kDistanceSymbols && s > 1 ? s - 1 : 0;
  return static_cast<uint16_t>(s << kFastSymbolShift | extra << kFastExtraShift | len);
}

struct CodeTables {
  uint8_t main_lengths[kiv::kMainSymbols];
  uint16_t main_table[kMainTableSize];
  uint8_t small_lengths[kiv::kCodeLengthSymbols];
  uint16_t small_table[kSmallTableSize];
  uint16_t tree_left[kiv::kTreeLinks];
  uint16_t tree_right[kiv::kTreeLinks];
  uint16_t block_remaining;  // main-code symbols left in the block; 0: a header comes next
  unsigned small_alphabet;   // the code small_table serves now: 19 or 17
  uint16_t main_fast[kMainTableSize];
  uint16_t small_fast[kSmallTableSize];
  int broken;  // a table error was met in this entry's data
};

extern CodeTables code_tables;

// Reads a block header: the block size and the three codes. Returns with
// broken set at a table error.
void read_block_header();
// Builds table from lengths (none above 16), and fast beside it; count[L]
// is the number of symbols of length L (count[0] is set here). False when
// the code cannot be built (a table error).
bool build_decode_table(unsigned alphabet, const uint8_t* lengths, unsigned* count, unsigned table_bits,
                        uint16_t* table, unsigned table_size, uint16_t* fast);
// The fused entries of table under the current lengths.
void derive_fast(const uint16_t* table, unsigned table_size, const uint8_t* lengths, unsigned alphabet, uint16_t* fast);
// Follows the tree from an inner node; upcoming holds the bits after the
// table index, the next in bit 63. At most 16 - table_bits steps.
unsigned tree_walk(unsigned node, uint64_t upcoming, unsigned table_bits, unsigned alphabet);
// For a tree entry e of main_fast or small_fast, looked up with the bit
// buffer bits: the fused entry of the symbol its tree leads to.
unsigned main_tree_entry(unsigned e, uint64_t bits);
unsigned small_tree_entry(unsigned e, uint64_t bits);
// Marks the tables broken; the functions above return as soon as they can.
void table_error();

// ---------------------------------------------------------------------------
// Window decoder and stored copy (window.cpp)

// The window of 26,624 bytes is window[0 .. 26,623]: a ring, all zero at
// start and never cleared. While an entry is decoded, the ring positions
// below `position` written in the current round are kept in the second half
// instead, window[26,624 + x], and the first half still holds the round
// before; so a match source is always the plain address 26,624 + position -
// distance - 1, whichever round it lies in, and a copy may write a few
// bytes past its end. The second half moves to the first each time it is
// full and at the entry's end, so between entries the ring is window[0 ..
// 26,623] alone. The stored copy uses the first half as its chunk buffer.
inline constexpr unsigned kWindowSlack = 64;

struct DecoderWindow {
  uint8_t window[2 * kiv::kWindowSize + kWindowSlack];
  Sink* sink;         // where the current entry's bytes go
  uint32_t position;  // 0 to 26,623
  int64_t produced;   // bytes produced for the current entry
};

extern DecoderWindow decoder;

// The two ways of one entry's data into decoder.sink. copy_stored returns
// false when the archive ends inside the data; decode_entry stops early
// when the tables break.
void decode_entry();
bool copy_stored();
// Feeds count bytes to running_crc, then to decoder.sink.
void decode_emit(const uint8_t* bytes, size_t count);
