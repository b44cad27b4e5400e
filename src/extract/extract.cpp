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
//   temporary file renamed over the destination. partial_output_name names
//   the temporary file, so the exit clean-up after a fatal error, a break or
//   a Quit deletes only that, and an existing file stays as it was. A file
//   whose data fails its CRC is still put in place, as it always was.
//
// - A failure is never reported as success. Before the verdict is printed
//   the output is flushed, closed and put in place with its date-time and
//   attributes (finish_output_file, which the decoder calls after the last
//   byte), and a failed flush or close is the same fatal "Can't write file!
//   Disk full?" as a short write. A directory entry whose directory could
//   not be made counts as an error.
//
// After a tested or extracted entry the archive stream is put at the entry's
// data start plus its compressed size, wherever decoding stopped, so the
// next header is always read from where it really begins.
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "console/console.h"
#include "console/messages.h"
#include "decode/decode.h"
#include "extract/extract.h"
#include "platform/platform.h"

char partial_output_name[kiv::kMaxPath + 1];
ExtractState extraction;

namespace {

// Text entries reach the file byte by byte, so they go through a buffer;
// binary entries arrive in whole windows and are written unbuffered, each
// block straight to the file.
constexpr size_t kTextBufferSize = 8192;
char text_buffer[kTextBufferSize];

bool is_separator(char c) { return c == '\\' || c == '/'; }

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

// A refusal of the entry's path: the reason has been printed.
void refuse_entry() {
  skip_entry();
  counters.error_count++;
}

// Builds extraction.destination_path; 0 when the entry is refused.
int build_destination() {
  const char* part = drop_root(options.with_paths ? entry.path : entry.base_name);
  // A link must lead, from its own folder, to somewhere inside the
  // destination, and by a relative way.
  const int depth = lexical_depth(part, 0);
  if (depth < 0 || (entry_is_link() && (is_separator(entry.link_target[0]) ||
                                        lexical_depth(entry.link_target, depth - 1) < 0))) {
    con_printf("%-12s is outside the destination, ", shown(entry.path));
    refuse_entry();
    return 0;
  }
  size_t dir_length = strlen(run.target_dir);
  size_t part_length = strlen(part);
  if (dir_length + part_length > kiv::kMaxPath) {
    con_printf("%-12s makes too long a path, ", shown(entry.path));
    refuse_entry();
    return 0;
  }
  memcpy(extraction.destination_path, run.target_dir, dir_length);
  memcpy(extraction.destination_path + dir_length, part, part_length + 1);
  return 1;
}

// Opens the temporary file for the destination as output_stream and names
// it in partial_output_name. False when the destination names no file that
// may be written, or no temporary file can be made beside it.
bool open_output(const char* destination) {
  size_t length = strlen(destination);
  if (length == 0 || is_separator(destination[length - 1])) return false;
  if (!extraction.destination_absent && !plat_may_replace(destination)) return false;
  char name[kiv::kMaxPath + 1];
  FILE* file = plat_create_temp(destination, name, sizeof name);
  if (file == nullptr) return false;
  memcpy(partial_output_name, name, strlen(name) + 1);
  if (entry.file_type & 1) {
    setvbuf(file, text_buffer, _IOFBF, sizeof text_buffer);
  } else {
    setvbuf(file, nullptr, _IONBF, 0);
  }
  output_stream = file;
  return true;
}

// The end of the longest prefix that the walk of make_parent_dirs would look
// at: the last separator of a file's path, or the whole path of a directory
// (without a separator it ends in). 0 when there is none, or when the walk
// would first look at an empty prefix.
size_t deepest_parent(const char* destination, size_t position, int file_type) {
  size_t end = strlen(destination);
  if (end <= position || (position == 0 && is_separator(destination[0]))) return 0;
  if (file_type != kiv::kTypeDirectory) {
    while (end > position && !is_separator(destination[end - 1])) end--;
    if (end == position) return 0;
    end--;
  } else if (is_separator(destination[end - 1])) {
    end--;
  }
  return end;
}

}  // namespace

