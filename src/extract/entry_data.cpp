// One entry's data into its file (or, when testing, nowhere), and the
// verdict line.
//
// The decoder hands the file sink big pieces (see decode/decode.h); the
// sink gives a pending break its chance with each piece and writes the
// piece to output_stream. A text entry is written with the host's line ends:
// on Windows a carriage return goes before every line feed (the module
// writes in binary mode), on POSIX hosts the line feeds stay alone, as
// stored; either way bit 7 is cleared when it comes from another system. A failed write ends the run, and the
// exit clean-up deletes the half-written file.
//
// The verdict comes after the file is complete, closed and in place, so
// "OK" is never printed for data that did not reach it.
#include <cstdio>

#include "archive/archive.h"
#include "console/console.h"
#include "console/messages.h"
#include "decode/decode.h"
#include "extract/extract.h"
#include "platform/platform.h"

FILE* output_stream;

namespace {

void write_file_piece(Sink*, const uint8_t* bytes, size_t count) {
  plat_check_break();
  FILE* out = output_stream;
  if (out == nullptr) return;
  const uint8_t mask = (entry.file_type == kiv::kTypeText && entry.host_os != kiv::kHostMsDos) ? 0x7F : 0xFF;
  if ((entry.file_type & 1) == 0 || (!plat_text_crlf && mask == 0xFF)) {
    if (fwrite(bytes, 1, count, out) != count) fatal_error(MSG_WRITE_FAILED);
    return;
  }
  // Converted in pieces through a small buffer.
  static uint8_t text[4096];
  size_t n = 0;
  for (size_t i = 0; i < count; i++) {
    uint8_t c = bytes[i] & mask;
    if (plat_text_crlf && c == 0x0A) text[n++] = 0x0D;
    text[n++] = c;
    if (n >= sizeof text - 1 || i + 1 == count) {
      if (fwrite(text, 1, n, out) != n) fatal_error(MSG_WRITE_FAILED);
      n = 0;
    }
  }
}

void show_file_progress(Sink*, int32_t produced) { show_progress(produced); }

Sink file_sink = {write_file_piece, show_file_progress};

}  // namespace

void process_entry_data(DecodeContext& decoder) {
  con_printf("%10ld bytes, ", static_cast<long>(static_cast<int32_t>(entry.original_size)));
  counters.progress_total = static_cast<int32_t>(entry.original_size);
  decoder.stream = archive.stream;
  decoder.password = run.password;
  const DecodeVerdict verdict = decode_entry_data(&decoder, entry, &file_sink);
  if (verdict == kDecodeBadTable) {
    // A wrong password garbles the tables too: the pause makes guessing
    // slow.
    if (entry.garbled) plat_sleep(5);
    fatal_error("Bad file data");
  }
  if (verdict == kDecodeReadFailed) fatal_error(MSG_READ_FAILED);
  // An entry skipped at the last moment (something appeared at its name
  // meanwhile) has had its line ended.
  if (!finish_output_file()) return;
  if (verdict == kDecodeOk) {
    con_printf("OK   \n");
  } else {
    con_printf("Data error!\n");
    counters.error_count++;
  }
}
