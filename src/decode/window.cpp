// The entry's data: the window decoder, the stored copy and the sink.
//
// The window is a circular buffer of 26,624 bytes. Each time it fills it
// goes to the sink whole, and only an entry's last piece is shorter; matches
// copy from earlier window positions, counting the distance back from the
// byte before the current one. The decoder stops only between symbols, so
// a final match is copied whole even past original_size.
//
// The decoding loop keeps the bit buffer in locals, refilled once per symbol
// with at least 56 bits: enough for a main code (at most 16 bits), a
// distance code (16) and its extra bits (15). Every table entry gives the
// symbol and its code length at once; only codes longer than the table
// walk the tree, out of line. A match that neither wraps nor reaches past
// the window's end is copied by whole words when source and destination are
// at least 8 bytes apart (a shorter distance first lays down one period of
// the pattern and then copies from a multiple of it); any other match goes
// byte by byte around the ring. Both give the bytes of the forward copy one
// byte at a time.
#include <cstring>

#include "archive/archive.h"
#include "decode/decode.h"
#include "platform/platform.h"
#include "run/run.h"

FILE* output_stream;
DecoderWindow decoder;

namespace {

constexpr uint32_t kWindowSize = kiv::kWindowSize;
constexpr unsigned kMatchBase = 253;  // main symbol s >= 256 is a match of s - 253 bytes

uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

void copy_word(uint8_t* dst, const uint8_t* src) {
  uint64_t v;
  memcpy(&v, src, sizeof v);
  memcpy(dst, &v, sizeof v);
}

// dst = src + gap with gap >= 8 and length >= 8: forward word copies read
// only bytes already final; the last word, placed to end exactly at the
// match's end, rewrites some bytes with the values they already hold.
void copy_far(uint8_t* dst, const uint8_t* src, unsigned length) {
  unsigned i = 0;
  for (; i + 8 <= length; i += 8) copy_word(dst + i, src + i);
  if (i < length) copy_word(dst + length - 8, src + length - 8);
}

// A match within [0, 26624) that does not wrap: source = dst - gap.
void copy_match(uint8_t* dst, unsigned gap, unsigned length) {
  const uint8_t* src = dst - gap;
  if (gap == 1) {
    memset(dst, *src, length);
    return;
  }
  if (gap < 8) {
    // One period repeated until the distance is a multiple of it of at
    // least 8 bytes; from there the far copy gives the same pattern.
    unsigned far_gap = gap * ((8 + gap - 1) / gap);
    unsigned head = far_gap < length ? far_gap : length;
    for (unsigned i = 0; i < head; i++) dst[i] = src[i];
    if (head == length) return;
    dst += head;
    length -= head;
    src = dst - far_gap;
    if (length < 8) {
      for (unsigned i = 0; i < length; i++) dst[i] = src[i];
      return;
    }
    copy_far(dst, src, length);
    return;
  }
  if (length < 8) {
    for (unsigned i = 0; i < length; i++) dst[i] = src[i];
    return;
  }
  copy_far(dst, src, length);
}

int32_t progress_count(int64_t produced) {
  return produced > INT32_MAX ? INT32_MAX : static_cast<int32_t>(produced);
}

void flush_window() {
  show_progress(progress_count(decoder.produced));
  sink_write(decoder.window, kWindowSize);
}

// The bit buffer as locals of the decoding loop.
struct Bits {
  uint64_t buffer;
  unsigned count;
  const uint8_t* next;
  const uint8_t* end;
};

inline void load_bits(Bits& b) {
  b.buffer = bit_input.bit_buffer;
  b.count = bit_input.bit_count;
  b.next = bit_input.next;
  b.end = bit_input.end;
}

inline void store_bits(const Bits& b) {
  bit_input.bit_buffer = b.buffer;
  bit_input.bit_count = b.count;
  bit_input.next = b.next;
  bit_input.end = b.end;
}

inline void refill(Bits& b) {
  if (b.end - b.next < 8) [[unlikely]] {
    store_bits(b);
    bits_fill_input();
    load_bits(b);
  }
  b.buffer |= load_be64(b.next) >> b.count;
  b.next += (63 - b.count) >> 3;
  b.count |= 56;
}

inline void consume(Bits& b, unsigned n) {
  b.buffer <<= n;
  b.count -= n;
}

// A match that wraps around the window, or reaches its end, or comes from a
// distance beyond it (read modulo the window size): the forward copy one
// byte at a time, with a flush each time the position comes round.
void copy_around(unsigned distance, unsigned length) {
  uint8_t* w = decoder.window;
  uint32_t pos = decoder.position;
  uint32_t src = (pos + 3 * kWindowSize - 1 - distance) % kWindowSize;
  while (length != 0) {
    uint32_t run = length;
    if (run > kWindowSize - pos) run = kWindowSize - pos;
    if (run > kWindowSize - src) run = kWindowSize - src;
    for (uint32_t i = 0; i < run; i++) w[pos + i] = w[src + i];
    pos += run;
    src += run;
    length -= run;
    if (src == kWindowSize) src = 0;
    if (pos == kWindowSize) {
      pos = 0;
      decoder.position = 0;
      flush_window();
    }
  }
  decoder.position = pos;
}

}  // namespace

