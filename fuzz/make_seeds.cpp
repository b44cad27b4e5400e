// Writes the seed corpus of the fuzz targets into <dir>/archive,
// <dir>/decode, <dir>/select, <dir>/run, <dir>/extract and <dir>/image_end, made only by this project's own
// writer, compressor and test stream generator: small archives (stored, compressed,
// garbled, directories, extended headers, paths from other systems, long
// texts), compressed streams of every edge case the tests know,
// selections from the examples of the selection rules, and small ELF and
// PE headers (unsigned, signed, with symbols).
//
// Usage: make_seeds DIR
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"
#include "oracle_streams.h"
#include "pack/archive_writer.h"
#include "pack/compress.h"
#include "support/archive_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// main sets this before it calls the seed functions; save builds every path from it.
std::string out_dir;
int written = 0;

// Writes one seed, replacing a file of the same name. The target's directory must exist already,
// since fopen creates none. Any failure ends the program with status 1, so an incomplete corpus is
// not reported as a success.
void save(const std::string& target, const std::string& name, const Bytes& bytes) {
  std::string path = out_dir + "/" + target + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  // The order matters: fwrite and fclose run only on an opened file. The result of fclose counts
  // too, because buffered bytes may reach the disk only there, and a full disk would otherwise go
  // unnoticed.
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
    fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    exit(1);
  }
  written++;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Compressible text that depends on size alone: the size seeds the generator, so every run of the
// program yields the same bytes. Words are appended whole until the size is reached, and the
// resize cuts the last one. The modulus 8 must match the number of words.
Bytes sample_text(size_t size) {
  static const char* words[] = {"the ", "archive ", "module ", "entry ", "window ", "code ", "table ", "\n"};
  std::mt19937_64 rng(size);
  Bytes b;
  while (b.size() < size) {
    const char* w = words[rng() % 8];
    b.insert(b.end(), w, w + strlen(w));
  }
  b.resize(size);
  return b;
}

// Incompressible counterpart of sample_text. It takes the low byte of each raw draw, and the
// standard fixes the output of mt19937_64, so a given size and seed give the same bytes with any
// library.
Bytes random_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(size);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// ---- archives ----

// The smallest executable header the module reads its image's end from: an
// ELF64 file header alone (64 bytes, no program or section headers).
Bytes elf_stub() {
  Bytes h(64, 0);
  h[0] = 0x7F, h[1] = 'E', h[2] = 'L', h[3] = 'F';
  h[4] = 2;      // 64-bit
  h[5] = 1;      // little-endian
  h[6] = 1;      // version
  h[0x34] = 64;  // e_ehsize
  return h;
}

// An archive seed for the scan target, and the same file behind an
// executable header for the whole-run and extraction targets, once for
// each of a few kinds of run.
void save_archive(const std::string& name, const Bytes& file) {
  save("archive", name, file);
  Bytes run_input = elf_stub();
  run_input.insert(run_input.end(), file.begin(), file.end());
  // In the run target's flag byte, 0x00 is a plain test, 0x02 a verbose listing, and 0x05 a
  // listing (1) with the g switch and its password (4).
  for (uint8_t flags : {0x00, 0x02, 0x05}) {
    // The braces make a vector of one element holding flags; parentheses would make one of flags
    // zero bytes.
    Bytes b = {flags};
    b.insert(b.end(), run_input.begin(), run_input.end());
    save("run", name + "-" + std::to_string(flags), b);
  }
  for (uint8_t flags : {0x00, 0x01, 0x07}) {
    Bytes b = {flags};
    b.insert(b.end(), run_input.begin(), run_input.end());
    save("extract", name + "-" + std::to_string(flags), b);
  }
}

Bytes with_prefix(const Bytes& archive) {
  // Bytes before the archive, with a false header id among them.
  Bytes out(48, 0x90);
  // The decoy makes the scan reject a match on the id alone and go on to the real header at offset
  // 48. Behind the id, 0x40 0x00 reads as a little-endian length of 64, which from offset 14 runs
  // past the prefix into the real archive.
  out[10] = 0x60;
  out[11] = 0xEA;
  out[12] = 0x40;
  out[13] = 0x00;
  out.insert(out.end(), archive.begin(), archive.end());
  return out;
}