void finish_output_file() {
  FILE* file = output_stream;
  if (file == nullptr) return;
  bool failed = fflush(file) != 0 || ferror(file) != 0;
  // The data is all written: the mode and the date-time go on through the
  // open file (nothing written after it could move the time again), which
  // spares a second look-up of the path. The Unix item's mode and time,
  // where the entry has one, else the DOS date-time.
  if (!failed) {
    if (entry.unix_item == 1) {
      plat_set_file_time_ns(file, entry.unix_seconds, entry.unix_nanos, entry.unix_mode);
    } else {
      plat_set_file_time(file, entry.timestamp);
    }
  }
  // Closed either way; the clean-up must not close it a second time.
  output_stream = nullptr;
  if (fclose(file) != 0) failed = true;
  if (failed) fatal_error(MSG_WRITE_FAILED);
  // A stream that was not opened as an extraction's temporary file has no
  // place to go.
  if (partial_output_name[0] == '\0') return;

  // The data is complete: put it in place with its attributes before
  // anything else is printed, so that a break from here on leaves a
  // finished file.
  const char* destination = extraction.destination_path;
  if (!plat_rename(partial_output_name, destination)) {
    plat_remove(partial_output_name);
    partial_output_name[0] = '\0';
    extraction.not_placed = 1;
    return;
  }
  partial_output_name[0] = '\0';
  if (entry.host_os == kiv::kHostMsDos) set_output_attributes(destination, entry.attributes);
}

int skip_if_encrypted() {
  if (!entry.garbled || options.sw_garble) return 0;
  con_printf("File is encrypted, ");
  skip_entry();
  return 1;
}

void skip_entry() {
  con_printf("Skipped %s\n", shown(entry.path));
  skip_entry_data();
}

int decide_overwrite(const char* destination) {
  const int found = plat_probe(destination);
  extraction.destination_absent = found == 0;
  if (found <= 0) {
    if (options.sw_freshen) {
      con_printf("%-12s does not exist, ", shown(destination));
      return 0;
    }
    if (make_parent_dirs(destination, entry.file_type) != 0) extraction.dirs_failed = 1;
    return 1;
  }
  if (options.sw_new_only) {
    con_printf("%-12s exists, ", shown(destination));
    return 0;
  }
  const uint32_t entry_time = entry.timestamp;
  const uint32_t file_time = read_file_time(destination);
  const bool newer = entry_time > file_time;
  if (!options.sw_no_time_check && (options.sw_freshen || options.sw_update) && !newer) {
    con_printf("%-12s is same or newer, ", shown(destination));
    return 0;
  }
  if (options.sw_yes) return 1;
  if (newer) {
    con_printf("%-12s exists, ", shown(destination));
  } else {
    con_printf("%-12s is same or newer, ", shown(destination));
  }
  con_printf("Overwrite? ");
  return ask_yes_no() == 1 ? 1 : 0;  // Quit ends the run inside
}

int make_parent_dirs(const char* destination, int file_type) {
  char prefix[kiv::kMaxPath + 1];
  size_t position = strip_spec_prefix(destination);
  // A path resolves only through directories, so when the deepest prefix is
  // a directory every shorter one is too and the walk would find nothing to
  // do: one look-up instead of one per level for every file.
  size_t deepest = deepest_parent(destination, position, file_type);
  if (deepest != 0 && deepest <= kiv::kMaxPath) {
    memcpy(prefix, destination, deepest);
    prefix[deepest] = '\0';
    if (plat_is_directory(prefix)) return 0;
  }
  for (;;) {
    if (destination[position] == '\0') return 0;
    size_t separator = position;
    while (destination[separator] != '\0' && !is_separator(destination[separator])) separator++;
    const bool last = destination[separator] == '\0';
    // A file's own name is not a directory; a directory entry's is.
    if (last && file_type != kiv::kTypeDirectory) return 0;
    if (separator > kiv::kMaxPath) {
      con_printf(MSG_CANT_MAKE_DIR, shown(destination));
      return 1;
    }
    memcpy(prefix, destination, separator);
    prefix[separator] = '\0';
    unsigned attributes = 0;
    if (plat_find_first(prefix, kiv::kFindMask, &attributes)) {
      if ((attributes & kiv::kAttrDirectory) == 0) {
        con_printf(MSG_CANT_MAKE_DIR, shown(destination));
        return 1;
      }
    } else if (!plat_make_dir(prefix)) {
      con_printf(MSG_CANT_MAKE_DIR, shown(destination));
      return 1;
    }
    if (last) return 0;
    position = separator + 1;
  }
}

