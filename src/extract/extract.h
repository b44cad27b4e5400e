// Extraction: which entries a command applies to, and extracting or testing
// one entry. Its state is the selection list, made at start-up and only
// read afterwards, and the Extraction record, which the run hands to each
// step.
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
// Whether two texts are the same, byte for byte (strcmp's zero, without
// its import).
bool same_text(const char* a, const char* b);

// What extracting or testing changes as the run goes, one record for the
// whole run, handed to every step below.
//
// The entry being extracted: its destination (DOS form); the folder it goes
// into, held open from the walk to the placing (kNoFolder otherwise), and
// its own name there (a view into walk_path, which holds the destination cut
// into names); what the destination's look-up found (a PlatLookup), on
// which the overwrite decision is made and by which the file is placed
// (without replacing anything when nothing was there).
//
// Its output: the temporary file being written in that folder and its name
// (empty otherwise; the exit clean-up deletes it, so no half-written file
// survives), with the sink the decoder writes it through.
//
// The closing passes: whether a link was met (links are made last), and
// which folder entries, counted in archive order among the selected folder
// entries, were extracted with a time to give them once everything inside
// has been written: one bit each.
constexpr size_t kConverted = 4096;
struct FileSink {
  Sink sink;
  FILE* file;                     // nullptr: the data goes nowhere (testing, directories)
  uint8_t converted[kConverted];  // a text entry's bytes with CR before LF
  char file_buffer[8192];         // the stdio buffer of a text entry's file
  bool finished;                  // file closed already, with its time and mode (several cores)
};

// The folder held open from one entry to the next: the last walk's
// folder, reached by path (its destination up to the last separator), so
// that the next entry in the same folder walks no way at all. It is dropped
// whenever anything could have changed what the way leads to.
//
// A folder this run made (a walk's last one, or a folder entry's, which the
// next entry takes) starts fresh: while it stays held, every name the run
// puts in it comes through this way, so a name above all the ones before
// it (top, the highest, ASCII case aside) is known free without a look-up.
struct HeldWay {
  char path[kiv::kMaxPath + 2];  // a folder entry's destination and a separator
  PlatFolder folder;
  bool held;   // folder is open
  bool keep;   // false: drop it once the current entry is done
  bool fresh;  // made by this run, every name in it below top
  char top[128];
};

struct Extraction {
  char destination_path[kiv::kMaxPath + 1];
  char walk_path[kiv::kMaxPath + 1];
  PlatFolder folder;
  const char* leaf;
  int found;
  char partial_name[kiv::kMaxPath + 1];
  bool password_asked;  // the terminal has been asked for a password once
  bool links_pending;
  bool folders_pending;
  uint32_t folders_read;  // selected folder entries met so far
  HeldWay way;
  // The big parts last, so that the rest is reached with small offsets.
  FileSink output;
  unsigned char folders_made[kiv::kMaxDatedFolders / 8];
  DecodeContext decoder;  // entries are decoded in archive order, each
                          // after the one before, so one context serves all
};

// Readies x for a run (nothing pending); the decoder keeps what it holds,
// as within a run. A record that starts as zeros is ready already.
void begin_extraction(Extraction& x);

// One selected entry, the one in entry, extracted (or tested, when that is
// the command); returns 1 when it counts as done.
int extract_entry(Extraction& x);

// Opens, one name at a time, the folders on the way to x.destination_path
// and leaves the last one in x.folder, its own name in x.leaf; links are
// followed only among the names of the destination the user typed. With
// make, missing folders are made.
PlatFolderResult walk_to_folder(Extraction& x, bool make);