pack::HeaderFields fields(const std::string& path, int type = kiv::kTypeBinary) {
  pack::HeaderFields f;
  f.path = path;
  f.file_type = static_cast<uint8_t>(type);
  f.timestamp = 0x5A8C6C21;
  // Only a backslash separates here: "DOC\\SUB\\C.TXT" has its last one at index 7 and gets
  // base_offset 8, while a path without any, such as one written with '/', gets 0.
  size_t slash = path.find_last_of('\\');
  f.base_offset = static_cast<uint16_t>(slash == std::string::npos ? 0 : slash + 1);
  return f;
}

// Adds data in compressed form, garbled as well if a password is given. The fields come by value,
// so the method and flags set here do not reach the caller's copy.
void add_compressed(testsupport::ArchiveWriter& w, pack::HeaderFields f, const Bytes& data,
                    const char* password = nullptr) {
  f.method = kiv::kMethodCompressed;
  Bytes packed = pack::compress(data.data(), data.size(), 6);
  if (password != nullptr) {
    f.flags |= kiv::kFlagGarbled;
    f.garble_modifier = 0x5C;
    // Garbling comes after compression and works in place on the packed bytes. The modifier used
    // here must be the one stored in the header, or a reader with the right password could not
    // undo it.
    pack::garble(packed.data(), packed.size(), password, f.garble_modifier);
  }
  w.add_entry(f, data, packed);
}

// Each block builds one archive from scratch: the writer fills the block's buffer, which is
// complete only after end_marker, and save_archive then stores it in all its variants.
void archive_seeds() {
  {
    Bytes a;
    testsupport::ArchiveWriter w(a);
    w.main_header(fields("EMPTY.EXE"));
    w.end_marker();
    save_archive("empty", with_prefix(a));
  }
  {
    Bytes a;
    testsupport::ArchiveWriter w(a);
    pack::HeaderFields m = fields("DEMO.EXE");
    m.comment = "A small archive\nwith a comment";
    w.main_header(m);
    w.add_stored(fields("A.TXT", kiv::kTypeText), text_bytes("line one\nline two\n"));
    w.add_stored(fields("DOC\\B.BIN"), random_bytes(300, 1));
    add_compressed(w, fields("DOC\\SUB\\C.TXT", kiv::kTypeText), sample_text(5000));
    add_compressed(w, fields("D.BIN"), random_bytes(2000, 2));
    pack::HeaderFields dir = fields("DOC\\EMPTY", kiv::kTypeDirectory);
    w.local_header(dir);
    w.end_marker();
    save_archive("mixed", with_prefix(a));
  }
  {
    Bytes a;
    testsupport::ArchiveWriter w(a);
    w.main_header(fields("SECRET.EXE"));
    pack::HeaderFields f = fields("S.TXT", kiv::kTypeText);
    Bytes plain = sample_text(700);
    Bytes garbled = plain;
    // This entry is garbled without compression, under "pw", the password the run target uses with
    // its g switch. The next entry uses "secret", so no single one of these two passwords fits
    // both.
    pack::garble(garbled.data(), garbled.size(), "pw", 0x11);
    f.flags = kiv::kFlagGarbled;
    f.garble_modifier = 0x11;
    w.add_entry(f, plain, garbled);
    add_compressed(w, fields("G.BIN"), sample_text(3000), "secret");
    w.end_marker();
    save_archive("garbled", with_prefix(a));
  }
  {
    Bytes a;
    testsupport::ArchiveWriter w(a);
    pack::HeaderFields m = fields("EXT.EXE");
    m.flags = kiv::kFlagSecured;
    m.file_crc = 1234;
    m.extended = {Bytes(5, 1), Bytes(300, 2)};
    w.main_header(m);
    pack::HeaderFields f = fields(
        "usr/share/\xAF"
        "x.txt",
        kiv::kTypeText);
    f.host_os = kiv::kHostUnix;
    f.flags = kiv::kFlagSlashSeparator;
    f.extended = {Bytes(1, 9)};
    w.add_stored(f, text_bytes("unix text\n"));
    pack::HeaderFields long_one = fields(std::string(600, 'P'));
    long_one.comment = std::string(2100, 'c');
    w.add_stored(long_one, text_bytes("x"));
    w.end_marker();
    save_archive("extended-unix-long", with_prefix(a));
  }
  {
    // Unix items: modes and times, a folder, links that stay inside and
    // links that do not, a damaged item.
    Bytes a;
    testsupport::ArchiveWriter w(a);
    w.main_header(fields("LINKS.EXE"));
    pack::HeaderFields d = fields("tree", kiv::kTypeDirectory);
    d.extended = {pack::unix_item(0, 0700, 978310861, 5)};
    w.add_stored(d, {});
    pack::HeaderFields x = fields("tree\\app");
    x.extended = {pack::unix_item(0, 04755, 1600000001, 123456789)};
    w.add_stored(x, text_bytes("#!/bin/sh\n"));
    // Seen from the folder tree, where the link lies, "app" and "../tree/app" both lead to
    // tree/app. "../../up" climbs one level above the root, "/etc/passwd" is absolute, and
    // "x/../../y" climbs out of tree but ends at y in the root. All five entries share one path,
    // and each also stores its target as its data.
    for (const char* target : {"app", "../tree/app", "../../up", "/etc/passwd", "x/../../y"}) {
      pack::HeaderFields l = fields("tree\\l");
      l.extended = {pack::unix_item(kiv::kUnixFlagLink, 0777, 1600000002, 0, target)};
      w.add_stored(l, text_bytes(target));
    }
    pack::HeaderFields bad = fields("tree\\bad");
    Bytes item = pack::unix_item(0, 0644, 7, 0);
    // The fixed part is 21 bytes: a 4-byte tag, then 1 + 2 + 8 + 4 + 2. Cut to 19, the item ends
    // just before target_length, so the header reader should meet it as damaged (unix_item 2) and
    // treat the entry as a plain DOS entry.
    item.resize(19);  // too short for its fields
    bad.extended = {item};
    w.add_stored(bad, text_bytes("bad"));
    w.end_marker();
    save_archive("unix-items", with_prefix(a));
  }
}

