// The way out of the decoder, for both ways of an entry's data (the stored
// copy and the window decoder): every produced byte passes the CRC on its
// way to the sink, and the sink hears how far the entry has come.
#include "decode/decode.h"

void decode_emit(DecodeContext& c, const uint8_t* bytes, size_t count) {
  c.crc = crc32_feed(c.crc, bytes, count);
  c.sink->write(c.sink, bytes, count);
}

void decode_progress(DecodeContext& c, int64_t produced) {
  if (c.sink->progress != nullptr) c.sink->progress(c.sink, produced);
}
