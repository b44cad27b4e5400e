// Extraction: which entries a command applies to, and extracting or testing
// one entry. Its state is the selection list and the name of the output file
// while it is being written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/kiv.h"
#include "decode/decode.h"
#include "platform/platform.h"

struct SelectionList {
  char* specs[kiv::kMaxSpecs];        // upper-cased copies, in command-line order
  const char* typed[kiv::kMaxSpecs];  // each as it was given, for messages
  int count;
  uint64_t selected;  // bit k: specs[k] has selected an entry in this run
};
static_assert(kiv::kMaxSpecs <= 64, "one bit of SelectionList::selected per specification");

extern SelectionList selection_list;

// The name of the temporary file being written in extraction.folder, empty
// otherwise. The exit clean-up deletes it, so no half-written file survives.
extern char partial_output_name[kiv::kMaxPath + 1];

// Keeps a copy of the text, upper-cased and with '/' read as '\\', unless the
// same text was given already; the text itself must last the run (messages
// name it as given).
void add_spec(const char* text);
// The 1-based position of the first specification that selects the current
// entry, or 0. Every specification that selects it is noted as having
// selected something.
int select_entry();
// After the count line: a line for each specification that selected no
// entry in the run, naming it; each is an error of the run.
void report_unselecting_specs();
size_t strip_spec_prefix(const char* text);
size_t path_part_length(const char* text);
bool wildcard_match(const char* name, const char* pattern);

// Each entry's data runs through the decoder context given, one for the
// whole run, since an entry's data may use what the ones before it left.
int extract_entry(DecodeContext& decoder);
int test_entry(DecodeContext& decoder);
int skip_if_encrypted();
// 1 write, 0 skip (the reason printed). Judges what extraction.found says
// stands at extraction.destination_path.
int decide_overwrite();
void skip_entry();
// The time of what stands at the destination (extraction.leaf in
// extraction.folder); 0 for a folder or what cannot be opened.
uint32_t read_file_time();

// How the entry's data ended up.
enum ExtractOutcome {
  kPlaced,            // in place (or a folder, or nothing to place)
  kNotPlaced,         // the finished data could not be renamed into place
  kSkippedAtPlacing,  // something appeared at the destination while the
                      // data was written, and the rules skipped the entry
};

// The entry being extracted: its destination (DOS form); the folder it goes
// into, held open from the walk to the placing (kNoFolder otherwise), and
// its own name there (a view into walk_path, which holds the destination cut
// into names); what the destination's look-up found (a PlatLookup), on
// which the overwrite decision is made and by which the file is placed
// (without replacing anything when nothing was there); and the outcome.
struct ExtractState {
  char destination_path[kiv::kMaxPath + 1];
  char walk_path[kiv::kMaxPath + 1];
  PlatFolder folder;
  const char* leaf;
  int found;
  int outcome;
  // What the closing passes of an extraction do: make the links (their
  // entries are only noted on the way), then date the folders extracted,
  // one bit each, counted in archive order among every folder entry.
  int closing;  // set once the closing passes run
  int links_pending;
  int folders_pending;
  uint32_t folder_ordinal;  // folder entries read so far
  unsigned char folders_made[8192];
};

extern ExtractState extraction;

// The file being extracted; nullptr while testing, for directories and
// between entries. Written only through the file sink of
// process_entry_data.
extern FILE* output_stream;

// Runs the current entry's data (archive.stream standing on its first byte)
// through decoder into output_stream, and prints the size, the progress
// and the verdict: "OK", or "Data error!" counted as an error. Leaves
// archive.stream at the entry's data start plus its compressed_size. Data
// that cannot be followed ends the run.
void process_entry_data(DecodeContext& decoder);

// Finishes the file being extracted: flushes output_stream, gives it the
// entry's date-time and final permissions through the open file and closes
// it (a failure ends the run with "Can't write file!  Disk full?", and the
// clean-up deletes the temporary file), then renames it into place. Does
// nothing when no file is open (testing, directories, or already done).
// process_entry_data calls it after the entry's last byte and before
// printing the verdict, so that "OK" is never shown for data that did not
// reach the file. Returns 0 when the entry was skipped at the last moment
// (its line is complete: no verdict follows), else 1.
int finish_output_file();
// The exit clean-up's part: the temporary file, if one is being written,
// is deleted.
void remove_partial_output();

// The closing passes of an extraction, from the first local header on: the
// links of the selected entries, then the times of the folders extracted,
// now that nothing more is written into them.
void finish_extraction(int64_t first_header, DecodeContext& decoder);
