// Extracting and testing one entry.
//
// Testing runs the entry's data through the decoder with no output file.
// Extraction composes the destination (the destination directory followed by
// the stored path with x, or by the base name with e), decides whether an
// existing file may be replaced (n, u, f, c and y, else the "Overwrite? "
// query), makes the missing directories, writes the data, and gives the file
// the entry's date-time and, for entries from MS-DOS, its attributes.
//
// Three rules keep a user's files safe from what an archive holds:
//
// - The stored path comes from a stranger. The part appended to the
//   destination loses any drive prefix and leading separators, so it always
//   lands inside the destination, and an entry whose appended part climbs
//   out with a ".." component, or whose destination would not fit the
//   511-character path buffer, is refused and counted as an error. '/'
//   counts as a separator here as well as '\', since the host reads it so.
//
// - No existing file is lost. The data goes to a new temporary file in the
//   destination's directory; only once it is complete and on disk is the
//   temporary file renamed over the destination. The record's partial_name
//   names the temporary file, so the exit clean-up after a fatal error, a break or
//   a Quit deletes only that, and an existing file stays as it was. Data
//   that fails its check never replaces a file: only where the name was
//   free is it kept, damaged, for what can be saved of it.
//
// - A failure is never reported as success. Before the verdict is printed
//   the output is flushed, closed and put in place with its date-time and
//   attributes (place_output, between the data and the verdict), and a
//   failed flush or close is the same fatal "Can't write file!  Disk full?"
//   as a short write. A directory entry whose directory could not be made
//   counts as an error.
//
// After a tested or extracted entry the archive stream is put at the entry's
// data start plus its compressed size, wherever decoding stopped, so the
// next header is always read from where it really begins.
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "common/text.h"
#include "console/console.h"
#include "console/messages.h"
#include "decode/decode.h"
#include "extract/extract.h"
#include "platform/platform.h"

void drop_held_folders(Extraction& x) {
  if (x.way.held) plat_close_folder(x.way.folder);
  x.way.held = false;
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The entry's messages, each naming its stored path or its destination as
// the terminal may show it. The formats are the literals of this file, each
// with one %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void say_path(const char* format) { con_printf(format, shown(entry.path)); }
void say_destination(const Extraction& x, const char* format) { con_printf(format, shown(x.destination_path)); }
#pragma GCC diagnostic pop

// The part of a stored path that may be appended to the destination: every
// drive prefix (any character followed by ':') and every leading separator
// dropped, in whatever order they come.
const char* drop_root(const char* part) {
  for (;;) {
    if (part[0] != '\0' && part[1] == ':') {
      part += 2;
    } else if (is_separator(part[0])) {
      part++;
    } else {
      return part;
    }
  }
}

// How many folders deep below the destination the path leads, read
// lexically from depth on: empty and "." components stay, ".." climbs one,
// every other name descends one. -1 when it climbs above the destination,
// or climbs at all once it has descended: through a name that turns out to
// be a link, ".." would leave from wherever the link leads.
int lexical_depth(const char* path, int depth) {
  bool descended = false;
  while (*path != '\0') {
    const char* end = path;
    while (*end != '\0' && !is_separator(*end)) end++;
    const size_t n = static_cast<size_t>(end - path);
    if (n == 2 && path[0] == '.' && path[1] == '.') {
      if (descended || --depth < 0) return -1;
    } else if (n > 1 || (n == 1 && path[0] != '.')) {
      depth++;
      descended = true;
    }
    path = *end != '\0' ? end + 1 : end;
  }
  return depth;
}

void skip_entry() {
  say_path("Skipped %s\n");
  skip_entry_data();
}

// A refusal of the entry's path: the reason has been printed.
void refuse_entry() {
  skip_entry();
  counters.error_count++;
}

// Builds x.destination_path; 0 when the entry is refused.
int build_destination(Extraction& x) {
  const char* part = drop_root(options.with_paths ? entry.path : entry.base_name);
  // A link must lead, from its own folder, to somewhere inside the
  // destination, and by a relative way.
  const int depth = lexical_depth(part, 0);
  if (depth < 0 ||
      (entry_is_link() && (is_separator(entry.item.target[0]) || lexical_depth(entry.item.target, depth - 1) < 0))) {
    say_path("%-12s is outside the destination, ");
    refuse_entry();
    return 0;
  }
  size_t dir_length = text_length(run.target_dir);
  size_t part_length = text_length(part);
  if (dir_length + part_length > kiv::kMaxPath) {
    say_path("%-12s makes too long a path, ");
    refuse_entry();
    return 0;
  }
  memcpy(x.destination_path, run.target_dir, dir_length);
  memcpy(x.destination_path + dir_length, part, part_length + 1);
  return 1;
}

// An empty name or "." stands for the folder it is in.
bool names_this_folder(const char* name) { return name[0] == '\0' || (name[0] == '.' && name[1] == '\0'); }

// The last name of a path: what follows its last separator.
const char* last_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; p++)
    if (is_separator(*p)) name = p + 1;
  return name;
}
}  // namespace

