// The ELF image-end reader. Only the fields that place bytes in the file
// are read: the file header's own size, the program header table and each
// program header's file range, the section header table and each section's
// contents. Every end is checked for overflow, so a crafted header can make
// the image unreadable (-1) but never wrap round to a small end.
//
// Each table is read whole, in one read, into a fixed buffer. A table that
// does not fit it is refused before anything of it is read: real
// executables have a few dozen sections and about a dozen program headers,
// so a table of more than 64 KiB (1,024 sections of 64 bytes) is a crafted
// one, and reading it a header at a time would cost a read per header (a
// sparse file can declare sixteen million).
#include "common/image_end.h"

namespace {

uint64_t get_le(const unsigned char* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// Keeps the furthest end seen; an end that overflows makes the image unreadable.
bool extend(uint64_t* end, uint64_t offset, uint64_t size) {
  if (offset > UINT64_MAX - size) return false;
  if (offset + size > *end) *end = offset + size;
  return true;
}

// Where the fields that the image end needs lie in ELF32 and in ELF64: the
// width of an offset or size, the file header's fields, how much of a
// program or section header is read, and the fields in those.
struct ElfLayout {
  unsigned char width, phoff, shoff, ehsize, phentsize, phnum, shentsize, shnum;
  unsigned char ph_need, ph_offset, ph_filesz, sh_need, sh_offset, sh_size;
};
constexpr ElfLayout kElf32 = {4, 0x1C, 0x20, 0x28, 0x2A, 0x2C, 0x2E, 0x30, 0x20, 0x04, 0x10, 0x18, 0x10, 0x14};
constexpr ElfLayout kElf64 = {8, 0x20, 0x28, 0x34, 0x36, 0x38, 0x3A, 0x3C, 0x28, 0x08, 0x20, 0x28, 0x18, 0x20};

constexpr uint32_t kShtNull = 0;
constexpr uint32_t kShtNobits = 8;

constexpr size_t kMaxElfTable = 65536;

// Reads count entries of entsize bytes at offset into table in one read,
// after the checks that keep it inside the buffer and the end from wrapping
// round; extends end by the table.
bool read_table(ImageReadAt read_at, const void* source, uint64_t offset, uint64_t count, uint64_t entsize,
                unsigned char* table, uint64_t* end) {
  if (count > kMaxElfTable / entsize) return false;
  return extend(end, offset, count * entsize) && read_at(source, offset, table, count * entsize);
}

}  // namespace

int64_t elf_image_end(ImageReadAt read_at, const void* source) {
  unsigned char eh[64];
  if (!read_at(source, 0, eh, 52)) return -1;
  if (eh[0] != 0x7F || eh[1] != 'E' || eh[2] != 'L' || eh[3] != 'F') return -1;
  if (eh[5] != 1) return -1;  // little-endian only
  const bool is64 = eh[4] == 2;
  if (!is64 && eh[4] != 1) return -1;
  if (is64 && !read_at(source, 0, eh, 64)) return -1;
  const ElfLayout& e = is64 ? kElf64 : kElf32;

  const unsigned w = e.width;
  const uint64_t phoff = get_le(eh + e.phoff, w);
  const uint64_t shoff = get_le(eh + e.shoff, w);
  const uint64_t ehsize = get_le(eh + e.ehsize, 2);
  const uint64_t phentsize = get_le(eh + e.phentsize, 2);
  const uint64_t phnum = get_le(eh + e.phnum, 2);
  const uint64_t shentsize = get_le(eh + e.shentsize, 2);
  uint64_t shnum = get_le(eh + e.shnum, 2);
  uint64_t end = ehsize;

  unsigned char table[kMaxElfTable];
  if (phnum > 0) {
    if (phentsize < e.ph_need) return -1;
    if (!read_table(read_at, source, phoff, phnum, phentsize, table, &end)) return -1;
    for (uint64_t i = 0; i < phnum; i++) {
      const unsigned char* ph = table + i * phentsize;
      if (!extend(&end, get_le(ph + e.ph_offset, w), get_le(ph + e.ph_filesz, w))) return -1;
    }
  }

  if (shoff != 0) {
    if (shentsize < e.sh_need) return -1;
    if (shnum == 0) {
      // More sections than the header can count: section 0 holds the number.
      unsigned char sh[0x28];
      if (!read_at(source, shoff, sh, e.sh_need)) return -1;
      shnum = get_le(sh + e.sh_size, w);
    }
    if (!read_table(read_at, source, shoff, shnum, shentsize, table, &end)) return -1;
    for (uint64_t i = 0; i < shnum; i++) {
      const unsigned char* sh = table + i * shentsize;
      const uint32_t type = static_cast<uint32_t>(get_le(sh + 4, 4));
      if (type == kShtNull || type == kShtNobits) continue;  // nothing of them in the file
      if (!extend(&end, get_le(sh + e.sh_offset, w), get_le(sh + e.sh_size, w))) return -1;
    }
  }
  if (end > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(end);
}

// The PE image-end reader. The file is an MZ header whose e_lfanew (at 0x3C)
// leads to the PE signature, the COFF file header and the optional header
// (PE32 or PE32+, which differ in where the data directories start), then
// the section table. Bytes of the image lie in the headers, in each
// section's raw data, and in the COFF symbols and their string table (an
// unstripped image keeps them behind its sections). What follows is the
// overlay, where the archive goes.
//
// A signed image carries its certificate table behind everything else,
// overlay included: the security directory holds its file offset and size.
// The signature covers every byte before the table, so the archive, which
// the signer put in the overlay, is what the signer signed; the table's own
// bytes are not covered (a signature's unsigned attributes may be changed
// freely), so none of them may be taken for the archive. The table must lie
// behind the image proper and end where the file ends, as every signing
// tool writes it; any other table leaves no room for an archive at all,
// rather than a guess at which bytes were signed.
namespace {

constexpr unsigned kCoffHeaderSize = 20;
constexpr unsigned kSectionHeaderSize = 40;
constexpr unsigned kSymbolSize = 18;
constexpr unsigned kCertificateDirectory = 4;

// Where the certificate table of a signed image lies (at 0 when the image
// is not signed), as its security directory says.
struct Certificates {
  uint64_t at, size;
};

// False when the directories cannot be read. A directory count too small
// to hold the security directory, or an optional header too short for it,
// means the image is not signed.
bool read_certificates(ImageReadAt read_at, const void* source, uint64_t optional_at, uint64_t optional_size,
                       Certificates* out) {
  out->at = out->size = 0;
  if (optional_size < 2) return true;
  unsigned char magic[2];
  if (!read_at(source, optional_at, magic, 2)) return false;
  const uint64_t kind = get_le(magic, 2);
  const uint64_t directories_at = kind == 0x20B ? 112 : kind == 0x10B ? 96 : 0;
  if (directories_at == 0 || optional_size < directories_at + 8 * (kCertificateDirectory + 1)) return true;
  unsigned char count[4], directory[8];
  if (!read_at(source, optional_at + directories_at - 4, count, 4)) return false;
  if (get_le(count, 4) <= kCertificateDirectory) return true;
  if (!read_at(source, optional_at + directories_at + 8 * kCertificateDirectory, directory, 8)) return false;
  out->at = get_le(directory, 4);
  out->size = get_le(directory + 4, 4);
  if (out->at == 0 || out->size == 0) out->at = out->size = 0;
  return true;
}

// True when the file holds its last byte at end - 1 and none at end.
bool ends_at(ImageReadAt read_at, const void* source, uint64_t end) {
  unsigned char byte;
  return end > 0 && read_at(source, end - 1, &byte, 1) && !read_at(source, end, &byte, 1);
}

}  // namespace

int64_t pe_image_end(ImageReadAt read_at, const void* source, int64_t* archive_limit) {
  unsigned char mz[64];
  if (!read_at(source, 0, mz, sizeof mz) || mz[0] != 'M' || mz[1] != 'Z') return -1;
  const uint64_t pe = get_le(mz + 0x3C, 4);
  unsigned char head[4 + kCoffHeaderSize];
  if (!read_at(source, pe, head, sizeof head)) return -1;
  if (head[0] != 'P' || head[1] != 'E' || head[2] != 0 || head[3] != 0) return -1;
  const unsigned char* coff = head + 4;
  const uint64_t sections = get_le(coff + 2, 2);
  const uint64_t symbols_at = get_le(coff + 8, 4);
  const uint64_t symbols = get_le(coff + 12, 4);
  const uint64_t optional_size = get_le(coff + 16, 2);
  const uint64_t optional_at = pe + 4 + kCoffHeaderSize;
  const uint64_t table_at = optional_at + optional_size;
  uint64_t end = 0;
  if (!extend(&end, table_at, sections * kSectionHeaderSize)) return -1;

  for (uint64_t i = 0; i < sections; i++) {
    unsigned char sh[kSectionHeaderSize];
    if (!read_at(source, table_at + i * kSectionHeaderSize, sh, sizeof sh)) return -1;
    const uint64_t raw_size = get_le(sh + 16, 4);
    const uint64_t raw_at = get_le(sh + 20, 4);
    if (raw_size != 0 && !extend(&end, raw_at, raw_size)) return -1;
  }

  if (symbols_at != 0) {
    const uint64_t strings_at = symbols_at + symbols * kSymbolSize;
    unsigned char size[4];
    if (!read_at(source, strings_at, size, sizeof size)) return -1;
    if (!extend(&end, strings_at, get_le(size, 4) < 4 ? 4 : get_le(size, 4))) return -1;
  }

  Certificates certificates;
  if (!read_certificates(read_at, source, optional_at, optional_size, &certificates)) return -1;
  if (end > static_cast<uint64_t>(INT64_MAX)) return -1;
  if (archive_limit != nullptr) {
    *archive_limit = INT64_MAX;
    if (certificates.at != 0) {
      const bool sound = certificates.at >= end && ends_at(read_at, source, certificates.at + certificates.size);
      *archive_limit = static_cast<int64_t>(sound ? certificates.at : end);
    }
  }
  return static_cast<int64_t>(end);
}

int64_t image_end(ImageReadAt read_at, const void* source, int64_t* archive_limit, bool* pe) {
  const int64_t elf = elf_image_end(read_at, source);
  if (elf >= 0 && archive_limit != nullptr) *archive_limit = INT64_MAX;
  const int64_t end = elf >= 0 ? elf : pe_image_end(read_at, source, archive_limit);
  if (pe != nullptr) *pe = elf < 0 && end >= 0;
  return end;
}
