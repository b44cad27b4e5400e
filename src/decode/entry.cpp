// One entry's data, start to end: the choice between the stored copy and
// the window decoder, the CRC that every produced byte passes on its way
// to the sink, and the verdict. Runs once per entry, so it is built for
// size, unlike the decoding loop.
#include "archive/archive.h"
#include "console/console.h"
#include "decode/decode.h"

void decode_emit(const uint8_t* bytes, size_t count) {
  crc32_update(bytes, count);
  decoder.sink->write(decoder.sink, bytes, count);
}

bool copy_stored() {
  show_progress(0);
  int32_t copied = 0;
  while (static_cast<int32_t>(entry.compressed_size) > 0) {
    uint32_t chunk = entry.compressed_size < kiv::kWindowSize ? entry.compressed_size : kiv::kWindowSize;
    if (fread(decoder.window, 1, chunk, archive.stream) != chunk) return false;
    if (entry.garbled) ungarble_block(decoder.window, chunk);
    decode_emit(decoder.window, chunk);
    entry.compressed_size -= chunk;
    copied += static_cast<int32_t>(chunk);
    show_progress(copied);
  }
  return true;
}

DecodeVerdict decode_entry_data(Sink* sink) {
  running_crc = 0xFFFFFFFFu;
  code_tables.broken = 0;
  decoder.sink = sink;
  long data_start = ftell(archive.stream);
  uint32_t data_size = entry.compressed_size;
  if (entry.file_type != kiv::kTypeDirectory) {
    password_cursor = 0;
    counters.progress_total = static_cast<int32_t>(entry.original_size);
    if (entry.method == kiv::kMethodStored) {
      if (!copy_stored()) return kDecodeReadFailed;
    } else {
      decode_entry();
      if (code_tables.broken) return kDecodeBadTable;
    }
  }
  // Wherever decoding stopped, the next header begins behind the data.
  if (data_start >= 0 && fseek(archive.stream, data_start + static_cast<long>(data_size), SEEK_SET) != 0) {
    return kDecodeReadFailed;
  }
  return (running_crc ^ 0xFFFFFFFFu) == entry.file_crc ? kDecodeOk : kDecodeDataError;
}
