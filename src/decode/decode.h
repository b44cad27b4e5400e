// Decompression: bit input with ungarbling, the Huffman code tables, the
// window decoder and the stored copy. The decoder knows nothing of files:
// it runs one entry's data into a Sink it is given and returns its verdict.
//
// The Sink. decode_entry_data hands the sink the entry's bytes in big
// pieces: a compressed entry a whole round of the window (26,624 bytes)
// each time the window fills, and its last, shorter piece at the end; a
// stored entry its chunks of up to 26,624 bytes. So the sink costs one
// indirect call per piece, never one per byte. The bytes have already been
// fed to the context's CRC and stay valid only during the call. A sink
// cannot stop the decoder; one that fails for good ends the run itself
// (the file sink of extract/ does, with "Can't write file!  Disk full?").
// Between pieces the decoder tells the sink's progress how far the entry
// has come, so the caller shows progress (or not) as it sees fit.
//
// The verdict. kDecodeOk and kDecodeDataError (the CRC differs) leave the
// archive stream at the data start plus compressed_size, where the next
// header begins, so the run may go on. kDecodeBadTable (the stream breaks
// the code tables' limits) and kDecodeReadFailed (the archive cannot be
// read or positioned) mean the entry's data cannot be followed; the caller
// decides how the run ends (the module: "Bad file data", after a pause
// for a garbled entry, or "Can't read file!  Damaged file?").
//
// The decoder's state is one record, the DecodeContext, that its caller
// owns and hands in: the archive stream and the password (the caller's,
// only read here), the bit input, the ungarbling cursor, the CRC, the code
// tables and the window. decode_entry_data alone changes it, and reads the
// entry's header without changing it, so two contexts decode two entries
// without touching each other. The tables and the window carry over from
// one entry to the next in the same context, as a stream may use them; a
// caller that decodes entries in archive order keeps one context for all.
// The records are declared here so that a test can set up any state a
// stream may meet (tables left by an earlier block, window contents left
// by an earlier entry) and run one entry's data through decode_entry_data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/archive.h"
#include "common/kiv.h"

// Where the decoded bytes go. progress, when set, is told the bytes
// produced so far (0 at the start) between pieces.
struct Sink {
  void (*write)(Sink* sink, const uint8_t* bytes, size_t count);
  void (*progress)(Sink* sink, int64_t produced);
};

enum DecodeVerdict {
  kDecodeOk,
  kDecodeDataError,
  kDecodeBadTable,
  kDecodeReadFailed,
};

struct DecodeContext;

// Runs the data of the entry whose header is given (ctx->stream standing on
// the data's first byte) into sink. A directory has no data: its verdict
// compares the CRC of nothing.
DecodeVerdict decode_entry_data(DecodeContext* ctx, const EntryHeader& header, Sink* sink);

// ---------------------------------------------------------------------------
// Bit input (bits.cpp)
//
// The bit stream of a compressed entry is its compressed_size data bytes,
// most significant bit first (read as 0xFF where the file ends early),
// followed by zero bytes without end; when the entry is garbled every one of
// these bytes, zero bytes included, is ungarbled. The bytes are read from
// the stream in blocks into input_buffer and the bit buffer is refilled
// from there a word at a time, so the reader runs ahead of the bits used;
// bits_finish then settles the context's compressed_left and
// password_cursor to the values of a reader that fetches only the bytes it
// needs.
//
// input_buffer is several times the archive stream's own buffer (8 KiB):
// a read of that size or more goes from the file straight into it, and
// only what the stream's buffer already held or a last part short of its
// size passes through the stream's buffer; a stream without a buffer (a
// worker's) takes one system call per 64 KiB.

inline constexpr unsigned kInputBufferSize = 65536;