namespace {

// Holds the folder reached by way.path, fresh when this run made it.
void hold_folder(HeldWay& way, PlatFolder folder, bool made) {
  way.folder = folder;
  way.held = true;
  way.fresh = plat_new_folders_known && made;
  way.top[0] = '\0';
}

}  // namespace

// Opens, one name at a time, the folders on the way to the destination and
// leaves the last one in x.folder, with the destination's own name in
// x.leaf. The names that the user typed as the destination directory may
// be links (the user chose them); below them no link is ever followed.
// With make, missing folders are made. Returns kFolderOpened, or what
// stopped the walk (any folder opened on the way is closed again). The
// folder reached is held for the next entry: one in the same folder (the
// same way, name for name) takes it as it is.
PlatFolderResult walk_to_folder(Extraction& x, bool make) {
  HeldWay& way = x.way;
  char* path = x.walk_path;
  size_t cut = text_length(x.destination_path);
  memcpy(path, x.destination_path, cut + 1);
  while (cut > 0 && !is_separator(path[cut - 1])) cut--;
  // The folder part alone, for a moment, to compare it with the held one's.
  const char leaf_start = path[cut];
  path[cut] = '\0';
  const bool same_way = way.held && same_text(way.path, path);
  if (!same_way) memcpy(way.path, path, cut + 1);
  path[cut] = leaf_start;
  if (same_way) {
    x.folder = way.folder;
    x.leaf = path + cut;
    return kFolderOpened;
  }
  drop_held_folders(x);
  size_t skip;
  PlatFolder folder = plat_open_start(path, &skip);
  if (folder == kNoFolder) return kFolderFailed;
  const size_t typed = text_length(run.target_dir);
  char* name = path + skip;
  bool made = false;  // the last folder opened, by this walk
  for (;;) {
    char* end = name;
    while (*end != '\0' && !is_separator(*end)) end++;
    if (*end == '\0') break;
    *end = '\0';
    // A doubled separator, or ".", names no folder of its own.
    if (!names_this_folder(name)) {
      const unsigned how = (make ? kFolderMake : 0) | (static_cast<size_t>(end - path) < typed ? kFolderFollow : 0);
      PlatFolder next = kNoFolder;
      const PlatFolderResult result = plat_open_folder(folder, name, how, &next);
      plat_close_folder(folder);
      if (result != kFolderOpened && result != kFolderMade) return result;
      made = result == kFolderMade;
      folder = next;
    }
    name = end + 1;
  }
  hold_folder(way, folder, made);
  x.folder = folder;
  x.leaf = name;
  return kFolderOpened;
}

