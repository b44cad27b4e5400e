// The ELF image-end reader that the module (to find its archive) and
// kivpack (to cut a module given to it) share: hand-made images in memory,
// so each header field that places bytes in the file can be shown to count,
// or not to count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/image_end.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool read_bytes(const void* source, uint64_t offset, void* buf, size_t n) {
  const Bytes& b = *static_cast<const Bytes*>(source);
  if (offset > b.size() || n > b.size() - offset) return false;
  memcpy(buf, b.data() + offset, n);
  return true;
}

int64_t end_of(const Bytes& b) { return elf_image_end(read_bytes, &b); }

void put(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 64-bit image of size bytes: the file header, one program header at 0x40
// covering [0x40, 0x200), and, when sections > 0, a section table at 0x400
// whose entries are all SHT_NULL with offset and size 0.
Bytes elf64(size_t size, unsigned sections) {
  Bytes b(size, 0);
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 2, b[5] = 1;
  put(b, 0x20, 0x40, 8);          // e_phoff
  put(b, 0x34, 64, 2);            // e_ehsize
  put(b, 0x36, 56, 2);            // e_phentsize
  put(b, 0x38, 1, 2);             // e_phnum
  put(b, 0x40 + 0x08, 0x40, 8);   // p_offset
  put(b, 0x40 + 0x20, 0x1C0, 8);  // p_filesz
  if (sections > 0) {
    put(b, 0x28, 0x400, 8);  // e_shoff
    put(b, 0x3A, 64, 2);     // e_shentsize
    put(b, 0x3C, sections, 2);
  }
  return b;
}

size_t section(unsigned i) { return 0x400 + 64 * i; }

}  // namespace

// A stripped-down image may carry no section table at all: the program
// headers alone say where it ends.
TEST(ElfImageEnd, WithoutSectionsEndsWithItsProgramHeaders) { EXPECT_EQ(end_of(elf64(0x300, 0)), 0x200); }

// SHT_NULL entries (section 0 always, and unused slots) describe no bytes,
// whatever their offset and size fields hold; SHT_NOBITS takes no room in
// the file either. A real section does count.
TEST(ElfImageEnd, NullAndNobitsSectionsHoldNoBytes) {
  Bytes b = elf64(0x1000, 4);
  const int64_t table_end = 0x400 + 4 * 64;
  EXPECT_EQ(end_of(b), table_end);

  put(b, section(1) + 0x18, 0x100000, 8);  // a NULL entry with a far offset
  put(b, section(1) + 0x20, 0x100000, 8);
  put(b, section(2) + 4, 8, 4);  // NOBITS, far out
  put(b, section(2) + 0x18, 0x200000, 8);
  put(b, section(2) + 0x20, 0x1000, 8);
  EXPECT_EQ(end_of(b), table_end);

  put(b, section(3) + 4, 1, 4);  // PROGBITS at [0x800, 0x900)
  put(b, section(3) + 0x18, 0x800, 8);
  put(b, section(3) + 0x20, 0x100, 8);
  EXPECT_EQ(end_of(b), 0x900);
}

// More sections than the 16-bit count holds: the count is 0 and section 0's
// size field carries the number.
TEST(ElfImageEnd, ACountOfZeroIsReadFromSectionZero) {
  Bytes b = elf64(0x1000, 3);
  put(b, 0x3C, 0, 2);
  put(b, section(0) + 0x20, 3, 8);
  put(b, section(2) + 4, 1, 4);
  put(b, section(2) + 0x18, 0xC00, 8);
  put(b, section(2) + 0x20, 0x10, 8);
  EXPECT_EQ(end_of(b), 0xC10);
}

TEST(ElfImageEnd, RefusesWhatItCannotRead) {
  Bytes b = elf64(0x300, 0);
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    int width;
  } cases[] = {
      {"no ELF magic", 1, 'X', 1},
      {"big-endian", 5, 2, 1},
      {"neither 32 nor 64 bits", 4, 3, 1},
      {"program headers beyond the file", 0x20, 0x10000, 8},
      {"program headers too small", 0x36, 8, 2},
      {"a range that wraps round", 0x40 + 0x08, UINT64_MAX - 4, 8},
  };
  for (const Case& c : cases) {
    Bytes bad = b;
    put(bad, c.at, c.value, c.width);
    EXPECT_EQ(end_of(bad), -1) << c.what;
  }
  Bytes cut(b.begin(), b.begin() + 40);
  EXPECT_EQ(end_of(cut), -1) << "cut inside the file header";
}