// ---- decoder inputs ----

Bytes decode_input(const oracle::Input& in, bool file_ends_early = false) {
  // Lays out one decoder case: flags, garble modifier, password length less one, password, three
  // bytes of original size, two bytes of relation between compressed size and data, then the data.
  // Numbers are little-endian. The order and widths are a format shared with the decode target, so
  // a change here needs the same change there.
  Bytes b;
  uint8_t flags =
      static_cast<uint8_t>((in.garbled ? 1 : 0) | (in.method == 0 ? 2 : 0) | (in.original_size >= (1u << 14) ? 16 : 0));
  b.push_back(flags);
  b.push_back(in.garble_modifier);
  // An empty password becomes "k" and a long one is cut to 8 characters, so the length less one
  // lies in 0 to 7 and cannot wrap below zero.
  std::string pw = in.password.empty() ? "k" : in.password.substr(0, 8);
  b.push_back(static_cast<uint8_t>(pw.size() - 1));
  b.insert(b.end(), pw.begin(), pw.end());
  // The size is kept modulo 2^20 and so fits three bytes: 70000 is 0x11170 and is written as 70 11
  // 01.
  uint32_t size = in.original_size % (1u << 20);
  b.push_back(static_cast<uint8_t>(size));
  b.push_back(static_cast<uint8_t>(size >> 8));
  b.push_back(static_cast<uint8_t>(size >> 16));
  // The top two bits select the case and the low 13 carry a number. 0 means the sizes agree, 1
  // that the compressed size exceeds the data by that number, 2 that the number is the compressed
  // size itself. With 100 bytes declared and 90 present, relation is 0x400A, written as 0A 40.
  unsigned relation = 0;
  if (file_ends_early) relation = 1u << 14 | ((in.compressed_size - in.data.size()) & 0x1FFF);
  else if (in.compressed_size < in.data.size()) relation = 2u << 14 | (in.compressed_size & 0x1FFF);
  b.push_back(static_cast<uint8_t>(relation));
  b.push_back(static_cast<uint8_t>(relation >> 8));
  b.insert(b.end(), in.data.begin(), in.data.end());
  return b;
}

// Compresses data into a decoder input whose compressed size equals the bytes present, so
// decode_input writes relation 0 for it. Garbling is done last and in place, which leaves the
// sizes as they are.
oracle::Input packed_input(const Bytes& data, int level, const char* password = nullptr) {
  oracle::Input in;
  in.data = pack::compress(data.data(), data.size(), level);
  in.compressed_size = static_cast<uint32_t>(in.data.size());
  in.original_size = static_cast<uint32_t>(data.size());
  if (password != nullptr) {
    in.garbled = true;
    in.password = password;
    in.garble_modifier = 0xA7;
    pack::garble(in.data.data(), in.data.size(), password, in.garble_modifier);
  }
  return in;
}