namespace {

// Prints why a folder on the way could not be had, and skips the entry as
// an error: a link is refused as a way out of the destination is; anything
// else is a folder that could not be made.
void refuse_folder(const Extraction& x, PlatFolderResult result) {
  if (result == kFolderIsLink) {
    say_path("%-12s is outside the destination, ");
  } else {
    say_destination(x, MSG_CANT_MAKE_DIR);
    // A file entry then has nowhere to be opened either, and its line says
    // that as well: both are what the user has lost.
    if (entry.file_type != kiv::kTypeDirectory) say_destination(x, MSG_CANT_OPEN "\n");
  }
  refuse_entry();
}

// The entry's folder stays held for the next entry (walk_to_folder)
// unless something could have changed it.
void close_entry_folder(Extraction& x) {
  x.folder = kNoFolder;
  if (!x.way.keep) drop_held_folders(x);
}

// Opens the temporary file in the entry's folder as x.output.file and names
// it in x.partial_name. False when no temporary file can be made.
bool open_output(Extraction& x) {
  FILE* file = plat_create_temp(x.folder, x.partial_name, sizeof x.partial_name);
  if (file == nullptr) return false;
  // Text entries reach the file converted in small pieces, so they go
  // through a buffer; binary entries arrive in whole windows and are
  // written unbuffered, each piece straight to the file.
  if (entry.file_type & 1) {
    setvbuf(file, x.output.file_buffer, _IOFBF, sizeof x.output.file_buffer);
  } else {
    setvbuf(file, nullptr, _IONBF, 0);
  }
  x.output.file = file;
  return true;
}

// A byte as names are ordered here: a letter in either case alike (the
// bit that tells a small letter set on every byte, so that names differing
// only in the case of their letters compare alike).
int folded(char c) { return static_cast<unsigned char>(c) | 0x20; }

// Whether the entry's own name is known free in its folder without a
// look-up: the held folder is fresh and the name is plain and above every
// name put in it so far (it becomes the highest). A plain name is printable
// ASCII without '~' (the mark of a short name that some file systems read
// for a long one), does not end in '.' or ' ' (which some drop) and is far
// shorter than any file system allows: a name that no host reads as
// another, but for the case of its letters, which the order ignores. Any
// other name ends the folder's freshness: it and all after it are looked
// up. What someone else puts there meanwhile is found when the file is
// placed, which never replaces a name found free.
bool name_is_new(HeldWay& way, const char* leaf) {
  if (!plat_new_folders_known || !way.fresh) return false;
  int order = 0;  // the name against top
  size_t n = 0;
  for (; leaf[n] != '\0'; n++) {
    const unsigned char c = static_cast<unsigned char>(leaf[n]);
    if (c > '}' || n + 1 == sizeof way.top) {
      way.fresh = false;
      return false;
    }
    if (order == 0) order = folded(leaf[n]) - folded(way.top[n]);
  }
  if (leaf[n - 1] == '.' || leaf[n - 1] == ' ') {
    way.fresh = false;
    return false;
  }
  if (order <= 0) return false;
  memcpy(way.top, leaf, n + 1);
  return true;
}

// A folder entry's folder, new, is held for the entries that follow it
// into it (their way: its destination, n characters, and a separator),
// fresh.
void hold_made(Extraction& x, PlatFolder made, size_t n) {
  drop_held_folders(x);
  HeldWay& way = x.way;
  memcpy(way.path, x.destination_path, n);
  memcpy(way.path + n, "\\", 2);
  hold_folder(way, made, true);
}

// Whether the thing found at the destination can be replaced by a file.
bool may_place_over(int found) { return found == kNothingThere || found == kReplaceable; }

// The time of what stands at the destination (x.leaf in x.folder); 0 for a
// folder or what cannot be opened. A folder cannot be opened for reading,
// so an existing folder counts as older than any dated entry.
uint32_t read_file_time(const Extraction& x) { return plat_read_file_time(x.folder, x.leaf); }

// 1 write, 0 skip (the reason printed). Judges what x.found says stands at
// x.destination_path.
int decide_overwrite(Extraction& x) {
  if (x.found == kNothingThere) {
    if (options.sw_freshen) {
      say_destination(x, "%-12s does not exist, ");
      return 0;
    }
    return 1;
  }
  if (options.sw_new_only) {
    say_destination(x, "%-12s exists, ");
    return 0;
  }
  const bool dated = options.sw_freshen || options.sw_update;
  // An entry with a Unix item is compared by its own time in seconds, so the
  // time zones of the packing and of this run do not matter. (y alone
  // replaces what may be replaced whatever its time: none is read.)
  bool newer = true;
  if (dated || !options.sw_yes) {
    newer = entry.unix_item == 1 ? entry.item.seconds > plat_read_file_seconds(x.folder, x.leaf)
                                 : entry.timestamp > read_file_time(x);
  }
  if (!options.sw_no_time_check && dated && !newer) {
    say_destination(x, "%-12s is same or newer, ");
    return 0;
  }
  if (options.sw_yes) return 1;
  // Updating or freshening never asks about a folder that is there: it is
  // kept and what the archive holds goes into it, as with n.
  if (dated && x.found == kFolderThere && entry.file_type == kiv::kTypeDirectory) {
    say_destination(x, "%-12s exists, ");
    return 0;
  }
  // While the question waits anything may change in the folders: the next
  // entry walks its way again.
  x.way.keep = false;
  say_destination(x, newer ? "%-12s exists, " : "%-12s is same or newer, ");
  con_printf("Overwrite? ");
  return ask_yes_no() == 1 ? 1 : 0;  // Quit ends the run inside
}

// 1 when the entry is skipped for a garbling without password (its line
// printed). Every tested or extracted entry passes here first: a Unix item
// that failed its check is not applied (the entry is a plain DOS entry),
// and the archive is damaged.
int skip_if_encrypted(Extraction& x) {
  if (entry.unix_item == 2) {
    say_path("Damaged extended header in %s\n");
    counters.error_count++;
  }
  if (!entry.garbled || options.sw_garble) return 0;
  // Without a password the user gets nothing of the entry, which is not
  // success: on a terminal they are asked for one, once (unless y says not
  // to ask); otherwise the entry counts as an error.
  if (!x.password_asked && !options.sw_yes && plat_stdin_is_terminal()) {
    x.password_asked = true;
    if (ask_password()) return 0;
  }
  con_printf("File is encrypted, ");
  skip_entry();
  counters.error_count++;
  return 1;
}

bool folder_made(const Extraction& x, uint32_t ordinal) {
  return ordinal < kiv::kMaxDatedFolders && (x.folders_made[ordinal / 8] >> (ordinal % 8) & 1);
}

// A folder with a Unix item is dated once everything in it has been
// written (date_folders). Without one it keeps the time of its making: a
// DOS header's date-time is a local time in two-second steps, which says
// when the files were packed, not the folder. Past the last folder the
// record can keep, a folder is named as one whose time is not set, and
// counted as an error.
void note_folder_made(Extraction& x, uint32_t ordinal) {
  if (entry.unix_item != 1) return;
  if (ordinal >= kiv::kMaxDatedFolders) {
    say_path("Can't date %s\n");
    counters.error_count++;
    return;
  }
  x.folders_made[ordinal / 8] |= static_cast<unsigned char>(1u << (ordinal % 8));
  x.folders_pending = true;
}

// The part of an extraction between the walk and the data: 1 to go on to
// the data, 0 when the entry has been skipped (its line printed).
int prepare_entry(Extraction& x) {
  const char* destination = x.destination_path;
  const bool is_directory = entry.file_type == kiv::kTypeDirectory;
  // Freshening never makes a folder: whatever is missing on the way means
  // there is no file to freshen.
  const PlatFolderResult walked = walk_to_folder(x, !options.sw_freshen);
  if (walked == kFolderIsLink || (walked != kFolderOpened && !options.sw_freshen)) {
    refuse_folder(x, walked);
    return 0;
  }
  if (walked != kFolderOpened) {
    x.found = kNothingThere;
  } else if (names_this_folder(x.leaf)) {
    // The destination ends in a separator or ".": it names the folder itself
    // (only a folder entry comes here).
    x.found = kFolderThere;
  } else {
    x.found = name_is_new(x.way, x.leaf) ? kNothingThere : plat_lookup(x.folder, x.leaf, entry_is_link());
  }
  // A name the folder cannot hold is refused before anything is written,
  // whatever the switches: nothing stands there, and nothing can.
  if (x.found == kCannotName) {
    if (is_directory) {
      refuse_folder(x, kFolderFailed);
    } else {
      say_destination(x, MSG_CANT_OPEN "\n");
      refuse_entry();
    }
    return 0;
  }
  if (!decide_overwrite(x)) {
    skip_entry();
    return 0;
  }

  if (is_directory) {
    if (!names_this_folder(x.leaf)) {
      PlatFolder made = kNoFolder;
      const size_t length = text_length(destination);
      const unsigned how = kFolderMake | (length <= text_length(run.target_dir) ? kFolderFollow : 0);
      // Made private from the start where it is packed so: the closing pass
      // gives it its mode and time, but nobody else may open it meanwhile.
      const unsigned mode = entry.unix_item == 1 ? (entry.item.mode & 0777) | 0700 : 0777;
      const PlatFolderResult result = plat_open_folder(x.folder, x.leaf, how, &made, mode);
      if (plat_new_folders_known && result == kFolderMade) {
        hold_made(x, made, length);
      } else {
        plat_close_folder(made);
      }
      if (result != kFolderOpened && result != kFolderMade) {
        refuse_folder(x, result);
        return 0;
      }
    }
    note_folder_made(x, x.folders_read - 1);
    return 1;
  }
  // Only a file, or a link to one or to nothing, is replaced by the entry;
  // a folder (however the path names it) is found out before the entry is
  // announced. A link entry is made here, whole, in its place.
  if (!may_place_over(x.found) ||
      (entry_is_link() ? plat_make_link(x.folder, x.leaf, entry.item.target, entry.item.seconds, entry.item.nanos,
                                        x.found != kNothingThere, x.partial_name, sizeof x.partial_name) != 1
                       : !open_output(x))) {
    x.partial_name[0] = '\0';
    say_destination(x, MSG_CANT_OPEN "\n");
    refuse_entry();
    return 0;
  }
  return 1;
}

// One entry, start to end: the destination and the decision, the line that
// announces it, the data, the placing, and then the verdict (testing: the
// line, the data and the verdict).
int extract_in_place(Extraction& x) {
  if (!begin_in_place(x)) return 0;
  return end_in_place(x, write_entry_data(x));
}

// Positions the archive on the first local header for a closing pass.
void rewind_to(int64_t first_header) {
  if (plat_seek(archive.stream, first_header, SEEK_SET) != 0) fatal_error(MSG_READ_FAILED);
}

}  // namespace