namespace {

// A source of size bytes that are all zero but for the image at its start,
// as a sparse file is, counting the reads made of it.
struct Sparse {
  Bytes head;
  uint64_t size;
  int reads;
};

bool read_sparse(const void* source, uint64_t offset, void* buf, size_t n) {
  Sparse& s = *static_cast<Sparse*>(const_cast<void*>(source));
  s.reads++;
  if (offset > s.size || n > s.size - offset) return false;
  memset(buf, 0, n);
  if (offset < s.head.size()) memcpy(buf, s.head.data() + offset, std::min<uint64_t>(n, s.head.size() - offset));
  return true;
}

}  // namespace

// Each table is read in one read, and one larger than any real executable
// has is refused before it is read, however large the file: a sparse file
// of 2 GiB can hold sixteen million empty section headers, which a read per
// header took many seconds to go through.
TEST(ElfImageEnd, ReadsEachTableInOneReadAndRefusesOutsizedOnes) {
  struct Case {
    const char* what;
    unsigned count;     // in the header; 0: section 0 holds `extended`
    uint64_t extended;  // the count that section 0 holds
    uint64_t shentsize;
    int64_t end;  // -1: refused
  } cases[] = {
      {"a real executable's 74 sections", 74, 0, 64, 0x400 + 74 * 64},
      {"1,024 sections of 64 bytes", 1024, 0, 64, 0x400 + 1024 * 64},
      {"1,025 sections", 1025, 0, 64, -1},
      {"64 KiB in larger headers", 512, 0, 128, 0x400 + 512 * 128},
      {"more than 64 KiB in larger headers", 513, 0, 128, -1},
      {"sixteen million, counted in section 0", 0, 0xFFFFFF, 64, -1},
      {"a count that overflows the table size", 0, UINT64_MAX / 32, 64, -1},
  };
  for (const Case& c : cases) {
    Sparse s{elf64(0x400 + 64, c.count), uint64_t{1} << 31, 0};
    put(s.head, 0x3A, c.shentsize, 2);
    if (c.count == 0) {
      put(s.head, 0x28, 0x400, 8);  // e_shoff, which elf64() sets only for a count
      put(s.head, section(0) + 0x20, c.extended, 8);
    }
    EXPECT_EQ(elf_image_end(read_sparse, &s), c.end) << c.what;
    // The file header (twice: its first 52 bytes say which layout), the
    // program headers, section 0 when it holds the count, the section table.
    EXPECT_LE(s.reads, c.count == 0 ? 5 : 4) << c.what;
  }
}

namespace {

int64_t pe_end_of(const Bytes& b) { return pe_image_end(read_bytes, &b); }

// A PE32+ image of size bytes: an MZ stub whose e_lfanew is 0x80, the COFF
// header, a 240-byte optional header with 16 data directories, and a
// section table at 0x188 of `sections` entries, all with no raw data.
constexpr size_t kPe = 0x80, kOptional = kPe + 24, kTable = kOptional + 240;
Bytes pe64(size_t size, unsigned sections) {
  Bytes b(size, 0);
  b[0] = 'M', b[1] = 'Z';
  put(b, 0x3C, kPe, 4);
  b[kPe] = 'P', b[kPe + 1] = 'E';
  put(b, kPe + 4, 0x8664, 2);  // machine
  put(b, kPe + 6, sections, 2);
  put(b, kPe + 20, 240, 2);        // size of the optional header
  put(b, kOptional, 0x20B, 2);     // PE32+
  put(b, kOptional + 108, 16, 4);  // number of data directories
  return b;
}

void raw(Bytes& b, unsigned i, uint64_t at, uint64_t size) {
  put(b, kTable + 40 * i + 16, size, 4);
  put(b, kTable + 40 * i + 20, at, 4);
}

}  // namespace

// The overlay begins behind the furthest raw data, whichever section holds
// it; a section without raw data (uninitialised data) takes no room.
TEST(PeImageEnd, EndsBehindTheFurthestRawData) {
  Bytes b = pe64(0x3000, 3);
  EXPECT_EQ(pe_end_of(b), static_cast<int64_t>(kTable + 3 * 40));
  raw(b, 0, 0x400, 0x800);
  raw(b, 1, 0x1400, 0x200);
  raw(b, 2, 0x2000, 0);
  EXPECT_EQ(pe_end_of(b), 0x1600);
  raw(b, 0, 0x400, 0x1800);  // the first section reaches furthest
  EXPECT_EQ(pe_end_of(b), 0x1C00);
  // The same reader serves both formats.
  EXPECT_EQ(image_end(read_bytes, &b), 0x1C00);
}