void decode_seeds() {
  save("decode", "packed-empty", decode_input(packed_input({}, 6)));
  save("decode", "packed-one", decode_input(packed_input(text_bytes("x"), 6)));
  save("decode", "packed-text", decode_input(packed_input(sample_text(20000), 9)));
  save("decode", "packed-random", decode_input(packed_input(random_bytes(3000, 3), 1)));
  save("decode", "packed-run-70000", decode_input(packed_input(Bytes(70000, 'r'), 6)));
  save("decode", "packed-window", decode_input(packed_input(sample_text(kiv::kWindowSize), 6)));
  save("decode", "packed-garbled", decode_input(packed_input(sample_text(4000), 6, "pass")));

  // One generator serves all the shapes in turn, so each stream depends on those made before it. A
  // shape added or changed anywhere but at the end alters the seeds that follow.
  std::mt19937_64 rng(99);
  struct Shape {
    const char* name;
    oracle::StreamShape shape;
  };
  std::vector<Shape> shapes;
  oracle::StreamShape s;
  s.size = 3000;
  s.prefer_single = true;
  shapes.push_back({"gen-single-forms", s});
  // Resetting to the defaults keeps the options of one shape out of the next.
  s = {};
  s.size = 4000;
  s.deep_codes = true;
  shapes.push_back({"gen-deep-codes", s});
  s = {};
  s.size = 1500;
  s.max_block = 7;
  shapes.push_back({"gen-small-blocks", s});
  s = {};
  s.size = 60000;
  s.match_share = 0.6;
  shapes.push_back({"gen-far-matches", s});
  s = {};
  s.size = 2000;
  s.literal_alphabet = 2;
  shapes.push_back({"gen-two-literals", s});
  for (const Shape& sh : shapes) {
    oracle::Stream st = oracle::make_stream(rng, sh.shape);
    oracle::Input in;
    in.data = st.data;
    in.compressed_size = static_cast<uint32_t>(st.data.size());
    in.original_size = static_cast<uint32_t>(st.expected.size());
    save("decode", sh.name, decode_input(in));
  }

  // The number runs on across all fixtures, so an entry inserted early renames the later seeds.
  int n = 0;
  for (const oracle::Fixture& f : oracle::fixtures()) {
    for (const oracle::FixtureEntry& e : f.entries) {
      // A declared size larger than the data stands for a file that breaks off inside the entry.
      bool ends_early = e.input.compressed_size > e.input.data.size();
      save("decode", "fixture-" + std::to_string(n++), decode_input(e.input, ends_early));
    }
  }
}

// ---- selection ----

Bytes select_input(bool match_path, const std::vector<std::string>& specs, const std::string& path) {
  // 0xFF in byte 1 makes the select target work out base_offset from the path instead of taking it
  // from bytes 1 and 2.
  Bytes b = {static_cast<uint8_t>(match_path ? 1 : 0), 0xFF, 0};
  for (const std::string& spec : specs) {
    b.insert(b.end(), spec.begin(), spec.end());
    b.push_back(0);
  }
  // The path gets no terminator: the target takes the text after the last zero byte as the path,
  // so a zero here would leave it an empty one.
  b.insert(b.end(), path.begin(), path.end());
  return b;
}

// Each path yields two seeds, one with the full list and the p switch off, one with three path
// specifications and the switch on: A.TXT gives spec-0 and spec-1, and five paths give ten seeds.
void select_seeds() {
  const std::vector<std::string> specs = {"*.*",   "*.TXT",    "A.TXT",          "..\\A.TXT",
                                          "\\*.*", "DOC\\*.*", "C:\\DOC\\A.TXT", "DOC\\SUB\\*.*",
                                          "B.TXT", "*",        "A?.TXT",         "*.T?"};
  const std::vector<std::string> paths = {"A.TXT", "README", "DOC\\A.TXT", "DOC\\SUB\\A.TXT", "doc\\b.txt"};
  int n = 0;
  for (const std::string& path : paths) {
    save("select", "spec-" + std::to_string(n++), select_input(false, specs, path));
    save("select", "spec-" + std::to_string(n++), select_input(true, {"*.*", "A*.*", "C:..\\..\\A.TXT"}, path));
  }
}

}  // namespace

