// Listing: the column header, one line (l) or block (v) per entry, and the
// totals. The only state is the two running totals.
#pragma once

#include <cstdint>

struct ListTotals {
  uint32_t total_original_size;
  uint32_t total_compressed_size;
};

extern ListTotals list_totals;

// Display names of host_os 0 to 4, then an empty entry for every other value.
const char* host_os_name(unsigned host_os);

void print_list_header();
void list_entry();
void print_list_totals();
void format_attributes(char* buffer, uint16_t attributes);