void decode_entry() {
  CodeTables& t = code_tables;
  t.block_remaining = 0;
  bits_init();
  show_progress(0);
  decoder.produced = 0;
  decoder.position = 0;

  const int64_t target = static_cast<int32_t>(entry.original_size);
  uint8_t* const w = decoder.window;
  int64_t produced = 0;
  uint32_t pos = 0;
  Bits b;
  load_bits(b);

  while (produced < target) {
    refill(b);
    if (t.block_remaining == 0) [[unlikely]] {
      store_bits(b);
      read_block_header();
      load_bits(b);
      refill(b);
    }
    t.block_remaining = static_cast<uint16_t>(t.block_remaining - 1);

    unsigned e = t.main_fast[b.buffer >> (64 - kiv::kMainTableBits)];
    unsigned sym;
    unsigned len;
    if (e & kFastTree) [[unlikely]] {
      sym = tree_walk(e & kFastNodeMask, b.buffer << kiv::kMainTableBits, kiv::kMainTableBits, kiv::kMainSymbols);
      len = t.main_lengths[sym];
    } else {
      sym = e & kFastSymbolMask;
      len = e >> kFastLengthShift;
    }
    consume(b, len);

    if (sym < 256) {
      w[pos++] = static_cast<uint8_t>(sym);
      produced++;
      if (pos == kWindowSize) [[unlikely]] {
        pos = 0;
        decoder.position = 0;
        decoder.produced = produced;
        store_bits(b);
        flush_window();
      }
      continue;
    }

    unsigned length = sym - kMatchBase;
    produced += length;

    e = t.small_fast[b.buffer >> (64 - kiv::kSmallTableBits)];
    unsigned ds;
    if (e & kFastTree) [[unlikely]] {
      ds = tree_walk(e & kFastNodeMask, b.buffer << kiv::kSmallTableBits, kiv::kSmallTableBits,
                     kiv::kDistanceSymbols);
      len = t.small_lengths[ds];
    } else {
      ds = e & kFastSymbolMask;
      len = e >> kFastLengthShift;
    }
    consume(b, len);
    unsigned distance = 0;
    if (ds != 0) {
      unsigned extra = ds - 1;
      distance = (1u << extra) + static_cast<unsigned>((b.buffer >> 1) >> (63 - extra));
      consume(b, extra);
    }

    if (distance < pos && pos + length < kWindowSize) {
      copy_match(w + pos, distance + 1, length);
      pos += length;
    } else {
      decoder.position = pos;
      decoder.produced = produced;
      store_bits(b);
      copy_around(distance, length);
      pos = decoder.position;
    }
  }

  store_bits(b);
  decoder.position = pos;
  decoder.produced = produced;
  if (pos != 0) sink_write(w, pos);
  bits_finish();
}

void copy_stored() {
  show_progress(0);
  int32_t copied = 0;
  while (static_cast<int32_t>(entry.compressed_size) > 0) {
    uint32_t chunk = entry.compressed_size < kWindowSize ? entry.compressed_size : kWindowSize;
    if (fread(decoder.window, 1, chunk, archive.stream) != chunk) {
      fatal_error("Can't read file!  Damaged file?");
    }
    if (entry.garbled) ungarble_block(decoder.window, chunk);
    sink_write(decoder.window, chunk);
    entry.compressed_size -= chunk;
    copied += static_cast<int32_t>(chunk);
    show_progress(copied);
  }
}

void process_entry_data() {
  running_crc = 0xFFFFFFFFu;
  con_printf("%10ld bytes, ", static_cast<long>(static_cast<int32_t>(entry.original_size)));
  long data_start = ftell(archive.stream);
  uint32_t data_size = entry.compressed_size;
  if (entry.file_type != kiv::kTypeDirectory) {
    password_cursor = 0;
    run.progress_total = static_cast<int32_t>(entry.original_size);
    if (entry.method == kiv::kMethodStored) {
      copy_stored();
    } else {
      decode_entry();
    }
  }
  // The data must have reached the file before its verdict is shown; the
  // caller closes it.
  if (output_stream != nullptr && (fflush(output_stream) != 0 || ferror(output_stream) != 0)) {
    fatal_error("Can't write file!  Disk full?");
  }
  // Wherever decoding stopped, the next header begins behind the data.
  if (data_start >= 0 && fseek(archive.stream, data_start + static_cast<long>(data_size), SEEK_SET) != 0) {
    fatal_error("Can't read file!  Damaged file?");
  }
  if ((running_crc ^ 0xFFFFFFFFu) == entry.file_crc) {
    con_printf("OK   \n");
  } else {
    con_printf("Data error!\n");
    run.error_count++;
  }
}

void sink_write(const uint8_t* bytes, size_t count) {
  crc32_update(bytes, count);
  plat_check_break();
  FILE* out = output_stream;
  if (out == nullptr) return;
  if ((entry.file_type & 1) == 0) {
    if (fwrite(bytes, 1, count, out) != count) fatal_error("Can't write file!  Disk full?");
    return;
  }
  // A text entry: a carriage return before every line feed, since the host
  // has no text-mode streams, and bit 7 cleared for text from another
  // system. Converted in pieces through a small buffer.
  const uint8_t mask = (entry.file_type == kiv::kTypeText && entry.host_os != kiv::kHostMsDos) ? 0x7F : 0xFF;
  static uint8_t text[4096];
  size_t n = 0;
  for (size_t i = 0; i < count; i++) {
    uint8_t c = bytes[i] & mask;
    if (c == 0x0A) text[n++] = 0x0D;
    text[n++] = c;
    if (n >= sizeof text - 1 || i + 1 == count) {
      if (fwrite(text, 1, n, out) != n) fatal_error("Can't write file!  Disk full?");
      n = 0;
    }
  }
}
