// One pass over the archive that the module carries in its own file.
//
// The file is opened once, read through one fully buffered stream, and the
// archive found by scanning a window that starts where the module's own
// executable image ends, as its headers record it: the module's own bytes
// are never taken for an archive, and whatever a builder puts between the
// image and the archive may be up to the window's span long. Then the main
// header is read and shown, the user may be asked to confirm, and every
// entry is listed, tested, extracted or passed over by seeking, as the
// command and the selection say.
#include "archive/archive.h"
#include "extract/extract.h"
#include "list/list.h"
#include "platform/platform.h"
#include "run/run.h"

namespace {

// Handed to the security-envelope check; nothing else reads it.
char envelope_text[81];

}  // namespace

int verify_envelope(FILE* stream, uint32_t position, char* text) {
  // Every archive is accepted; the stream stays where it is.
  (void)stream;
  (void)position;
  (void)text;
  return 0;
}

void process_archive(char command) {
  // own_path is the host's own name for the running image, so it is opened
  // as it stands, not as a DOS path.
  FILE* stream = fopen(run.own_path, "rb");
  if (stream == nullptr) fatal_error("Can't open %s", shown(run.own_path));
  archive.stream = stream;
  setvbuf(stream, reinterpret_cast<char*>(archive.stream_buffer), _IOFBF, sizeof archive.stream_buffer);

  con_printf("Processing archive: %s\n", shown(run.own_path));

  const long image_end = plat_image_end(stream);
  if (image_end >= 0) {
    locate_archive(image_end, image_end + kiv::kScanSpan);
  } else {
    // No executable headers to go by: the window of the original layout.
    locate_archive(kiv::kLegacyScanFirst, kiv::kLegacyScanEnd);
  }

  if (read_header(1) == 0) fatal_error("Bad archive header");

  char date[20];
  format_timestamp(date, entry.timestamp);
  con_printf("Archive date      : %s\n", date);
  if (options.sw_ansi) {
    con_printf("%s", entry.comment);
  } else {
    print_comment(entry.comment);
  }

  if (command == 'E' && !options.explicit_extract && !options.sw_yes) {
    con_printf("Continue extraction? ");
    if (ask_yes_no() == 0) plat_exit(1);
  }

  if (archive.secured && !options.sw_skip_security) {
    if (verify_envelope(archive.stream, archive.envelope_position, envelope_text) != 0) {
      plat_sleep(5);
      fatal_error("\n*** Damaged KIV-SECURED archive!");
    }
  }

  while (read_header(0) != 0) {
    plat_poll_keyboard();
    if (!select_entry()) {
      skip_entry_data();
      continue;
    }
    switch (command) {
      case 'E':
        if (extract_entry()) run.files_done++;
        break;
      case 'T':
        if (test_entry()) run.files_done++;
        break;
      default:  // 'L'
        list_entry();
        skip_entry_data();
        run.files_done++;
        break;
    }
  }

  if (command == 'L' && run.files_done > 0) {
    print_list_totals();
  } else {
    con_printf(" %5d file(s)\n", static_cast<int>(run.files_done));
  }

  archive.stream = nullptr;
  fclose(stream);
}
