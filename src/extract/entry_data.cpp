// One entry's data into its file (or, when testing, nowhere), and the
// verdict line.
//
// The decoder hands the file sink big pieces (see decode/decode.h); the
// sink gives a pending break its chance with each piece and writes the
// piece to the output file. A text entry is written with the host's line
// ends: on Windows a carriage return goes before every line feed (the
// module writes in binary mode), on POSIX hosts the line feeds stay alone,
// as stored; either way bit 7 is cleared when it comes from another system.
// A text entry that needs converting goes a piece at a time through the
// sink's own buffer into a buffered file. A failed write ends the run, and
// the exit clean-up deletes the half-written file.
//
// The data step only writes and judges the data: the caller then places
// the file (extract.cpp) and only after that prints the verdict, so "OK" is
// never printed for data that did not reach the file.
#include <cstdio>

#include "archive/archive.h"
#include "console/console.h"
#include "console/messages.h"
#include "decode/decode.h"
#include "extract/extract.h"
#include "platform/platform.h"

namespace {

void write_file_piece(Sink* sink, const uint8_t* bytes, size_t count) {
  plat_check_break();
  FileSink* output = reinterpret_cast<FileSink*>(sink);
  if (output->file != nullptr && !write_piece(entry, output->file, output->converted, bytes, count)) {
    fatal_error(MSG_WRITE_FAILED);
  }
}

void show_file_progress(Sink*, int64_t produced) { show_progress(produced); }

}  // namespace

bool write_piece(const EntryHeader& h, FILE* out, uint8_t* converted, const uint8_t* bytes, size_t count) {
  const uint8_t mask = (h.file_type == kiv::kTypeText && h.host_os != kiv::kHostMsDos) ? 0x7F : 0xFF;
  if ((h.file_type & 1) == 0 || (!plat_text_crlf && mask == 0xFF)) return fwrite(bytes, 1, count, out) == count;
  size_t n = 0;
  for (size_t i = 0; i < count; i++) {
    const uint8_t c = bytes[i] & mask;
    if (plat_text_crlf && c == 0x0A) converted[n++] = 0x0D;
    converted[n++] = c;
    if (n >= kConverted - 1 || i + 1 == count) {
      if (fwrite(converted, 1, n, out) != n) return false;
      n = 0;
    }
  }
  return true;
}

void announce_size() {
  char size[21];
  counters.progress_total = entry_count(entry, entry.original_size);
  con_printf("%10" SIZE_FORMAT " bytes, ", size_arg(size, counters.progress_total));
}

DecodeVerdict write_entry_data(Extraction& x) {
  announce_size();
  x.output.sink = Sink{write_file_piece, show_file_progress};
  x.decoder.stream = archive.stream;
  x.decoder.password = run.password;
  const DecodeVerdict verdict = decode_entry_data(&x.decoder, entry, &x.output.sink);
  end_if_unusable(verdict, entry.garbled);
  return verdict;
}

void end_if_unusable(DecodeVerdict verdict, int garbled) {
  if (verdict == kDecodeBadTable) {
    // A wrong password garbles the tables too: the pause makes guessing
    // slow.
    if (garbled) plat_sleep(5);
    fatal_error("Bad file data");
  }
  if (verdict == kDecodeReadFailed) fatal_error(MSG_READ_FAILED);
}

void report_verdict(DecodeVerdict verdict, bool kept_damaged) {
  if (verdict == kDecodeOk) {
    con_printf("OK   \n");
  } else {
    con_printf("Data error!%s\n", kept_damaged ? "  Kept damaged" : "");
    counters.error_count++;
  }
}
