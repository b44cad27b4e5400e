// The ELF image-end reader. Only the fields that place bytes in the file
// are read: the file header's own size, the program header table and each
// program header's file range, the section header table and each section's
// contents. Every end is checked for overflow, so a crafted header can make
// the image unreadable (-1) but never wrap round to a small end.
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

  if (phnum > 0) {
    if (phentsize < e.ph_need) return -1;
    if (!extend(&end, phoff, phnum * phentsize)) return -1;
    for (uint64_t i = 0; i < phnum; i++) {
      unsigned char ph[0x28];
      if (!read_at(source, phoff + i * phentsize, ph, e.ph_need)) return -1;
      if (!extend(&end, get_le(ph + e.ph_offset, w), get_le(ph + e.ph_filesz, w))) return -1;
    }
  }

  if (shoff != 0) {
    if (shentsize < e.sh_need) return -1;
    unsigned char sh[0x28];
    if (shnum == 0) {
      // More sections than the header can count: section 0 holds the number.
      if (!read_at(source, shoff, sh, e.sh_need)) return -1;
      shnum = get_le(sh + e.sh_size, w);
      if (shnum > 0xFFFFFF) return -1;
    }
    if (!extend(&end, shoff, shnum * shentsize)) return -1;
    for (uint64_t i = 0; i < shnum; i++) {
      if (!read_at(source, shoff + i * shentsize, sh, e.sh_need)) return -1;
      const uint32_t type = static_cast<uint32_t>(get_le(sh + 4, 4));
      if (type == kShtNull || type == kShtNobits) continue;  // nothing of them in the file
      if (!extend(&end, get_le(sh + e.sh_offset, w), get_le(sh + e.sh_size, w))) return -1;
    }
  }
  if (end > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(end);
}
