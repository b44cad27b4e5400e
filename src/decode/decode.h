// Decompression: bit input with ungarbling, the Huffman code tables, the
// window decoder, the stored copy and the output sink.
//
// The decoder's records (bit input, tables, window) are declared here by the
// decoder's own files; this is the surface the other subsystems use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/kiv.h"

// The file being extracted; nullptr while testing, for directories and
// between entries. Written only through sink_write.
extern FILE* output_stream;

// Index into the password of the character that ungarbles the next byte.
extern uint32_t password_cursor;
uint8_t ungarble(uint8_t b);

// Runs the current entry's data (archive.stream standing on its first byte)
// into the sink and prints the size, the progress and the verdict. Leaves
// archive.stream at the entry's data start plus its compressed_size.
void process_entry_data();

// The one way out for the entry's bytes: feeds running_crc, then writes
// output_stream (text entries with CR before LF, bit 7 cleared for text from
// another system). A failed write ends the run.
void sink_write(const uint8_t* bytes, size_t count);
