// Fuzz target: the archive scan and the header reader on arbitrary bytes.
// The bytes are the module's own file; the scan looks for the main header
// from position 0 over at most the module's scan span, then every local
// header is read, selected against a few specifications and its data
// passed over, until the end marker or a fatal error.
#include "archive/archive.h"
#include "extract/extract.h"
#include "fuzz_support.h"
#include "run/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setup();
  static bool specs_added = false;
  if (!specs_added) {
    specs_added = true;
    add_spec("*.*");
    add_spec("DOC\\*.TXT");
    add_spec("C:..\\A?.B*");
  }
  options = Options{};
  options.sw_match_path = size & 1;
  FILE* f = fuzz::open_bytes(data, size);
  archive.stream = f;
  if (setjmp(fuzz::exit_jump) == 0) {
    long end = static_cast<long>(size < static_cast<size_t>(kiv::kScanSpan) ? size : kiv::kScanSpan);
    locate_archive(0, end);
    if (read_header(1)) {
      while (read_header(0)) {
        select_entry();
        skip_entry_data();
      }
    }
  }
  archive.stream = nullptr;
  fclose(f);
  return 0;
}
