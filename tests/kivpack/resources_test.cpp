// kivpack's rewriting of a Windows module's resources, on a small PE image
// made here: the resources come back with the version resource (and icon)
// in place and everything else kept, the relocations behind them move with
// the grown section, and the headers follow. A damaged or hostile resource
// tree is refused with a reason, never read beyond its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "kivpack/kivpack.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t get(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b.at(at + static_cast<size_t>(i));
  return v;
}

void put(Bytes& b, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; i++) b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
}

constexpr size_t kPe = 0x80, kOptional = kPe + 24, kDirectories = kOptional + 112, kTable = kOptional + 240;
constexpr size_t kRsrc = 0x200, kReloc = 0x400;  // raw data of the two sections
constexpr uint32_t kRsrcAddress = 0x1000, kRelocAddress = 0x2000;

size_t section(unsigned i) { return kTable + 40 * i; }

// A PE32+ image with a resource section (one manifest-like resource, 24/1,
// language 0x409, "hello") and a relocation section behind it.
Bytes image() {
  Bytes b(0x600, 0);
  b[0] = 'M', b[1] = 'Z';
  put(b, 0x3C, kPe, 4);
  b[kPe] = 'P', b[kPe + 1] = 'E';
  put(b, kPe + 4, 0x8664, 2);
  put(b, kPe + 6, 2, 2);
  put(b, kPe + 20, 240, 2);
  put(b, kOptional, 0x20B, 2);
  put(b, kOptional + 8, 0x400, 4);  // initialized data
  put(b, kOptional + 32, 0x1000, 4);
  put(b, kOptional + 36, 0x200, 4);
  put(b, kOptional + 56, 0x3000, 4);
  put(b, kOptional + 108, 16, 4);
  memcpy(&b[section(0)], ".rsrc", 5);
  memcpy(&b[section(1)], ".reloc", 6);
  const uint32_t tree_size = 0x5D;
  put(b, section(0) + 8, tree_size, 4);
  put(b, section(0) + 12, kRsrcAddress, 4);
  put(b, section(0) + 16, 0x200, 4);
  put(b, section(0) + 20, kRsrc, 4);
  put(b, section(1) + 8, 0x10, 4);
  put(b, section(1) + 12, kRelocAddress, 4);
  put(b, section(1) + 16, 0x200, 4);
  put(b, section(1) + 20, kReloc, 4);
  put(b, kDirectories + 8 * 2, kRsrcAddress, 4);
  put(b, kDirectories + 8 * 2 + 4, tree_size, 4);
  put(b, kDirectories + 8 * 5, kRelocAddress, 4);
  put(b, kDirectories + 8 * 5 + 4, 0x10, 4);
  // root -> type 24 -> name 1 -> language 0x409 -> data entry -> "hello"
  put(b, kRsrc + 14, 1, 2);
  put(b, kRsrc + 16, 24, 4);
  put(b, kRsrc + 20, 0x80000018u, 4);
  put(b, kRsrc + 0x18 + 14, 1, 2);
  put(b, kRsrc + 0x18 + 16, 1, 4);
  put(b, kRsrc + 0x18 + 20, 0x80000030u, 4);
  put(b, kRsrc + 0x30 + 14, 1, 2);
  put(b, kRsrc + 0x30 + 16, 0x409, 4);
  put(b, kRsrc + 0x30 + 20, 0x48, 4);
  put(b, kRsrc + 0x48, kRsrcAddress + 0x58, 4);
  put(b, kRsrc + 0x48 + 4, 5, 4);
  memcpy(&b[kRsrc + 0x58], "hello", 5);
  for (int i = 0; i < 16; i++) b[kReloc + static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
  return b;
}

// The resources of a rewritten image: (type, name, language) -> bytes.
using Tree = std::map<std::tuple<uint32_t, uint32_t, uint32_t>, Bytes>;

Tree read_tree(const Bytes& b) {
  const uint32_t address = get(b, kDirectories + 16, 4);
  const size_t raw = get(b, section(0) + 20, 4);
  Tree out;
  auto entries = [&](size_t dir) {
    std::vector<std::pair<uint32_t, uint32_t>> e;
    const uint32_t n = get(b, raw + dir + 12, 2) + get(b, raw + dir + 14, 2);
    for (uint32_t i = 0; i < n; i++)
      e.emplace_back(get(b, raw + dir + 16 + 8 * i, 4), get(b, raw + dir + 20 + 8 * i, 4));
    return e;
  };
  for (auto [type, to_names] : entries(0)) {
    for (auto [name, to_languages] : entries(to_names & 0x7FFFFFFF)) {
      for (auto [language, to_data] : entries(to_languages & 0x7FFFFFFF)) {
        const uint32_t at = get(b, raw + to_data, 4) - address + static_cast<uint32_t>(raw);
        const uint32_t size = get(b, raw + to_data + 4, 4);
        out[{type, name, language}] = Bytes(b.begin() + at, b.begin() + at + size);
      }
    }
  }
  return out;
}

kivpack::VersionStrings version() {
  kivpack::VersionStrings v;
  v.product_name = "Demo";
  v.product_version = "1.2";
  v.file_name = "demo.exe";
  return v;
}

TEST(KivpackResources, VersionWrittenOthersKept) {
  Bytes b = image();
  std::string problem;
  ASSERT_TRUE(kivpack::rewrite_resources(b, version(), nullptr, problem)) << problem;
  Bytes v;
  ASSERT_TRUE(kivpack::version_resource(version(), v, problem)) << problem;
  const Tree tree = read_tree(b);
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.at({24, 1, 0x409}), Bytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(tree.at({16, 1, 0x409}), v);
  // The section holds the tree; the relocations follow it in memory and in
  // the file, their bytes unchanged, and the headers say so.
  const uint32_t tree_size = get(b, section(0) + 8, 4), raw_size = get(b, section(0) + 16, 4);
  EXPECT_EQ(get(b, kDirectories + 8 * 2 + 4, 4), tree_size);
  EXPECT_EQ(raw_size % 0x200, 0u);
  EXPECT_GE(raw_size, tree_size);
  const uint32_t reloc_address = get(b, section(1) + 12, 4), reloc_at = get(b, section(1) + 20, 4);
  EXPECT_EQ(reloc_address, (kRsrcAddress + tree_size + 0xFFF) / 0x1000 * 0x1000);
  EXPECT_EQ(get(b, kDirectories + 8 * 5, 4), reloc_address);
  EXPECT_EQ(reloc_at, kRsrc + raw_size);
  EXPECT_EQ(b.size(), reloc_at + 0x200);
  EXPECT_EQ(b[reloc_at], 0xA0);
  EXPECT_EQ(b[reloc_at + 15], 0xAF);
  EXPECT_EQ(get(b, kOptional + 56, 4), reloc_address + 0x1000);
  EXPECT_EQ(get(b, kOptional + 8, 4), 0x400 + raw_size - 0x200);
}

TEST(KivpackResources, IconReplacesIconsAndGrowsTheSection) {
  // A .ico file of two images of 3,000 and 5,000 bytes: the section grows
  // past its page, so the relocations move a page further.
  Bytes ico = {0, 0, 1, 0, 2, 0};
  const uint32_t sizes[] = {3000, 5000};
  uint32_t at = 6 + 32;
  for (int i = 0; i < 2; i++) {
    Bytes e(16, 0);
    e[0] = e[1] = static_cast<uint8_t>(32 + 16 * i);
    put(e, 4, 1, 2), put(e, 6, 32, 2), put(e, 8, sizes[i], 4), put(e, 12, at, 4);
    ico.insert(ico.end(), e.begin(), e.end());
    at += sizes[i];
  }
  for (int i = 0; i < 2; i++) ico.insert(ico.end(), sizes[i], static_cast<uint8_t>(0x11 * (i + 1)));
  Bytes b = image();
  std::string problem;
  ASSERT_TRUE(kivpack::rewrite_resources(b, version(), &ico, problem)) << problem;
  const Tree tree = read_tree(b);
  EXPECT_EQ(tree.size(), 5u);
  EXPECT_EQ(tree.at({3, 1, 0x409}), Bytes(3000, 0x11));
  EXPECT_EQ(tree.at({3, 2, 0x409}), Bytes(5000, 0x22));
  const Bytes& group = tree.at({14, 1, 0x409});
  ASSERT_EQ(group.size(), 6u + 2 * 14);
  EXPECT_EQ(get(group, 6 + 12, 2), 1u);
  EXPECT_EQ(get(group, 6 + 14 + 12, 2), 2u);
  EXPECT_EQ(get(group, 6 + 14 + 8, 4), 5000u);
  EXPECT_GE(get(b, section(1) + 12, 4), 0x4000u);
  EXPECT_EQ(get(b, kDirectories + 8 * 5, 4), get(b, section(1) + 12, 4));
}

// Trees and layouts that are refused, the image left as it was.
TEST(KivpackResources, RefusesDamagedTreesAndLayouts) {
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    int width;
    const char* problem;
  } cases[] = {
      {"a type directory that is the root again", kRsrc + 20, 0x80000000u, 4, "its resources are damaged"},
      {"a directory beyond the section", kRsrc + 20, 0x80001000u, 4, "its resources are damaged"},
      {"more entries than the section holds", kRsrc + 14, 0xFFFF, 2, "its resources are damaged"},
      {"a name beyond the section", kRsrc + 0x18 + 16, 0x80000F00u, 4, "its resources are damaged"},
      {"data before the section", kRsrc + 0x48, kRsrcAddress - 4, 4, "its resources are damaged"},
      {"data beyond the section", kRsrc + 0x48 + 4, 0x7FFFFFFF, 4, "its resources are damaged"},
      {"a language entry that leads to a directory", kRsrc + 0x30 + 20, 0x80000000u, 4, "its resources are damaged"},
      {"no resource directory", kDirectories + 8 * 2, 0, 4, "it has no resource section"},
      {"another section behind the resources", section(1) + 0, '.', 1, ""},
      {"a data directory behind the resources", kDirectories + 8 * 6, 0x2000, 4,
       "a data directory lies behind its resources"},
  };
  for (const Case& c : cases) {
    Bytes b = image();
    if (std::string(c.what) == "another section behind the resources") {
      put(b, kDirectories + 8 * 5, 0, 4);  // the section behind is no longer the relocations
    } else {
      put(b, c.at, c.value, c.width);
    }
    const Bytes before = b;
    std::string problem;
    EXPECT_FALSE(kivpack::rewrite_resources(b, version(), nullptr, problem)) << c.what;
    const std::string want = *c.problem ? c.problem : "a section other than the base relocations follows its resources";
    EXPECT_EQ(problem, want) << c.what;
    EXPECT_TRUE(b == before) << c.what;
  }
  // A tree that names the same bytes over and over: every one of 200 type
  // entries leads to the same names, so the resources' bytes would be copied
  // 200 times over.
  Bytes b = image();
  b.resize(0x600 + 0x800);  // room in the section for the entries
  put(b, section(0) + 16, 0xA00, 4);
  put(b, section(0) + 8, 0xA00, 4);
  std::copy(b.begin() + kReloc, b.begin() + kReloc + 0x200, b.begin() + 0xC00);
  put(b, section(1) + 20, 0xC00, 4);
  Bytes root(16 + 8 * 200, 0);
  put(root, 14, 200, 2);
  for (uint32_t i = 0; i < 200; i++) put(root, 16 + 8 * i, 100 + i, 4), put(root, 20 + 8 * i, 0x80000018u, 4);
  std::copy(b.begin() + kRsrc + 0x18, b.begin() + kRsrc + 0x60, b.begin() + kRsrc + 0x700);
  std::copy(root.begin(), root.end(), b.begin() + kRsrc);
  // The type directory, names and data moved to 0x700 of the section.
  put(b, kRsrc + 16 + 4, 0x80000700u, 4);
  for (uint32_t i = 0; i < 200; i++) put(b, kRsrc + 20 + 8 * i, 0x80000700u, 4);
  put(b, kRsrc + 0x700 + 20, 0x80000718u, 4);
  put(b, kRsrc + 0x718 + 20, 0x730, 4);
  put(b, kRsrc + 0x730, kRsrcAddress + 0x740, 4);
  put(b, kRsrc + 0x730 + 4, 40, 4);
  std::string problem;
  EXPECT_FALSE(kivpack::rewrite_resources(b, version(), nullptr, problem));
  EXPECT_EQ(problem, "its resources are damaged");
}

}  // namespace
