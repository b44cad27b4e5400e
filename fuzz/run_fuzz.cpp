// Fuzz target: a whole test or listing run over an arbitrary file, as the
// module runs over its own file: the executable headers that say where its
// image ends, the scan behind it, the main header, and every entry tested
// (decoded into the CRC) or listed, with and without a password. The
// extraction command is left out: it writes files.
//
// Input: byte 0 chooses the run (bits 0-1: 0 and 3 test, 1 list, 2 verbose
// list; bit 2 the g switch with the password "pw"; bit 3 the a switch; bit 4
// the p switch); the rest is the file.
#include <unistd.h>

#include <cstring>

#include "archive/archive.h"
#include "decode/decode.h"
#include "extract/extract.h"
#include "fuzz_support.h"
#include "list/list.h"
#include "run/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setup();
  static bool specs_added = false;
  if (!specs_added) {
    specs_added = true;
    add_spec("*.*");
  }
  if (size < 1) return 0;
  const uint8_t flags = data[0];

  // The file, under a name fopen can open.
  FILE* file = fuzz::open_bytes(data + 1, size - 1);
  snprintf(run.own_path, sizeof run.own_path, "/proc/self/fd/%d", fileno(file));

  options = Options{};
  const unsigned kind = flags & 3;
  options.command = kind == 1 || kind == 2 ? 'L' : 'T';
  options.verbose = kind == 2;
  options.sw_garble = (flags & 4) ? 1 : 0;
  options.sw_ansi = (flags & 8) ? 1 : 0;
  options.sw_match_path = (flags & 16) ? 1 : 0;
  options.sw_yes = 1;
  // One core: a run ends by jumping out of it, which workers would outlive.
  options.sw_jobs = 1;
  options.jobs = 1;
  options.sw_no_progress = 1;
  run.password = options.sw_garble ? "pw" : "";
  counters.error_count = 0;
  counters.files_done = 0;
  counters.progress_total = 0;
  list_totals = ListTotals{};

  if (setjmp(fuzz::exit_jump) == 0) process_archive(options.command);
  // A fatal error leaves the run's own stream open; the run would end here.
  if (archive.stream != nullptr) {
    fclose(archive.stream);
    archive.stream = nullptr;
  }
  fclose(file);
  return 0;
}
