// The resources of a Windows file: its version resource, written for each
// file from the options (or from OUTPUT's name), and its icon, which a .ico
// file may replace. Everything else the module carries (its manifest above
// all) is kept as it is.
//
// The module's resource section is read into a list of resources (type,
// name, language, bytes), changed there and written out again whole, in the
// layout that resource compilers use: the three levels of directories, the
// names, the data entries, then the data. The section keeps its address and
// file offset; only its size changes. Sections behind it may only be the
// base relocations, which nothing but their data directory points at, so
// they move with the size; the image's size, the initialized-data size and
// the directories follow. The PE checksum is computed last, over the whole
// file with its archive (write_pe_checksum).
//
// Every offset and size read from the module is checked against the bytes
// there, and the directory tree is read three levels deep at most and to a
// bounded number of resources, so a module given with --module can make
// kivpack refuse, never read beyond its bytes or run long.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kivpack/kivpack.h"

namespace kivpack {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kTypeIcon = 3;
constexpr uint16_t kTypeGroupIcon = 14;
constexpr uint16_t kTypeVersion = 16;
constexpr uint16_t kLanguageUsEnglish = 0x409;
constexpr unsigned kResourceDirectory = 2;
constexpr unsigned kRelocationDirectory = 5;
constexpr size_t kMaxResources = 4096;

uint32_t get(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

void put(Bytes& b, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

void append(Bytes& b, uint32_t v, int n) {
  b.resize(b.size() + static_cast<size_t>(n));
  put(b, b.size() - static_cast<size_t>(n), v, n);
}

void pad(Bytes& b, size_t to) {
  while (b.size() % to != 0) b.push_back(0);
}

uint32_t align_up(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

// A resource's type or name: a number, or a name in UTF-16.
struct Key {
  bool named = false;
  uint16_t id = 0;
  std::u16string name;
  bool operator==(const Key& o) const { return named == o.named && id == o.id && name == o.name; }
  // The order of a directory's entries: names first, in order, then numbers.
  bool operator<(const Key& o) const {
    if (named != o.named) return named;
    return named ? name < o.name : id < o.id;
  }
};

struct Resource {
  Key type, name;
  uint16_t language = 0;
  uint32_t codepage = 0;
  Bytes data;
};

// The headers of a PE image that are read and changed here.
struct Image {
  size_t optional_at = 0, directories_at = 0, table_at = 0;
  unsigned sections = 0, directory_count = 0;
  uint32_t section_alignment = 0, file_alignment = 0;
};

struct Section {
  size_t header;  // its entry in the section table
  uint32_t address, virtual_size, raw_size, raw_at;
};

bool read_image(const Bytes& m, Image& im) {
  if (m.size() < 0x40 || m[0] != 'M' || m[1] != 'Z') return false;
  const size_t pe = get(m, 0x3C, 4);
  if (pe > m.size() || m.size() - pe < 24 || memcmp(&m[pe], "PE\0\0", 4) != 0) return false;
  im.sections = get(m, pe + 6, 2);
  const size_t optional_size = get(m, pe + 20, 2);
  im.optional_at = pe + 24;
  im.table_at = im.optional_at + optional_size;
  if (im.table_at + 40 * static_cast<size_t>(im.sections) > m.size() || optional_size < 2) return false;
  const uint32_t kind = get(m, im.optional_at, 2);
  const size_t directories = kind == 0x20B ? 112 : kind == 0x10B ? 96 : 0;
  if (directories == 0 || optional_size < directories) return false;
  im.directories_at = im.optional_at + directories;
  im.directory_count =
      std::min<uint32_t>(get(m, im.directories_at - 4, 4), static_cast<uint32_t>((optional_size - directories) / 8));
  im.section_alignment = get(m, im.optional_at + 32, 4);
  im.file_alignment = get(m, im.optional_at + 36, 4);
  return im.section_alignment != 0 && im.file_alignment != 0;
}

Section section_at(const Bytes& m, const Image& im, unsigned i) {
  const size_t h = im.table_at + 40 * static_cast<size_t>(i);
  return {h, get(m, h + 12, 4), get(m, h + 8, 4), get(m, h + 16, 4), get(m, h + 20, 4)};
}

size_t directory_entry(const Image& im, unsigned index) { return im.directories_at + 8 * static_cast<size_t>(index); }

// Reads the resource tree of the section's bytes (raw, which lies at
// address in the image) into out.
class TreeReader {
 public:
  TreeReader(const Bytes& raw, uint32_t address) : raw_(raw), address_(address) {}

  bool read(std::vector<Resource>& out, std::string& problem) {
    Resource r;
    if (!directory(0, 0, r, out) || copied_ > raw_.size()) {
      problem = "its resources are damaged";
      return false;
    }
    if (out.size() > kMaxResources) {
      problem = "it has more than " + std::to_string(kMaxResources) + " resources";
      return false;
    }
    return true;
  }

 private:
  bool fits(uint64_t at, uint64_t n) const { return at <= raw_.size() && n <= raw_.size() - at; }

  bool key(uint32_t field, Key& k) const {
    k = Key();
    if (!(field & 0x80000000u)) {
      if (field > 0xFFFF) return false;
      k.id = static_cast<uint16_t>(field);
      return true;
    }
    const uint32_t at = field & 0x7FFFFFFFu;
    if (!fits(at, 2)) return false;
    const uint32_t length = get(raw_, at, 2);
    if (!fits(at + 2, 2ull * length)) return false;
    k.named = true;
    for (uint32_t i = 0; i < length; i++) k.name.push_back(static_cast<char16_t>(get(raw_, at + 2 + 2 * i, 2)));
    return true;
  }

  // level 0: types, 1: names, 2: languages, whose entries lead to data.
  bool directory(uint32_t at, int level, Resource& r, std::vector<Resource>& out) {
    if (out.size() > kMaxResources || copied_ > raw_.size()) return true;  // refused by read()
    if (!fits(at, 16)) return false;
    const uint32_t count = get(raw_, at + 12, 2) + get(raw_, at + 14, 2);
    if (!fits(at + 16, 8ull * count)) return false;
    for (uint32_t i = 0; i < count; i++) {
      const uint32_t entry = at + 16 + 8 * i;
      Key k;
      if (!key(get(raw_, entry, 4), k)) return false;
      const uint32_t target = get(raw_, entry + 4, 4);
      const bool subdirectory = (target & 0x80000000u) != 0;
      if (subdirectory != (level < 2)) return false;
      if (level == 0) r.type = k;
      if (level == 1) r.name = k;
      if (level < 2) {
        if (!directory(target & 0x7FFFFFFFu, level + 1, r, out)) return false;
        continue;
      }
      if (k.named || !fits(target, 16)) return false;
      r.language = k.id;
      const uint32_t data_address = get(raw_, target, 4), size = get(raw_, target + 4, 4);
      r.codepage = get(raw_, target + 8, 4);
      if (data_address < address_ || !fits(data_address - address_, size)) return false;
      const auto from = raw_.begin() + (data_address - address_);
      // Each resource's bytes appear once in the section; a tree that
      // names the same bytes over and over is refused before it costs more.
      copied_ += size;
      if (copied_ > raw_.size()) return true;
      r.data.assign(from, from + size);
      out.push_back(r);
    }
    return true;
  }

  const Bytes& raw_;
  uint32_t address_;
  uint64_t copied_ = 0;
};

// Writes the resources, sorted, as the bytes of a section at address.
Bytes write_tree(std::vector<Resource> list, uint32_t address) {
  std::stable_sort(list.begin(), list.end(), [](const Resource& a, const Resource& b) {
    if (!(a.type == b.type)) return a.type < b.type;
    if (!(a.name == b.name)) return a.name < b.name;
    return a.language < b.language;
  });
  // The directories: one of types, one of names per type, one of languages
  // per name; the entries of each are the runs of equal keys in the list.
  struct Dir {
    size_t first, last;  // the resources below it
    int level;
    std::vector<size_t> children;  // resources (level 2) or directories
    uint32_t at = 0;
  };
  std::vector<Dir> dirs = {{0, list.size(), 0, {}}};
  for (size_t d = 0; d < dirs.size(); d++) {
    if (dirs[d].level == 2) {
      for (size_t i = dirs[d].first; i < dirs[d].last; i++) dirs[d].children.push_back(i);
      continue;
    }
    for (size_t i = dirs[d].first; i < dirs[d].last;) {
      size_t j = i + 1;
      auto same = [&](size_t a, size_t b) {
        return dirs[d].level == 0 ? list[a].type == list[b].type : list[a].name == list[b].name;
      };
      while (j < dirs[d].last && same(i, j)) j++;
      dirs[d].children.push_back(dirs.size());
      dirs.push_back({i, j, dirs[d].level + 1, {}});
      i = j;
    }
  }
  uint32_t at = 0;
  for (Dir& d : dirs) {
    d.at = at;
    at += 16 + 8 * static_cast<uint32_t>(d.children.size());
  }
  // The names, each once.
  std::vector<std::pair<std::u16string, uint32_t>> names;
  auto name_at = [&](const Key& k) {
    for (const auto& n : names) {
      if (n.first == k.name) return n.second;
    }
    names.emplace_back(k.name, at);
    at += 2 + 2 * static_cast<uint32_t>(k.name.size());
    return names.back().second;
  };
  auto key_field = [&](const Key& k) { return k.named ? (0x80000000u | name_at(k)) : k.id; };
  std::vector<uint32_t> fields(dirs.size() + list.size());
  for (size_t d = 1; d < dirs.size(); d++) {
    const Resource& r = list[dirs[d].first];
    fields[d] = key_field(dirs[d].level == 1 ? r.type : r.name);
  }
  at = align_up(at, 4);
  const uint32_t entries_at = at;
  at += 16 * static_cast<uint32_t>(list.size());
  std::vector<uint32_t> data_at(list.size());
  for (size_t i = 0; i < list.size(); i++) {
    at = align_up(at, 8);
    data_at[i] = at;
    at += static_cast<uint32_t>(list[i].data.size());
  }

  Bytes out(at, 0);
  for (const Dir& d : dirs) {
    size_t named = 0;
    for (size_t c : d.children) {
      if (d.level < 2 && (dirs[c].level == 1 ? list[dirs[c].first].type : list[dirs[c].first].name).named) named++;
    }
    put(out, d.at + 12, static_cast<uint32_t>(named), 2);
    put(out, d.at + 14, static_cast<uint32_t>(d.children.size() - named), 2);
    for (size_t e = 0; e < d.children.size(); e++) {
      const size_t c = d.children[e], entry = d.at + 16 + 8 * e;
      if (d.level < 2) {
        put(out, entry, fields[c], 4);
        put(out, entry + 4, 0x80000000u | dirs[c].at, 4);
      } else {
        put(out, entry, list[c].language, 4);
        put(out, entry + 4, entries_at + 16 * static_cast<uint32_t>(c), 4);
      }
    }
  }
  for (const auto& n : names) {
    put(out, n.second, static_cast<uint32_t>(n.first.size()), 2);
    for (size_t i = 0; i < n.first.size(); i++) put(out, n.second + 2 + 2 * i, n.first[i], 2);
  }
  for (size_t i = 0; i < list.size(); i++) {
    const size_t e = entries_at + 16 * i;
    put(out, e, address + data_at[i], 4);
    put(out, e + 4, static_cast<uint32_t>(list[i].data.size()), 4);
    put(out, e + 8, list[i].codepage, 4);
    std::copy(list[i].data.begin(), list[i].data.end(), out.begin() + data_at[i]);
  }
  return out;
}

// UTF-8 to UTF-16; false for bytes that are no UTF-8.
bool utf16_of(const std::string& s, std::u16string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (more < 0 || s.size() - i <= static_cast<size_t>(more)) return false;
    uint32_t u = more == 0 ? c : c & (0x3F >> more);
    for (int k = 1; k <= more; k++) {
      const unsigned char t = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((t & 0xC0) != 0x80) return false;
      u = u << 6 | (t & 0x3F);
    }
    const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (u < least[more] || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return false;
    if (u >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((u - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((u - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(u));
    }
    i += 1 + static_cast<size_t>(more);
  }
  return true;
}

void append_text(Bytes& b, const std::u16string& text) {
  for (char16_t c : text) append(b, c, 2);
  append(b, 0, 2);
}

// One block of a version resource: its length, its value's length, its type
// (1: text), its key, then the value and the child blocks, each on a 4-byte
// boundary.
Bytes block(const std::u16string& key, const Bytes& value, uint32_t value_length, bool text,
            const std::vector<Bytes>& children = {}) {
  Bytes b(6, 0);
  append_text(b, key);
  pad(b, 4);
  b.insert(b.end(), value.begin(), value.end());
  for (const Bytes& c : children) {
    pad(b, 4);
    b.insert(b.end(), c.begin(), c.end());
  }
  put(b, 0, static_cast<uint32_t>(b.size()), 2);
  put(b, 2, value_length, 2);
  put(b, 4, text ? 1 : 0, 2);
  return b;
}

std::u16string ascii16(const char* s) { return std::u16string(s, s + strlen(s)); }

// The resources of a .ico file: a header, an entry per image, the images.
// The group resource holds the same entries, each with the number of its
// image's resource in place of the image's offset. Appended to list when
// it is given.
bool icon_resources(const Bytes& f, std::vector<Resource>* list, std::string& problem) {
  const uint32_t count = f.size() >= 6 ? get(f, 4, 2) : 0;
  if (f.size() < 6 || get(f, 0, 2) != 0 || get(f, 2, 2) != 1 || count == 0 || f.size() < 6 + 16ull * count) {
    problem = "it is no .ico file";
    return false;
  }
  Resource group;
  group.type.id = kTypeGroupIcon;
  group.name.id = 1;
  group.language = kLanguageUsEnglish;
  group.data.assign(f.begin(), f.begin() + 6);
  std::vector<Resource> images;
  for (uint32_t i = 0; i < count; i++) {
    const size_t e = 6 + 16 * static_cast<size_t>(i);
    const uint32_t size = get(f, e + 8, 4), at = get(f, e + 12, 4);
    if (size == 0 || at > f.size() || size > f.size() - at) {
      problem = "its image " + std::to_string(i + 1) + " lies beyond the file";
      return false;
    }
    Resource image;
    image.type.id = kTypeIcon;
    image.name.id = static_cast<uint16_t>(i + 1);
    image.language = kLanguageUsEnglish;
    image.data.assign(f.begin() + at, f.begin() + at + size);
    images.push_back(std::move(image));
    group.data.insert(group.data.end(), f.begin() + static_cast<long>(e), f.begin() + static_cast<long>(e + 12));
    append(group.data, i + 1, 2);
  }
  if (list != nullptr) {
    for (Resource& r : images) list->push_back(std::move(r));
    list->push_back(std::move(group));
  }
  return true;
}

}  // namespace

bool check_icon(const std::vector<uint8_t>& ico, std::string& problem) { return icon_resources(ico, nullptr, problem); }

bool parse_version(const std::string& text, uint16_t parts[4]) {
  for (int i = 0; i < 4; i++) parts[i] = 0;
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return part > 0;
    uint32_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + static_cast<uint32_t>(text[i++] - '0');
      if (v > 0xFFFF) return false;
    }
    parts[part] = static_cast<uint16_t>(v);
    if (i >= text.size() || text[i] != '.') return true;
    i++;
  }
  return true;
}

bool version_resource(const VersionStrings& v, Bytes& out, std::string& problem) {
  uint16_t version[4];
  if (!v.product_version.empty() && !parse_version(v.product_version, version)) {
    problem = "the product version must start with a number (as in 1.2 or 1.2.3.4, each part at most 65535), not '" +
              shown(v.product_version) + "'";
    return false;
  }
  if (v.product_version.empty()) std::fill(version, version + 4, 0);
  const std::pair<const char*, const std::string*> fields[] = {
      {"CompanyName", &v.company},           {"FileDescription", &v.description}, {"FileVersion", &v.product_version},
      {"InternalName", &v.internal_name},    {"OriginalFilename", &v.file_name},  {"ProductName", &v.product_name},
      {"ProductVersion", &v.product_version}};
  std::vector<Bytes> strings;
  for (const auto& f : fields) {
    if (f.second->empty()) continue;
    std::u16string text;
    if (!utf16_of(*f.second, text)) {
      problem = std::string("the ") + f.first + " text is not UTF-8";
      return false;
    }
    Bytes value;
    append_text(value, text);
    strings.push_back(block(ascii16(f.first), value, static_cast<uint32_t>(text.size() + 1), true));
  }
  Bytes fixed;
  for (uint32_t word : {0xFEEF04BDu, 0x00010000u, uint32_t(version[0]) << 16 | version[1],
                        uint32_t(version[2]) << 16 | version[3], uint32_t(version[0]) << 16 | version[1],
                        uint32_t(version[2]) << 16 | version[3], 0x3Fu, 0u, 0x00040004u, 1u, 0u, 0u, 0u}) {
    append(fixed, word, 4);
  }
  Bytes translation;
  append(translation, kLanguageUsEnglish, 2);
  append(translation, 1200, 2);  // the strings are UTF-16
  out = block(ascii16("VS_VERSION_INFO"), fixed, static_cast<uint32_t>(fixed.size()), false,
              {block(ascii16("StringFileInfo"), {}, 0, true, {block(ascii16("040904B0"), {}, 0, true, strings)}),
               block(ascii16("VarFileInfo"), {}, 0, true, {block(ascii16("Translation"), translation, 4, false)})});
  if (out.size() > 0xFFFF) {
    problem = "the version texts are too long together";
    return false;
  }
  return true;
}

bool rewrite_resources(Bytes& module, const VersionStrings& version, const Bytes* icon, std::string& problem) {
  Image im;
  if (!read_image(module, im) || im.directory_count <= kRelocationDirectory) {
    problem = "it is no PE image that kivpack can change";
    return false;
  }
  const uint32_t rsrc_address = get(module, directory_entry(im, kResourceDirectory), 4);
  int rsrc = -1;
  for (unsigned i = 0; i < im.sections; i++) {
    if (rsrc_address != 0 && section_at(module, im, i).address == rsrc_address) rsrc = static_cast<int>(i);
  }
  if (rsrc < 0) {
    problem = "it has no resource section";
    return false;
  }
  const Section s = section_at(module, im, static_cast<unsigned>(rsrc));
  const uint32_t reloc_address = get(module, directory_entry(im, kRelocationDirectory), 4);
  // The sections behind the resources: the base relocations alone.
  std::vector<Section> behind;
  uint32_t image_end = s.raw_at + s.raw_size;
  for (unsigned i = 0; i < im.sections; i++) {
    const Section t = section_at(module, im, i);
    if (static_cast<int>(i) == rsrc) continue;
    if (t.address <= s.address) {
      if (t.raw_size != 0 && t.raw_at >= s.raw_at) {
        problem = "its resource section is not the last in the file";
        return false;
      }
      continue;
    }
    if (t.address != reloc_address || t.raw_at < s.raw_at + s.raw_size) {
      problem = "a section other than the base relocations follows its resources";
      return false;
    }
    behind.push_back(t);
    image_end = std::max(image_end, t.raw_at + t.raw_size);
  }
  for (unsigned d = 0; d < im.directory_count; d++) {
    const uint32_t a = get(module, directory_entry(im, d), 4);
    if (d != kResourceDirectory && d != kRelocationDirectory && d != 4 && a >= s.address) {
      problem = "a data directory lies behind its resources";
      return false;
    }
  }
  if (s.raw_at > module.size() || s.raw_size > module.size() - s.raw_at || image_end > module.size()) {
    problem = "its sections lie beyond the file";
    return false;
  }

  const Bytes raw(module.begin() + s.raw_at, module.begin() + s.raw_at + std::min(s.raw_size, s.virtual_size));
  std::vector<Resource> list;
  if (!TreeReader(raw, s.address).read(list, problem)) return false;

  Bytes version_bytes;
  if (!version_resource(version, version_bytes, problem)) return false;
  std::erase_if(list, [&](const Resource& r) {
    return !r.type.named &&
           (r.type.id == kTypeVersion || (icon != nullptr && (r.type.id == kTypeIcon || r.type.id == kTypeGroupIcon)));
  });
  Resource v;
  v.type.id = kTypeVersion;
  v.name.id = 1;
  v.language = kLanguageUsEnglish;
  v.data = version_bytes;
  list.push_back(v);
  if (icon != nullptr && !icon_resources(*icon, &list, problem)) return false;

  const Bytes tree = write_tree(list, s.address);
  const uint32_t new_raw_size = align_up(static_cast<uint32_t>(tree.size()), im.file_alignment);
  Bytes out(module.begin(), module.begin() + s.raw_at);
  out.insert(out.end(), tree.begin(), tree.end());
  out.resize(s.raw_at + new_raw_size, 0);
  put(out, s.header + 8, static_cast<uint32_t>(tree.size()), 4);
  put(out, s.header + 16, new_raw_size, 4);
  put(out, directory_entry(im, kResourceDirectory) + 4, static_cast<uint32_t>(tree.size()), 4);
  uint32_t next_address = align_up(s.address + static_cast<uint32_t>(tree.size()), im.section_alignment);
  uint32_t image_size = next_address;
  for (const Section& t : behind) {
    put(out, t.header + 12, next_address, 4);
    put(out, t.header + 20, static_cast<uint32_t>(out.size()), 4);
    if (t.address == reloc_address) put(out, directory_entry(im, kRelocationDirectory), next_address, 4);
    out.insert(out.end(), module.begin() + t.raw_at, module.begin() + t.raw_at + t.raw_size);
    next_address = align_up(next_address + std::max(t.virtual_size, t.raw_size), im.section_alignment);
    image_size = next_address;
  }
  put(out, im.optional_at + 56, image_size, 4);                                                  // SizeOfImage
  put(out, im.optional_at + 8, get(out, im.optional_at + 8, 4) + new_raw_size - s.raw_size, 4);  // initialized data
  module = std::move(out);
  return true;
}

size_t pe_checksum_offset(const Bytes& module) {
  Image im;
  return read_image(module, im) ? im.optional_at + 64 : 0;
}

bool write_pe_checksum(int fd, size_t offset) {
  // The sum of the file's 16-bit little-endian words (a last odd byte is a
  // word of its own), the checksum field itself counted as 0, folded to 16
  // bits with the carries added back in, plus the file's length.
  constexpr size_t kChunk = 1 << 20;
  static uint8_t buf[kChunk + 1];  // a spare byte behind an odd last chunk
  uint64_t sum = 0, length = 0;
  for (;;) {
    // Whole chunks but for the last, so that each starts on a word.
    size_t got = 0;
    while (got < kChunk) {
      const ssize_t n = pread(fd, buf + got, kChunk - got, static_cast<off_t>(length + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    for (uint64_t at = offset; at < offset + 4; at++) {
      if (at >= length && at < length + got) buf[at - length] = 0;
    }
    buf[got] = 0;
    for (size_t i = 0; i < got; i += 2) sum += static_cast<uint32_t>(buf[i] | buf[i + 1] << 8);
    length += got;
    if (got < kChunk) break;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  uint8_t field[4];
  const uint32_t checksum = static_cast<uint32_t>(sum + length);
  for (int i = 0; i < 4; i++) field[i] = static_cast<uint8_t>(checksum >> (8 * i));
  return pwrite(fd, field, 4, static_cast<off_t>(offset)) == 4;
}

}  // namespace kivpack