// An unstripped image keeps its symbols and their string table behind the
// sections: they belong to the image.
TEST(PeImageEnd, SymbolsBelongToTheImage) {
  Bytes b = pe64(0x4000, 1);
  raw(b, 0, 0x400, 0x400);
  put(b, kPe + 12, 0x800, 4);    // symbol table
  put(b, kPe + 16, 10, 4);       // 10 symbols of 18 bytes
  put(b, 0x800 + 180, 0x40, 4);  // string table of 0x40 bytes
  EXPECT_EQ(pe_end_of(b), 0x800 + 180 + 0x40);
}

// A signed image's certificate table follows the overlay and is not part of
// the image: the archive lies between the two, and may not reach into the
// table (nothing in it is covered by the signature). A table anywhere but
// behind the image and at the end of the file leaves no room for an archive.
TEST(PeImageEnd, TheCertificateTableBoundsTheArchive) {
  Bytes b = pe64(0x3000, 1);
  raw(b, 0, 0x400, 0x400);
  const size_t security = kOptional + 112 + 8 * 4;
  struct Case {
    const char* what;
    uint64_t at, size;
    int64_t limit;
  } cases[] = {
      {"not signed", 0, 0, INT64_MAX},
      {"a table at the end of the file", 0x2800, 0x800, 0x2800},
      {"an offset without a size: not signed", 0x2800, 0, INT64_MAX},
      {"a table that ends before the file does", 0x2800, 0x400, 0x800},
      {"a table that runs past the end of the file", 0x2800, 0x801, 0x800},
      {"a table far beyond the file", 0x7FFFFFF0, 0x8000000F, 0x800},
      {"a table over the sections", 0x600, 0x2A00, 0x800},
      {"a table right behind the image", 0x800, 0x2800, 0x800},
  };
  for (const Case& c : cases) {
    Bytes t = b;
    put(t, security, c.at, 4);
    put(t, security + 4, c.size, 4);
    int64_t limit = -2;
    EXPECT_EQ(pe_image_end(read_bytes, &t, &limit), 0x800) << c.what;
    EXPECT_EQ(limit, c.limit) << c.what;
    EXPECT_EQ(image_end(read_bytes, &t, &limit), 0x800) << c.what;
    EXPECT_EQ(limit, c.limit) << c.what;
  }
  // As PE32 the directories start 16 bytes earlier: there the same bytes are
  // another directory, and the image is not signed.
  put(b, security, 0x2800, 4);
  put(b, security + 4, 0x800, 4);
  put(b, kOptional, 0x10B, 2);
  int64_t limit = -2;
  EXPECT_EQ(pe_image_end(read_bytes, &b, &limit), 0x800);
  EXPECT_EQ(limit, INT64_MAX);
  // An ELF image bounds no archive.
  Bytes elf = elf64(0x300, 0);
  limit = -2;
  EXPECT_EQ(image_end(read_bytes, &elf, &limit), 0x200);
  EXPECT_EQ(limit, INT64_MAX);
}

TEST(PeImageEnd, RefusesWhatItCannotRead) {
  Bytes b = pe64(0x1000, 2);
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    int width;
  } cases[] = {
      {"no MZ", 0, 'X', 1},
      {"no PE signature", kPe, 'N', 1},
      {"e_lfanew beyond the file", 0x3C, 0x10000, 4},
      {"section table beyond the file", kPe + 6, 200, 2},
      {"symbol table beyond the file", kPe + 12, 0x10000, 4},
  };
  for (const Case& c : cases) {
    Bytes bad = b;
    put(bad, c.at, c.value, c.width);
    EXPECT_EQ(pe_end_of(bad), -1) << c.what;
  }
  EXPECT_EQ(pe_end_of(Bytes(b.begin(), b.begin() + 0x90)), -1) << "cut inside the headers";
  EXPECT_EQ(image_end(read_bytes, &b), pe_end_of(b));
  Bytes neither(0x200, 0);
  EXPECT_EQ(image_end(read_bytes, &neither), -1);
}
