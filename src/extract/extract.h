// Extraction: which entries a command applies to, and extracting or testing
// one entry. Its state is the selection list and the name of the output file
// while it is being written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/kiv.h"

struct SelectionList {
  char* specs[kiv::kMaxSpecs];  // upper-cased copies, in command-line order
  int count;
};

extern SelectionList selection_list;

// The temporary file being written (DOS form), empty otherwise. The exit
// clean-up deletes it, so no half-written file survives.
extern char partial_output_name[kiv::kMaxPath + 1];

void add_spec(const char* text);
int select_entry();
size_t strip_spec_prefix(const char* text);
size_t path_part_length(const char* text);
bool wildcard_match(const char* name, const char* pattern);

int extract_entry();
int test_entry();
int skip_if_encrypted();
int decide_overwrite(const char* destination);  // 1 write, 0 skip
void skip_entry();
int make_parent_dirs(const char* destination, int file_type);
uint32_t read_file_time(const char* path);
int set_output_attributes(const char* path, unsigned attributes);

// The entry being extracted: its destination (DOS form), whether the
// directory walk for it reported a failure, whether its finished data could
// not be renamed into place, and whether the overwrite decision found
// nothing at all under the destination's name (then it need not be looked
// up again before the output is opened).
struct ExtractState {
  char destination_path[kiv::kMaxPath + 1];
  int dirs_failed;
  int not_placed;
  int destination_absent;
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
// through the decoder into output_stream, and prints the size, the progress
// and the verdict: "OK", or "Data error!" counted as an error. Leaves
// archive.stream at the entry's data start plus its compressed_size. Data
// that cannot be followed ends the run.
void process_entry_data();

// Finishes the file being extracted: flushes output_stream, gives it the
// entry's date-time through the open file and closes it (a failure ends the
// run with "Can't write file!  Disk full?", and the clean-up deletes the
// temporary file), renames it over the destination and sets its
// attributes. Does nothing when no file is open
// (testing, directories, or already done). process_entry_data calls it after
// the entry's last byte and before printing the verdict, so that "OK" is
// never shown for data that did not reach the file.
void finish_output_file();

// The closing passes of an extraction, from the first local header on: the
// links of the selected entries, then the times of the folders extracted,
// now that nothing more is written into them.
void finish_extraction(long first_header);
