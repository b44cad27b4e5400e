// One pass over the archive that the module carries in its own file (or
// that unkiv reads in the file it is given).
//
// The file is opened once, read through one fully buffered stream, and the
// archive found in it by the front end's find_archive (own_image.cpp for the
// module). Then the main
// header is read and shown, the user may be asked to confirm, and every
// entry is listed, tested, extracted or passed over by seeking, as the
// command and the selection say.
#include "archive/archive.h"
#include "console/messages.h"
#include "extract/extract.h"
#include "list/list.h"
#include "platform/platform.h"
#include "run/run.h"

namespace {

// What extracting and testing change as the run goes.
Extraction extraction;

}  // namespace

void abandon_extraction() {
#if VUVODO_PARALLEL
  abandon_parallel();
#endif
  abandon_output(extraction);
  drop_held_folders(extraction);
}

FILE* open_archive_stream() {
  // own_path is a host name (the running image's, or the file unkiv was
  // given), so it is opened as it stands, not as a DOS path.
  FILE* stream = open_archive_file(run.own_path);
  if (stream == nullptr) fatal_error(MSG_CANT_OPEN, shown(run.own_path));
  archive.stream = stream;
  setvbuf(stream, reinterpret_cast<char*>(archive.stream_buffer), _IOFBF, sizeof archive.stream_buffer);
  return stream;
}

void process_archive(char command) {
  begin_extraction(extraction);
  FILE* stream = open_archive_stream();

  con_printf("Processing archive: %s\n", shown(run.own_path));

  find_archive(stream);

  if (read_header(1) == 0) fatal_error(MSG_BAD_ARCHIVE_HEADER);

  char date[20];
  format_timestamp(date, entry.timestamp);
  con_printf("Archive date      : %s\n", date);
  if (options.sw_ansi) {
    con_printf("%s", entry.comment);
  } else {
    print_comment(entry.comment);
  }

  if (archive.installer != 0) {
    start_installer(command, extraction);
  } else if (install_run.too_many) {
    fatal_error("Too many arguments");
  }
  if (command == 'E' && !options.explicit_extract && !options.sw_yes && !install_run.active) {
    con_printf("Continue extraction? ");
    if (ask_yes_no() == 0) plat_exit(1);
  }

  const int64_t first_header = plat_tell(stream);
  // Where it is built in (see CMakeLists.txt), -j (or -jN, N above 1) tests
  // on several cores.
#if VUVODO_PARALLEL
  // Every core (one worker per processor at most, started as entries come)
  // unless -jN, or VUVODO_JOBS=N without it, says how many; 1 is the
  // serial run.
  if (!options.sw_jobs) {
    const char* v = plat_getenv("VUVODO_JOBS");
    unsigned n = 0;
    while (v != nullptr && *v >= '0' && *v <= '9' && n < 10000) n = n * 10 + static_cast<unsigned>(*v++ - '0');
    if (v != nullptr && *v == '\0') options.jobs = static_cast<uint16_t>(n);
  }
  int (*const extract)(Extraction&) = options.jobs != 1 ? entry_in_parallel : extract_entry;
#else
  int (*const extract)(Extraction&) = extract_entry;
#endif
  while (read_header(0) != 0) {
    plat_poll_keyboard();
    if (!select_entry()) {
      skip_entry_data();
      continue;
    }
    switch (command) {
      case 'E':
      case 'T':
        if (extract(extraction)) counters.files_done++;
        break;
      default:  // 'L'
        list_entry();
        skip_entry_data();
        counters.files_done++;
        break;
    }
  }

#if VUVODO_PARALLEL
  finish_parallel();
#endif
  if (command == 'E') {
    make_links(extraction, first_header);
    date_folders(extraction, first_header);
    drop_held_folders(extraction);
  }

  if (command == 'L' && counters.files_done > 0) {
    print_list_totals();
  } else {
    con_printf(" %5u file(s)\n", static_cast<unsigned>(counters.files_done));
  }

  archive.stream = nullptr;
  archive.limit = 0;
  fclose(stream);
}