int begin_in_place(Extraction& x) {
  if (skip_if_encrypted(x)) return 0;
  // Testing names the entry and runs its data into nothing: no file, and
  // nothing to place (end_in_place then gives the verdict alone).
  if (options.command == 'T') {
    say_path("Testing %s\n");
    return 1;
  }
  if (!build_destination(x)) return 0;
  const char* destination = x.destination_path;
  // A file needs a name of its own: a path that ends in a separator or "."
  // names a folder, which is neither made nor judged for it.
  if (entry.file_type != kiv::kTypeDirectory && names_this_folder(last_name(destination))) {
    say_destination(x, MSG_CANT_OPEN "\n");
    refuse_entry();
    return 0;
  }
#if VUVODO_PARALLEL
  wait_for_same_names(x);
#endif
  x.folder = kNoFolder;
  x.way.keep = true;
  if (!prepare_entry(x)) {
    close_entry_folder(x);
    return 0;
  }

  if (!same_text(entry.path, destination)) {
    con_printf("Extracting %-12s to %s", shown(entry.path), shown(destination));
  } else {
    say_path("Extracting %s");
  }
  if (entry.host_os != kiv::kHostMsDos && entry.file_type == kiv::kTypeBinary) {
    con_printf(", Binary file from another OS!\n");
  } else {
    con_printf("\n");
  }
  con_printf(entry.method == kiv::kMethodStored ? "Unstoring     " : "Uncompressing ");
  return 1;
}

