// Entry selection: which entries the file specifications of the command
// line apply to.
//
// The specifications are kept once each, in command-line order, as copies
// made at start-up (the module's only allocations). For an entry, each
// specification in turn loses its drive, one "." or ".." level and a root
// backslash; what remains splits at its last backslash or colon into a
// directory part and a name pattern. A specification without a directory
// part matches the entry's base name anywhere in the archive (unless the p
// switch binds it to entries stored without a directory); one with a
// directory part must name the stored directory, compared without regard
// to the case of ASCII letters: the specification arrives upper-cased,
// while builders keep the case of the names they store. Name patterns use the DOS wildcard rules: '*' runs to the next
// dot of the name, '?' matches one character or nothing at a dot or the
// end, letters compare without regard to case.
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "common/text.h"
#include "console/console.h"
#include "extract/extract.h"
#include "platform/platform.h"

SelectionList selection_list;

namespace {

// The working copy of one specification while an entry is matched.
char spec_buffer[kiv::kMaxPath + 1];

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The first count characters of a and b are equal but for ASCII case.
bool same_folder(const char* a, const char* b, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool selects(const char* spec) {
  spec = plat_spec_for_names(spec);
  const char* proper = spec + strip_spec_prefix(spec);
  size_t length = text_length(proper);
  // No stored path is longer than the buffer; a specification that does not
  // fit is not matched at all rather than matched on a cut copy.
  if (length > kiv::kMaxPath) return false;
  memcpy(spec_buffer, proper, length + 1);
  upcase_in_place(spec_buffer);

  size_t dir_length = path_part_length(spec_buffer);
  const char* pattern = spec_buffer + dir_length;
  if (!options.sw_match_path && dir_length == 0) return wildcard_match(entry.base_name, pattern);
  return dir_length == entry.base_offset && same_folder(entry.path, spec_buffer, dir_length) &&
         wildcard_match(entry.base_name, pattern);
}

}  // namespace

void add_spec(const char* text) {
  // The command line holds at most as many specifications as the list; this
  // only keeps a caller that did not check from writing past it.
  size_t size = text_length(text) + 1;
  for (int i = 0; i < selection_list.count; i++) {
    if (same_text(selection_list.typed[i], text)) return;
  }
  if (selection_list.count >= static_cast<int>(kiv::kMaxSpecs)) fatal_error("Too many arguments");
  char* copy = static_cast<char*>(malloc(size));
  if (copy == nullptr) fatal_error("Out of memory");
  // '/' separates names in a specification as '\\' does, on every host.
  for (size_t i = 0; i < size; i++) copy[i] = text[i] == '/' ? '\\' : upper(text[i]);
  selection_list.typed[selection_list.count] = text;
  selection_list.specs[selection_list.count++] = copy;
}

int select_entry() {
  // Every specification is tried, not only up to the first that selects the
  // entry, so that the run can tell which selected nothing at all.
  int first = 0;
  for (int k = selection_list.count; k-- > 0;) {
    if (selects(selection_list.specs[k])) {
      selection_list.selected |= uint64_t{1} << k;
      first = k + 1;
    }
  }
  return first;
}

void report_unselecting_specs() {
  for (int k = 0; k < selection_list.count; k++) {
    if ((selection_list.selected >> k & 1) != 0) continue;
    counters.error_count++;
    // A name is shown with at most kMaxPath + 1 characters; a longer
    // specification selects nothing anyway.
    const char* typed = selection_list.typed[k];
    char name[kiv::kMaxPath + 2];
    size_t n = 0;
    for (const char* shown_form = plat_arg_for_messages(typed); shown_form[n] != '\0' && n <= kiv::kMaxPath; n++) {
      name[n] = shown_form[n];
    }
    name[n] = '\0';
    // A folder named where the destination was meant is the usual slip.
    con_printf("No entry selected by %s%s\n", shown(name),
               plat_is_folder(typed) ? " (a destination ends in " PLAT_SEPARATOR ")" : "");
  }
}

bool same_text(const char* a, const char* b) {
  while (*a == *b && *a != '\0') a++, b++;
  return *a == *b;
}

size_t strip_spec_prefix(const char* text) {
  size_t i = 0;
  if (text[0] != '\0' && text[1] == ':') i = 2;  // a drive
  if (text[i] == '.') {                          // one ".\" or "..\" level
    if (text[i + 1] == '.' && text[i + 2] == '\\') i++;
    if (text[i + 1] == '\\') i++;
  }
  if (text[i] == '\\') i++;  // the root
  return i;
}

size_t path_part_length(const char* text) {
  size_t length = 0;
  for (size_t i = 0; text[i] != '\0'; i++) {
    if (text[i] == '\\' || text[i] == ':') length = i + 1;
  }
  return length;
}

bool wildcard_match(const char* name, const char* pattern) {
  if (same_text(pattern, "*.*")) return true;
  const char* n = name;
  const char* p = pattern;
  while (*p != '\0') {
    if (*p == '*') {
      while (*n != '\0' && *n != '.') n++;
      while (*p != '\0' && *p != '.') p++;
    } else if (*p == '.' && *n == '\0') {
      p++;
    } else if (*p == '?') {
      if (*n != '\0' && *n != '.') n++;
      p++;
    } else {
      if (*n == '\0' || upper(*p) != upper(*n)) return false;
      p++;
      n++;
    }
  }
  return *n == '\0';
}
