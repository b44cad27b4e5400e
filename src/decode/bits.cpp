// Bit input and ungarbling.
//
// An entry's bit stream is defined as if bytes were fetched one at a time,
// only when bits are needed: at most compressed_size bytes come from the
// archive (0xFF where the file ends early), zero bytes after that, and each
// fetched byte is ungarbled with the next password character. Since every
// byte of that stream, and its key, depend only on its offset, nothing is
// lost by reading ahead. So the data is read from the stream in blocks
// of kInputBufferSize into input_buffer (never past the entry's data), the
// zero bytes beyond are written out there too, and the 64-bit bit buffer is
// refilled from it eight bytes at a time:
//
//   bit_buffer |= next_eight_bytes_big_endian >> bit_count;
//   next += (63 - bit_count) / 8;   bit_count |= 56;
//
// The bits below bit_count that this leaves are the stream's next bits, so
// the following refill ORs the same values over them. The count of bytes
// taken into the bit buffer minus bit_count / 8 gives the exact number of
// bits consumed, from which bits_finish works out the byte count and the
// password cursor that the byte-at-a-time reader would have left.
#include <cstring>

#include "common/garble.h"
#include "common/text.h"
#include "decode/decode.h"

namespace {

constexpr size_t kZeroFill = 64;

const unsigned char* password_text(const DecodeContext& c) {
  return reinterpret_cast<const unsigned char*>(c.password != nullptr ? c.password : "");
}

}  // namespace

[[gnu::cold]] uint8_t ungarble(DecodeContext& c, uint8_t b) {
  const unsigned char* pw = password_text(c);
  uint8_t key = static_cast<uint8_t>(c.garble_modifier + pw[c.password_cursor]);
  // An empty password never reaches here; should one, the cursor stays put
  // rather than walk past the terminator.
  if (pw[c.password_cursor] != 0) {
    c.password_cursor++;
    if (pw[c.password_cursor] == 0) c.password_cursor = 0;
  }
  return static_cast<uint8_t>(b ^ key);
}

[[gnu::cold]] void ungarble_block(DecodeContext& c, uint8_t* bytes, size_t count) {
  const unsigned char* pw = password_text(c);
  size_t length = text_length(reinterpret_cast<const char*>(pw));
  if (length == 0 || c.password_cursor >= length) {
    for (size_t i = 0; i < count; i++) bytes[i] = ungarble(c, bytes[i]);
    return;
  }
  c.password_cursor =
      static_cast<uint32_t>(garble_block(bytes, count, pw, length, c.garble_modifier, c.password_cursor));
}

[[gnu::cold]] void bits_init(DecodeContext& c, uint64_t compressed_size) {
  BitInput& in = c.in;
  in.bit_buffer = 0;
  in.bit_count = 0;
  in.next = in.input_buffer;
  in.end = in.input_buffer;
  in.buffer_offset = 0;
  in.data_size = compressed_size;
  in.data_left = compressed_size;
  in.data_ended = 0;
  bits_refill(c);
}

[[gnu::cold]] void bits_fill_input(DecodeContext& c) {
  BitInput& in = c.in;
  size_t keep = static_cast<size_t>(in.end - in.next);
  // A few bytes at most (what a stretch left unread): a loop, not an import.
  for (size_t i = 0; i < keep; i++) in.input_buffer[i] = in.next[i];
  in.buffer_offset += static_cast<uint64_t>(in.next - in.input_buffer);
  uint8_t* fill = in.input_buffer + keep;
  size_t room = kInputBufferSize - keep;
  size_t data = room < in.data_left ? room : in.data_left;
  size_t got = 0;
  if (data != 0 && !in.data_ended) {
    got = fread(fill, 1, data, c.stream);
    if (got < data) in.data_ended = 1;
  }
  memset(fill + got, 0xFF, data - got);
  in.data_left -= data;
  // Past the data only a few zero bytes at a time: most entries end
  // within them, and small entries are the common case.
  size_t zeros = room - data < kZeroFill ? room - data : kZeroFill;
  memset(fill + data, 0, zeros);
  if (c.garbled) ungarble_block(c, fill, data + zeros);
  in.next = in.input_buffer;
  in.end = fill + data + zeros;
}

void bits_refill(DecodeContext& c) {
  BitInput& in = c.in;
  if (in.end - in.next < 8) bits_fill_input(c);
  uint64_t word;
  memcpy(&word, in.next, sizeof word);
  in.bit_buffer |= __builtin_bswap64(word) >> in.bit_count;
  in.next += (63 - in.bit_count) >> 3;
  in.bit_count |= 56;
}

// A few times a block (the header's counts and sizes): built for size, as
// bits_skip.
[[gnu::cold]] uint32_t bits_take(DecodeContext& c, unsigned n) {
  BitInput& in = c.in;
  if (in.bit_count < n) bits_refill(c);
  uint32_t v = static_cast<uint32_t>((in.bit_buffer >> 1) >> (63 - n));
  in.bit_buffer <<= n;
  in.bit_count -= n;
  return v;
}

[[gnu::cold]] void bits_skip(DecodeContext& c, unsigned n) {
  BitInput& in = c.in;
  if (in.bit_count < n) bits_refill(c);
  in.bit_buffer <<= n;
  in.bit_count -= n;
}

uint64_t bits_consumed(const BitInput& in) {
  uint64_t taken = in.buffer_offset + static_cast<uint64_t>(in.next - in.input_buffer);
  return taken * 8 - in.bit_count;
}

[[gnu::cold]] void bits_finish(DecodeContext& c) {
  // The byte-at-a-time reader keeps 16 bits ahead of those consumed, so it
  // has fetched (consumed + 16) / 8 bytes, rounded up.
  uint64_t fetched = (bits_consumed(c.in) + 16 + 7) / 8;
  const uint64_t size = c.in.data_size;
  c.compressed_left = fetched >= size ? 0 : size - fetched;
  if (c.garbled) {
    size_t length = text_length(reinterpret_cast<const char*>(password_text(c)));
    c.password_cursor = length == 0 ? 0 : static_cast<uint32_t>(fetched % length);
  }
}