int end_in_place(Extraction& x, DecodeVerdict verdict) {
#if VUVODO_PARALLEL
  // A worker may have finished the file already (its time, mode and close).
  const Placement placement =
      x.output.finished ? place_finished(x, verdict == kDecodeOk) : place_output(x, verdict == kDecodeOk);
  x.output.finished = false;
#else
  const Placement placement = place_output(x, verdict == kDecodeOk);
#endif
  close_entry_folder(x);
  if (placement == kSkippedAtPlacing) return 0;
  report_verdict(verdict, placement == kKeptDamaged);
  if (placement == kNotPlaced) {
    say_destination(x, MSG_CANT_OPEN "\n");
    counters.error_count++;
    return 0;
  }
  // Read-only means nothing for a folder here. An entry whose damaged data
  // went wrote nothing.
  return placement != kNotReplaced;
}

void begin_extraction(Extraction& x) {
  // The map is cleared only after a run that marked a folder in it, so a
  // first run touches none of it.
  if (x.folders_pending) memset(x.folders_made, 0, sizeof x.folders_made);
  x.links_pending = false;
  x.folders_pending = false;
  x.folders_read = 0;
}

void date_unix_file(FILE* file, const EntryHeader& h, bool sound) {
  // The DOS read-only bit still takes every write bit away.
  const bool read_only = h.host_os == kiv::kHostMsDos && (h.attributes & kiv::kAttrReadOnly);
  plat_set_file_time_ns(file, h.item.seconds - !sound, h.item.nanos, h.item.mode & (read_only ? 0555 : 0777));
}

namespace {

// The date-time and the final permissions of the output file, through the
// open file (nothing written after could move the time, and nothing is ever
// set by name, through whatever the name leads to): the Unix item's mode and
// time where the entry has one, else the DOS date-time and attributes. Data
// that failed its check is dated a second before its entry, so that the
// sound entry is newer than it for any later -u or -f. A stream that was not
// opened as an extraction's temporary file has no place to go. (Kept out of
// place_output's line, so that its one close serves every case.)
[[gnu::noinline]] void date_output(const Extraction& x, FILE* file, bool sound) {
  if (entry.unix_item == 1) {
    date_unix_file(file, entry, sound);
  } else {
    plat_set_file_time(file, entry.timestamp, sound ? 0 : -1);
    if (x.partial_name[0] != '\0') {
      plat_set_file_mode(file, x.folder, x.leaf,
                         entry.host_os == kiv::kHostMsDos ? entry.attributes & kiv::kAttrSettableMask : 0);
    }
  }
}

}  // namespace

