// The l and v listings: the column header before the first listed entry,
// one line (l) or one block (v) per entry, and the totals.
//
// Every field is printed whatever its value; the only state is the two
// running totals, which wrap modulo 2^32 and print as signed numbers, as
// the sizes of one entry do, unless an entry with 64-bit sizes (an item's)
// was listed: then sizes and totals are shown in full, and a size of more
// than ten digits widens its column on that line alone. The figures always
// begin in column 14: a short name is padded to 12 characters, a longer
// one gets a line of its own.
#include "list/list.h"

#include <cstring>

#include "archive/archive.h"
#include "common/text.h"
#include "console/console.h"

ListTotals list_totals;

namespace {

// Names for host_os 0 to 4; every other value shows the empty name. Rows of
// characters, not pointers, so the table needs no relocation at start-up.
const char host_os_names[][7] = {"MS-DOS", "PRIMOS", "UNIX", "AMIGA", "MAC-OS", ""};
constexpr unsigned kNamedHosts = 5;

}  // namespace

const char* host_os_name(unsigned host_os) { return host_os_names[host_os < kNamedHosts ? host_os : kNamedHosts]; }

void format_attributes(char* buffer, uint16_t attributes) {
  buffer[0] = (attributes & kiv::kAttrArchive) ? 'A' : '-';
  buffer[1] = (attributes & kiv::kAttrSystem) ? 'S' : '-';
  buffer[2] = (attributes & kiv::kAttrHidden) ? 'H' : '-';
  buffer[3] = (attributes & kiv::kAttrReadOnly) ? 'R' : 'W';
  buffer[4] = '\0';
}

void print_list_header() {
  if (options.verbose) {
    con_printf("Pathname/Comment\n");
    con_printf("Rev Host OS  ");
  } else {
    con_printf("Filename     ");
  }
  con_printf("  Original Compressed Ratio DateTime modified CRC-32   Attr TPMG\n");
  con_printf("------------ ---------- ---------- ----- ----------------- -------- ---- ----\n");
}

void list_entry() {
  if (counters.files_done == 0) print_list_header();

  const int64_t original = entry_count(entry, entry.original_size);
  const int64_t compressed = entry_count(entry, entry.compressed_size);
  const uint16_t ratio = ratio_of_sizes(compressed, original);
  // Wrapping as unsigned numbers: the 32-bit sums are taken modulo 2^32.
  list_totals.total_original_size =
      static_cast<int64_t>(static_cast<uint64_t>(list_totals.total_original_size) + static_cast<uint64_t>(original));
  list_totals.total_compressed_size = static_cast<int64_t>(static_cast<uint64_t>(list_totals.total_compressed_size) +
                                                           static_cast<uint64_t>(compressed));
  list_totals.wide |= entry.wide_sizes;

  char type_letter = 'D';
  if (entry.file_type == kiv::kTypeBinary) type_letter = 'B';
  if (entry.file_type == kiv::kTypeText) type_letter = 'T';

  char date[20];
  format_timestamp(date, entry.timestamp);

  char attributes[5] = "";
  if (entry.host_os == kiv::kHostMsDos) format_attributes(attributes, entry.attributes);

  if (options.verbose) {
    con_printf("%-12s\n", shown(entry.path));
    if (entry_is_link()) con_printf("-> %s\n", shown(entry.item.target));
    if (entry.comment[0] != '\0') {
      if (options.sw_ansi) {
        con_printf("%s", entry.comment);
      } else {
        print_comment(entry.comment);
      }
    }
    con_printf("%2d  %-8s ", static_cast<int>(entry.archiver_version), host_os_name(entry.host_os));
  } else {
    // Laid out by the name as shown, which is what takes up the columns.
    const char* name = shown(entry.base_name);
    con_printf(text_length(name) <= 12 ? "%-12s " : "%-12s\n             ", name);
  }

  // Sizes wider than ten digits widen their columns on their own line.
  char sizes[2][21];
  con_printf("%10" SIZE_FORMAT " %10" SIZE_FORMAT " %u.%03u %s %08lX %4s %c%c%u%c\n", size_arg(sizes[0], original),
             size_arg(sizes[1], compressed), ratio / 1000u, ratio % 1000u, date + 2,
             static_cast<unsigned long>(entry.file_crc), attributes, type_letter, entry.base_offset > 0 ? '+' : ' ',
             static_cast<unsigned>(entry.method), entry.garbled ? 'G' : ' ');
}

void print_list_totals() {
  int64_t original = list_totals.total_original_size, compressed = list_totals.total_compressed_size;
  if (!list_totals.wide) {
    original = static_cast<int32_t>(static_cast<uint32_t>(original));
    compressed = static_cast<int32_t>(static_cast<uint32_t>(compressed));
  }
  const uint16_t ratio = ratio_of_sizes(compressed, original);
  char sizes[2][21];
  con_printf("------------ ---------- ---------- -----\n");
  con_printf(" %5u files %10" SIZE_FORMAT " %10" SIZE_FORMAT " %u.%03u\n", static_cast<unsigned>(counters.files_done),
             size_arg(sizes[0], original), size_arg(sizes[1], compressed), ratio / 1000u, ratio % 1000u);
}
