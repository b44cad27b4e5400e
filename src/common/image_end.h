// Where an executable image ends, as its own headers record it. A
// self-extracting file is an image with an archive behind it: the module
// starts its search for the archive there, and kivpack cuts a module given
// to it there, so that an archive appended to it earlier cannot hide the
// new one. Both read the same headers through this one reader, so they
// always agree on where the image ends.
//
// The reader never sees a file: it asks for bytes at offsets through a
// callback, so the module can read with pread and leave its stream alone,
// and kivpack can read a module it holds in memory. Readers of other image
// formats belong beside this one, with the same shape.
//
// Whoever may meet either format (unkiv, kivpack) asks image_end, the one
// place that tells the formats apart. A module only ever reads its own
// image, so each host layer calls its own format's reader alone, and no
// module carries the other reader.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies the n bytes at offset of the image into buf. False when they are
// not all there.
using ImageReadAt = bool (*)(const void* source, uint64_t offset, void* buf, size_t n);

// For ELF (32 or 64 bits, little-endian): the furthest end of the file
// header, the program headers and their file ranges, the section header
// table and the contents of every section that occupies the file (neither
// SHT_NULL nor SHT_NOBITS). A section count of 0 with a section table
// means that section 0 holds the count. Each table is read in one read;
// one of more than 64 KiB, more than any real executable has, is refused
// unread. -1 when the bytes are no such ELF file or a header cannot be read.
int64_t elf_image_end(ImageReadAt read_at, const void* source);

// For PE (a Windows executable: an MZ stub whose e_lfanew leads to "PE\0\0"):
// the furthest end of the headers and section table, every section's raw
// data, and the COFF symbol table with its string table. What follows is
// the overlay, where the archive goes. -1 when the bytes are no PE file or a
// header cannot be read.
//
// archive_limit, when given, gets the first byte that the archive may not
// reach: INT64_MAX for an image that is not signed; the start of the
// certificate table for a signed one whose table lies behind the image and
// ends with the file (the signature covers everything before it and nothing
// of it); the image end itself for a signed one whose table lies elsewhere,
// so that no archive is found in it.
int64_t pe_image_end(ImageReadAt read_at, const void* source, int64_t* archive_limit = nullptr);

// Either of the two: the image end of an ELF or a PE file, -1 for anything
// else; an ELF file's archive_limit is INT64_MAX. pe, when given, tells
// whether it was a PE file.
int64_t image_end(ImageReadAt read_at, const void* source, int64_t* archive_limit = nullptr, bool* pe = nullptr);
