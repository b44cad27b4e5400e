// Listing: the column header, one line (l) or block (v) per entry, and the
// totals. The only state is the two running totals.
#pragma once

#include <cstdint>

// The sums of the size columns. Printed as the 32-bit sums they always
// were (modulo 2^32, as signed numbers) unless an entry with 64-bit sizes
// was listed (wide); then in full.
struct ListTotals {
  int64_t total_original_size;
  int64_t total_compressed_size;
  uint8_t wide;
};

extern ListTotals list_totals;

// Display names of host_os 0 to 4, then an empty entry for every other value.
const char* host_os_name(unsigned host_os);

void print_list_header();
void list_entry();
void print_list_totals();
void format_attributes(char* buffer, uint16_t attributes);