// The data step: the current entry's data (archive.stream standing on its
// first byte) through the decoder into x.output.file (or nowhere), after
// its size ("%10ld bytes, ") and with its progress. Leaves archive.stream
// at the entry's data start plus its compressed_size. Data that cannot be
// followed ends the run ("Bad file data", after a pause for a garbled
// entry, or "Can't read file!  Damaged file?"); else the verdict comes back:
// kDecodeOk or kDecodeDataError.
DecodeVerdict write_entry_data(Extraction& x);
// A piece of an entry's data (its header h) written to out as the host
// keeps such a file: a text entry converted through converted (kConverted
// bytes), every other as it is. False when a write failed.
bool write_piece(const EntryHeader& h, FILE* out, uint8_t* converted, const uint8_t* bytes, size_t count);
// Its first part: the entry's size ("%10ld bytes, "), which its progress
// counts up to.
void announce_size();
// Ends the run on data that cannot be followed, as write_entry_data does.
void end_if_unusable(DecodeVerdict verdict, int garbled);
// The verdict's end of the entry's line: "OK", or "Data error!" counted as
// an error ("Data error!  Kept damaged" where the damaged data was placed).
void report_verdict(DecodeVerdict verdict, bool kept_damaged = false);

// How the entry's data ended up.
enum Placement {
  kPlaced,            // in place (or a folder, or nothing to place)
  kNotPlaced,         // the finished data could not be renamed into place
  kSkippedAtPlacing,  // something appeared at the destination while the
                      // data was written, and the rules skipped the entry
                      // (its line is complete: no verdict follows)
  kKeptDamaged,       // the data failed its check and was placed where the
                      // name was free
  kNotReplaced,       // the data failed its check and went: what stands at
                      // the destination stays as it was
};
// Finishes the output file once the data is written: flushes it, gives it
// the entry's date-time and final permissions through the open file and
// closes it (a failure ends the run with "Can't write file!  Disk full?",
// and the clean-up deletes the temporary file), then renames it into
// place, asking again when something has appeared there meanwhile. Does
// nothing when no file is open. So "OK" is never shown for data that did
// not reach the file. Data that is not sound (it failed its check) never
// replaces anything: it is placed only where the name is free, dated a
// second before its entry, and removed where something stands.
Placement place_output(Extraction& x, bool sound);
// The Unix item's time and mode of the entry whose header is h, given to
// its open file (data that failed its check a second before its entry).
void date_unix_file(FILE* file, const EntryHeader& h, bool sound);
// The exit clean-up's part: the output file, if one is open, is closed, and
// the temporary file, if one is being written, is deleted.
void abandon_output(Extraction& x);
// place_output's second half, for a file already closed with its time and
// mode (x.output.file is nullptr, x.partial_name names it).
Placement place_finished(Extraction& x, bool sound);
// The two halves of extracting one entry in place: up to the line that
// announces its data (1: the data follows, its file open in x.output), and
// from the data's verdict on (the placing and the verdict's line; returns
// what extract_entry would).
int begin_in_place(Extraction& x);
int end_in_place(Extraction& x, DecodeVerdict verdict);

// Testing and extracting on several cores (parallel.cpp): the entry in
// entry is done as extract_entry does it, and counted as
// they count it, but its data goes to a worker (a small one is decoded at
// once) and its lines are kept for its turn: once every entry before it
// has been reported, its lines are printed and its file placed. A question
// first lets every entry before it finish and show its lines. The exit
// clean-up removes the temporary files of every entry under way;
// finish_parallel reports every entry still under way.
int entry_in_parallel(Extraction& x);
void finish_parallel();
// Once an entry's destination is known, before anything is looked up or
// made for it: one whose destination is a file under way, or lies below
// one, waits for it to be placed (the serial run would find it there).
void wait_for_same_names(Extraction& x);
void abandon_parallel();

// Closes the folder held from one entry to the next.
void drop_held_folders(Extraction& x);

// The closing passes of an extraction, from the first local header on, now
// that nothing more is written into the folders: the links of the selected
// entries, then the modes and times of the folders extracted.
void make_links(Extraction& x, int64_t first_header);
void date_folders(Extraction& x, int64_t first_header);