struct BitInput {
  uint64_t bit_buffer;     // the next bits of the stream, the next one in bit 63
  unsigned bit_count;      // how many of its top bits are valid (0 to 63); the
                           // bits below them are 0 or the stream's next bits
  const uint8_t* next;     // first byte of input_buffer not yet in bit_buffer
  const uint8_t* end;      // end of the bytes in input_buffer
  uint64_t buffer_offset;  // stream offset of input_buffer[0]
  uint64_t data_size;      // compressed_size when the entry began
  uint64_t data_left;      // data bytes not yet read from the stream
  int data_ended;          // the stream ended inside the entry's data
  alignas(64) uint8_t input_buffer[kInputBufferSize];
};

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
// A fused entry holds the bits to drop in bits 0-4 (bit 5 is 0, so the
// entry's low 6 bits are the bits to drop) and the symbol from bit 6 up;
// for the distance code bits 11-14 hold the number of extra bits that
// follow the code, and the bits to drop are the code's and those. So a main entry below kFastFirstMatch is a literal.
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

// The fused entry of symbol s (below alphabet) with code length len. A
// distance entry's low bits count its extra bits too (at most 16 + 15), so
// that one shift drops the code and the bits that follow it.
inline uint16_t fast_symbol_entry(unsigned s, unsigned len, unsigned alphabet) {
  unsigned extra = alphabet == kiv::kDistanceSymbols && s > 1 ? s - 1 : 0;
  return static_cast<uint16_t>(s << kFastSymbolShift | extra << kFastExtraShift | (len + extra));
}

struct CodeTables {
  uint8_t main_lengths[kiv::kMainSymbols + 2];  // read in words of 8 (the last 2 unused)
  uint16_t main_table[kMainTableSize];
  uint8_t small_lengths[kiv::kCodeLengthSymbols + 5];  // likewise
  uint16_t small_table[kSmallTableSize];
  uint16_t tree_left[kiv::kTreeLinks];
  uint16_t tree_right[kiv::kTreeLinks];
  uint16_t block_remaining;  // main-code symbols left in the block; 0: a header comes next
  unsigned small_alphabet;   // the code small_table serves now: 19 or 17
  alignas(64) uint16_t main_fast[kMainTableSize];
  uint16_t small_fast[kSmallTableSize];
  int broken;  // a table error was met in this entry's data
  // Where several cores are built in: set when this entry's decoding read
  // what an earlier entry left, a table entry that it had not written
  // itself or window bytes from before its own first byte (only damaged
  // or crafted data do; the window is looked at in full where the context
  // says watch), so that decoded in another context it could give other
  // bytes. fresh: the tables this entry has written whole (1 main, 2 small).
  int earlier;
  unsigned fresh;
};

// ---------------------------------------------------------------------------
// Window (window.cpp; the stored copy, in entry.cpp, borrows it)
//
// The window of 26,624 bytes is a ring, all zero at start and never
// cleared: between entries it is window[base .. base + 26,623]. While an
// entry is decoded, the ring positions below `position` written in the
// current round are kept in the round after it instead, window[base +
// 26,624 + x], and the ring at base still holds the round before; so a
// match source is always the plain address base + 26,624 + position -
// distance - 1, whichever round it lies in, and a copy may write a few
// bytes past its end, a stretch of the loop up to a literal and a match past
// the round's end (kWindowSlack holds them). A round that is full becomes the
// ring (base moves up by a round) and the next one is written after it; only
// when the buffer has no room for one more round does the last one move down
// to the buffer's start (base 0), so the copy comes once in kWindowRounds
// rounds. At an entry's end its last, shorter round is copied over the ring's
// first positions, so between entries the ring is one round again. The stored
// copy uses the ring as its chunk buffer.
inline constexpr unsigned kWindowSlack = 320;  // 1 + 256, and 31 a copy writes past its end
inline constexpr unsigned kWindowRounds = 2;

struct DecoderWindow {
  alignas(64) uint8_t window[(kWindowRounds + 1) * kiv::kWindowSize + kWindowSlack];
  uint32_t base;      // where the ring starts: a multiple of 26,624, below kWindowRounds of them
  uint32_t position;  // 0 to 26,623
  int64_t produced;   // bytes produced for the current entry
};