uint32_t read_file_time(const char* path) { return plat_read_file_time(path); }

int set_output_attributes(const char* path, unsigned attributes) {
  return plat_set_attributes(path, attributes & kiv::kAttrSettableMask) ? 1 : 0;
}

int test_entry() {
  if (skip_if_encrypted()) return 0;
  output_stream = nullptr;
  con_printf("Testing %s\n", shown(entry.path));
  process_entry_data();
  return 1;
}

int extract_entry() {
  // Links are made after everything else (finish_extraction); without
  // folders there are none.
  if (entry_is_link() && !extraction.closing) {
    if (!options.with_paths) {
      skip_entry();
    } else {
      extraction.links_pending = 1;
      skip_entry_data();
    }
    return 0;
  }
  if (skip_if_encrypted()) return 0;
  if (!build_destination()) return 0;
  const char* destination = extraction.destination_path;
  extraction.dirs_failed = 0;
  extraction.not_placed = 0;
  if (!decide_overwrite(destination)) {
    skip_entry();
    return 0;
  }

  const bool is_directory = entry.file_type == kiv::kTypeDirectory;
  if (is_directory) {
    // Announced and counted as done, but a directory that is not there is
    // an error all the same.
    if (!plat_is_directory(destination)) {
      if (!extraction.dirs_failed) con_printf(MSG_CANT_MAKE_DIR, shown(destination));
      counters.error_count++;
    }
  } else if (entry_is_link() ? !plat_make_link(entry.link_target, destination, entry.unix_seconds, entry.unix_nanos,
                                               partial_output_name, sizeof partial_output_name)
                              : !open_output(destination)) {
    partial_output_name[0] = '\0';
    con_printf(MSG_CANT_OPEN "\n", shown(destination));
    skip_entry();
    counters.error_count++;
    return 0;
  }

  if (strcmp(entry.path, destination) != 0) {
    con_printf("Extracting %-12s to %s", shown(entry.path), shown(destination));
  } else {
    con_printf("Extracting %s", shown(entry.path));
  }
  if (entry.host_os != kiv::kHostMsDos && entry.file_type == kiv::kTypeBinary) {
    con_printf(", Binary file from another OS!\n");
  } else {
    con_printf("\n");
  }
  con_printf(entry.method == kiv::kMethodStored ? "Unstoring     " : "Uncompressing ");

  process_entry_data();

  if (extraction.not_placed) {
    con_printf(MSG_CANT_OPEN "\n", shown(destination));
    counters.error_count++;
    return 0;
  }
  // A folder with a Unix item is dated once everything in it has been
  // written (finish_extraction); without one it keeps the time of its
  // making, as ever. Read-only means nothing for a folder here. When a file
  // stands where the folder should be, that file is not the entry's and
  // keeps its own time.
  const uint32_t n = extraction.folder_ordinal - 1;
  if (is_directory && entry.unix_item == 1 && plat_is_directory(destination) &&
      n < 8 * sizeof extraction.folders_made) {
    extraction.folders_made[n / 8] |= static_cast<unsigned char>(1u << (n % 8));
    extraction.folders_pending = 1;
  }
  return 1;
}

void finish_extraction(long first_header) {
  extraction.closing = 1;
  for (int sweep = 0; sweep < 2; sweep++) {
    if (!(sweep == 0 ? extraction.links_pending : extraction.folders_pending)) continue;
    if (fseek(archive.stream, first_header, SEEK_SET) != 0) fatal_error(MSG_READ_FAILED);
    uint32_t n = 0;
    while (read_header(0) != 0) {
      plat_poll_keyboard();
      if (entry.file_type == kiv::kTypeDirectory) {
        if (sweep == 1 && n < 8 * sizeof extraction.folders_made && (extraction.folders_made[n / 8] >> (n % 8) & 1) &&
            build_destination()) {
          plat_set_path_time(extraction.destination_path, entry.unix_seconds, entry.unix_nanos);
        }
        n++;
      } else if (sweep == 0 && entry_is_link() && select_entry() != 0) {
        if (extract_entry()) counters.files_done++;
        continue;  // its data has been read or passed over
      }
      skip_entry_data();
    }
  }
}
