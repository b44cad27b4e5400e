// One entry's data, start to end: the choice between the stored copy and
// the window decoder, and the verdict. Runs once per entry, so it is built
// for size, unlike the decoding loop.
#include "decode/decode.h"
#include "platform/platform.h"

bool copy_stored(DecodeContext& c) {
  decode_progress(c, 0);
  int64_t copied = 0;
  uint8_t* const chunk_buffer = c.window.window + c.window.base;  // the ring
  while (c.compressed_left > 0) {
    const uint32_t chunk =
        c.compressed_left < kiv::kWindowSize ? static_cast<uint32_t>(c.compressed_left) : kiv::kWindowSize;
    if (fread(chunk_buffer, 1, chunk, c.stream) != chunk) return false;
    if (c.garbled) ungarble_block(c, chunk_buffer, chunk);
    decode_emit(c, chunk_buffer, chunk);
    c.compressed_left -= chunk;
    copied += chunk;
    decode_progress(c, copied);
  }
  return true;
}

DecodeVerdict decode_entry_data(DecodeContext* ctx, const EntryHeader& header, Sink* sink) {
  DecodeContext& c = *ctx;
  c.crc = 0xFFFFFFFFu;
  c.tables.broken = 0;
#if VUVODO_PARALLEL
  c.tables.earlier = 0;
  c.tables.fresh = 0;
#endif
  c.sink = sink;
  c.garbled = header.garbled;
  c.garble_modifier = header.garble_modifier;
  c.compressed_left = header.compressed_size;
  const int64_t data_start = plat_tell(c.stream);
  if (header.file_type != kiv::kTypeDirectory) {
    c.password_cursor = 0;
    if (header.method == kiv::kMethodStored) {
      // A size that counts as below zero copies nothing.
      if (entry_count(header, header.compressed_size) <= 0) c.compressed_left = 0;
      if (!copy_stored(c)) return kDecodeReadFailed;
    } else {
      decode_entry(c, entry_count(header, header.original_size));
      if (c.tables.broken) return kDecodeBadTable;
    }
  }
  // Wherever decoding stopped, the next header begins behind the data.
  const int64_t data_end = data_start + static_cast<int64_t>(header.compressed_size);
  if (data_start >= 0 && plat_tell(c.stream) != data_end && plat_seek(c.stream, data_end, SEEK_SET) != 0) {
    return kDecodeReadFailed;
  }
  return (c.crc ^ 0xFFFFFFFFu) == header.file_crc ? kDecodeOk : kDecodeDataError;
}