// Small executable images: an ELF64 file with a program header and a
// section table, and PE32+ and PE32 files with sections, COFF symbols and
// a certificate table behind an overlay.
void image_end_seeds() {
  // Stores v as width little-endian bytes at offset at. Nothing checks the range, so at + width
  // must stay within the buffer.
  auto put = [](Bytes& b, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  Bytes elf(0x600, 0);
  elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F', elf[4] = 2, elf[5] = 1;
  // One 56-byte program header at 0x40, right behind the 64-byte file header. The next line has
  // its segment cover 0x40 to 0x200 (0x40 + 0x1C0).
  put(elf, 0x20, 0x40, 8), put(elf, 0x34, 64, 2), put(elf, 0x36, 56, 2), put(elf, 0x38, 1, 2);
  put(elf, 0x48, 0x40, 8), put(elf, 0x60, 0x1C0, 8);
  // Two 64-byte section headers at 0x400, so the table ends at 0x480. Section 1, described at
  // 0x440, holds 0x200 to 0x300. The table is thus the part that reaches furthest, with 0x180
  // bytes of the file behind it.
  put(elf, 0x28, 0x400, 8), put(elf, 0x3A, 64, 2), put(elf, 0x3C, 2, 2);
  put(elf, 0x440 + 4, 1, 4), put(elf, 0x440 + 0x18, 0x200, 8), put(elf, 0x440 + 0x20, 0x100, 8);
  save("image_end", "elf64", elf);
  for (int plus = 0; plus < 2; plus++) {
    // The optional header's size follows from its 16 data directories of 8 bytes: 112 + 128 = 240
    // for PE32+, 96 + 128 = 224 for PE32. The section table starts right behind it, at 0x188 or
    // 0x178.
    const size_t pe = 0x80, optional = pe + 24, optional_size = plus ? 240 : 224, table = optional + optional_size;
    Bytes b(0x2000, 0);
    b[0] = 'M', b[1] = 'Z';
    put(b, 0x3C, pe, 4);
    b[pe] = 'P', b[pe + 1] = 'E';
    put(b, pe + 4, plus ? 0x8664 : 0x14C, 2);
    put(b, pe + 6, 2, 2);
    put(b, pe + 20, optional_size, 2);
    put(b, optional, plus ? 0x20B : 0x10B, 2);
    const size_t directories = optional + (plus ? 112 : 96);
    put(b, directories - 4, 16, 4);
    // Raw size and file offset of two 40-byte section headers: the first section fills 0x400 to
    // 0x800, the second 0x800 to 0xA00, where the sections' data ends.
    put(b, table + 16, 0x400, 4), put(b, table + 20, 0x400, 4);
    put(b, table + 40 + 16, 0x200, 4), put(b, table + 40 + 20, 0x800, 4);
    save("image_end", plus ? "pe32plus" : "pe32", b);
    // Directory 4 is the certificate table, and its address is a file offset. It runs from 0x1800
    // to 0x2000, the file's end, and leaves 0xA00 to 0x1800 as overlay.
    put(b, directories + 8 * 4, 0x1800, 4), put(b, directories + 8 * 4 + 4, 0x800, 4);
    save("image_end", plus ? "pe32plus-signed" : "pe32-signed", b);
    // Four COFF symbols of 18 bytes at 0xC00 end at 0xC48, where the string table's length, 0x20,
    // takes it to 0xC68, past the last section. The buffer is reused, so this seed is signed as
    // well.
    put(b, pe + 12, 0xC00, 4), put(b, pe + 16, 4, 4), put(b, 0xC00 + 72, 0x20, 4);
    save("image_end", plus ? "pe32plus-symbols" : "pe32-symbols", b);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  out_dir = argv[1];
  // The results of mkdir are not examined: an existing directory is fine, and one that could not
  // be made shows up when save fails to open its file. Only the last level is created, so DIR's
  // parent must exist.
  mkdir(out_dir.c_str(), 0777);
  for (const char* t : {"archive", "decode", "select", "run", "extract", "image_end"}) {
    mkdir((out_dir + "/" + t).c_str(), 0777);
  }
  archive_seeds();
  decode_seeds();
  select_seeds();
  image_end_seeds();
  printf("%d seeds in %s\n", written, out_dir.c_str());
  return 0;
}