Placement place_output(Extraction& x, bool sound) {
  FILE* file = x.output.file;
  if (file == nullptr) return kPlaced;
  // Every write reports its own failure (the sink ends the run on a short
  // one), so what is left to fail is the flush of what a stream holds; the
  // data is then all written. (Where the flush failed, the run ends below
  // and the clean-up deletes the file.)
  const int flushed = fflush(file);
  date_output(x, file, sound);
  // Closed either way; the clean-up must not close it a second time.
  x.output.file = nullptr;
  if ((fclose(file) | flushed) != 0) fatal_error(MSG_WRITE_FAILED);
  if (x.partial_name[0] == '\0') return kPlaced;
  return place_finished(x, sound);
}

Placement place_finished(Extraction& x, bool sound) {
  // The data is complete: put it in place before anything else is printed,
  // so that a break from here on leaves a finished file. A name found free
  // is taken only while it still is; whatever appeared there meanwhile is
  // decided on as if it had been there from the start. Data that failed
  // its check replaces nothing: it is placed only where the name is free,
  // and goes where something stands.
  Placement placement = sound ? kPlaced : kKeptDamaged;
  int placed = plat_place(x.folder, x.partial_name, x.leaf, sound && x.found != kNothingThere);
  if (placed == 0 && sound) {
    x.found = plat_lookup(x.folder, x.leaf);
    if (x.found == kNothingThere) x.found = kKeep;  // gone again: still not ours
    if (!decide_overwrite(x)) {
      plat_remove_at(x.folder, x.partial_name);
      x.partial_name[0] = '\0';
      say_path("Skipped %s\n");
      return kSkippedAtPlacing;
    }
    placed = may_place_over(x.found) ? plat_place(x.folder, x.partial_name, x.leaf, true) : -1;
  }
  if (placed != 1) {
    plat_remove_at(x.folder, x.partial_name);
    placement = placed == 0 ? kNotReplaced : kNotPlaced;
  }
  x.partial_name[0] = '\0';
  return placement;
}

void abandon_output(Extraction& x) {
  if (x.output.file != nullptr) {
    FILE* f = x.output.file;
    x.output.file = nullptr;
    fclose(f);
  }
  if (x.partial_name[0] != '\0') {
    plat_remove_at(x.folder, x.partial_name);
    x.partial_name[0] = '\0';
  }
}

int extract_entry(Extraction& x) {
  if (options.command == 'T') return extract_in_place(x);
  // A folder takes the next number among the folders met, for the dating.
  x.folders_read += entry.file_type == kiv::kTypeDirectory;
  // Links are made after everything else (make_links); without folders
  // there are none.
  if (entry_is_link()) {
    if (!options.with_paths) {
      skip_entry();
    } else {
      x.links_pending = true;
      skip_entry_data();
    }
    return 0;
  }
  return extract_in_place(x);
}

void make_links(Extraction& x, int64_t first_header) {
  drop_held_folders(x);
  if (!x.links_pending) return;
  rewind_to(first_header);
  while (read_header(0) != 0) {
    plat_poll_keyboard();
    if (entry.file_type != kiv::kTypeDirectory && entry_is_link() && select_entry() != 0) {
      if (extract_in_place(x)) counters.files_done++;
      // A link changes the folders: the next one walks afresh.
      drop_held_folders(x);
      continue;  // its data has been read or passed over
    }
    skip_entry_data();
  }
}

void date_folders(Extraction& x, int64_t first_header) {
  if (!x.folders_pending) return;
  rewind_to(first_header);
  uint32_t ordinal = 0;
  while (read_header(0) != 0) {
    plat_poll_keyboard();
    // The folders extracted are counted among the selected folder entries,
    // as extract_entry counted them, and get their modes and times through
    // the same walk that made them, never through a link.
    if (entry.file_type == kiv::kTypeDirectory && select_entry() != 0 && folder_made(x, ordinal++) &&
        build_destination(x) && walk_to_folder(x, false) == kFolderOpened) {
      plat_finish_folder(x.folder, names_this_folder(x.leaf) ? "." : x.leaf, entry.item.seconds, entry.item.nanos,
                         entry.item.mode);
      close_entry_folder(x);
    }
    skip_entry_data();
  }
}