// ---------------------------------------------------------------------------
// The context (entry.cpp: decode_entry_data)

struct DecodeContext {
  // The caller's: set before an entry, only read by the decoder.
  FILE* stream;          // the archive, standing on the entry's data
  const char* password;  // what ungarbles a garbled entry ("" or nullptr: none)
  int watch;             // several cores: look at every match of an entry's
                         // first round for tables.earlier
  // The entry being decoded: its sink, and what its header says of the
  // garbling, taken when the entry begins.
  Sink* sink;
  int garbled;
  uint8_t garble_modifier;
  // What the entry's decoding leaves for the caller to read: the CRC-32
  // register of the bytes produced (all ones at the start), the data bytes
  // that a reader fetching only what it needs would have left unread, and
  // the index into the password of the character that ungarbles the next
  // byte (reset to 0 by every entry with data).
  uint32_t crc;
  uint64_t compressed_left;
  uint32_t password_cursor;
  BitInput in;
  CodeTables tables;
  DecoderWindow window;
};

// The parts of decode_entry_data, for its own files, file by file. Each
// changes only the context it is given.

// bits.cpp: ungarbling one byte, or count bytes in place as count calls
// would, and the bit input.
uint8_t ungarble(DecodeContext& c, uint8_t b);
void ungarble_block(DecodeContext& c, uint8_t* bytes, size_t count);
void bits_init(DecodeContext& c, uint64_t compressed_size);
// Moves the unread bytes of input_buffer to its front and tops it up, so
// that at least 8 bytes follow next.
void bits_fill_input(DecodeContext& c);
// At least 56 valid bits afterwards.
void bits_refill(DecodeContext& c);
// The next n bits (0 to 32) as a number, the first the most significant.
uint32_t bits_take(DecodeContext& c, unsigned n);
void bits_skip(DecodeContext& c, unsigned n);
// The bits consumed so far.
uint64_t bits_consumed(const BitInput& in);
void bits_finish(DecodeContext& c);

// tables.cpp. read_block_header reads a block header: the block size and
// the three codes, returning with tables.broken set at a table error.
void read_block_header(DecodeContext& c);
// Builds table from lengths (none above 16), and fast beside it, with the
// tree links of t; count[L] is the number of symbols of length L (count[0]
// is set here). False when the code cannot be built (a table error). The
// lengths are read eight at a time, so their array holds the alphabet
// rounded up to a multiple of 8 (what lies past the alphabet is not used).
bool build_decode_table(CodeTables& t, unsigned alphabet, const uint8_t* lengths, unsigned* count, unsigned table_bits,
                        uint16_t* table, unsigned table_size, uint16_t* fast);
// The fused entries of table under the current lengths.
void derive_fast(const uint16_t* table, unsigned table_size, const uint8_t* lengths, unsigned alphabet, uint16_t* fast);
// For a tree entry e of main_fast (main_code set) or small_fast, looked up
// with the bit buffer bits (the next in bit 63): the fused entry of the
// symbol its tree leads to, following the tree links at most 16 - T steps.
unsigned tree_entry(CodeTables& t, unsigned e, uint64_t bits, int main_code);
inline unsigned main_tree_entry(CodeTables& t, unsigned e, uint64_t bits) { return tree_entry(t, e, bits, 1); }
inline unsigned small_tree_entry(CodeTables& t, unsigned e, uint64_t bits) { return tree_entry(t, e, bits, 0); }

// output.cpp: feeding count bytes to c.crc, then to c.sink; telling c.sink
// how far the entry has come. Both ways of an entry's data end here.
void decode_emit(DecodeContext& c, const uint8_t* bytes, size_t count);
void decode_progress(DecodeContext& c, int64_t produced);

// window.cpp: the window decoder, target bytes into c.sink (the entry's
// original size as entry_count takes it); it stops early when the tables
// break.
void decode_entry(DecodeContext& c, int64_t target);

// entry.cpp: the stored copy of c.compressed_left bytes into c.sink (false
// when the archive ends inside them).
bool copy_stored(DecodeContext& c);
