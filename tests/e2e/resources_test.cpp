// A Windows file's resources, read back from what kivpack made by the
// mingw-w64 resource compiler (windres, which reads a PE's resources as
// Windows does): the manifest the module carries, the version resource
// kivpack writes from its options or from OUTPUT's name, and the icon,
// the module's own or one given with --icon. The headers stay consistent
// (section table, image size, data directories, checksum over the whole
// file), and the file still runs as before under wine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kivpack/kivpack.h"
#include "kivpack/kivpack_test_util.h"
#include "support/signing.h"
#include "support/targets.h"

namespace {

using testsupport::Bytes;
using testsupport::RunResult;

uint32_t le(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b.at(at + static_cast<size_t>(i));
  return v;
}

struct Resource {
  uint32_t type, name, language;
  Bytes data;
};

// The resources windres reads from exe, written as a .res file: a header per
// resource (sizes, type and name as 0xFFFF and a number, language) and its
// bytes, each on a 4-byte boundary. Only numbered types and names are kept.
std::vector<Resource> resources_of(const std::string& windres, const std::string& exe, const std::string& res) {
  testsupport::RunOptions o;
  o.no_stdin = true;
  o.args = {"-i", exe, "-O", "res", "-o", res};
  RunResult r = testsupport::run_program(windres, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Resource> out;
  if (r.exit_code != 0) return out;
  const Bytes b = testsupport::read_file(res);
  for (size_t at = 0; at + 32 <= b.size();) {
    const uint32_t data_size = le(b, at, 4), header_size = le(b, at + 4, 4);
    if (le(b, at + 8, 2) == 0xFFFF && le(b, at + 12, 2) == 0xFFFF && data_size != 0) {
      Resource x{le(b, at + 10, 2), le(b, at + 14, 2), le(b, at + 22, 2), {}};
      x.data.assign(b.begin() + static_cast<long>(at + header_size),
                    b.begin() + static_cast<long>(at + header_size + data_size));
      out.push_back(x);
    }
    at = (at + header_size + data_size + 3) / 4 * 4;
  }
  return out;
}

const Resource* find(const std::vector<Resource>& list, uint32_t type, uint32_t name) {
  for (const Resource& r : list) {
    if (r.type == type && r.name == name) return &r;
  }
  return nullptr;
}

// windres's account of the version resource, from "1 VERSIONINFO" to its END.
std::string version_text(const std::string& windres, const std::string& exe) {
  testsupport::RunOptions o;
  o.no_stdin = true;
  o.args = {"-i", exe, "-O", "rc"};
  RunResult r = testsupport::run_program(windres, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  size_t from = r.out.find("1 VERSIONINFO");
  if (from == std::string::npos) return "";
  size_t to = r.out.find("\nEND\n", from);
  return r.out.substr(from, to == std::string::npos ? std::string::npos : to + 5 - from);
}

// The PE checksum as Windows computes it: the file's 16-bit words summed
// with end-around carry, the checksum field itself as zero, plus the length.
uint32_t checksum_of(const Bytes& b, size_t field) {
  uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    if (i == field || i == field + 2) continue;
    sum += b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint32_t>(((sum & 0xFFFF) + (sum >> 16)) + b.size());
}

// The headers describe the file as it is: sections in order without
// overlaps, in the file and in memory; the image size, the resource and
// relocation directories where their sections are; the checksum right.
void expect_consistent(const Bytes& b, const std::string& what) {
  const size_t pe = le(b, 0x3C, 4), optional = pe + 24;
  const unsigned sections = le(b, pe + 6, 2);
  const size_t table = optional + le(b, pe + 20, 2);
  const uint32_t section_alignment = le(b, optional + 32, 4);
  uint32_t raw_end = 0, address_end = 0;
  for (unsigned i = 0; i < sections; i++) {
    const size_t h = table + 40 * i;
    const std::string name(reinterpret_cast<const char*>(&b[h]), strnlen(reinterpret_cast<const char*>(&b[h]), 8));
    const uint32_t vsize = le(b, h + 8, 4), address = le(b, h + 12, 4), raw_size = le(b, h + 16, 4),
                   raw_at = le(b, h + 20, 4);
    EXPECT_GE(address, address_end) << what << ": " << name << " overlaps the section before it in memory";
    address_end = address + (vsize + section_alignment - 1) / section_alignment * section_alignment;
    if (raw_size != 0) {
      EXPECT_GE(raw_at, raw_end) << what << ": " << name << " overlaps the section before it in the file";
      raw_end = raw_at + raw_size;
    }
    if (name == ".rsrc") {
      EXPECT_EQ(le(b, optional + 112 + 8 * 2, 4), address) << what;
      EXPECT_EQ(le(b, optional + 112 + 8 * 2 + 4, 4), vsize) << what;
      EXPECT_LE(vsize, raw_size) << what;
    }
    if (name == ".reloc") {
      EXPECT_EQ(le(b, optional + 112 + 8 * 5, 4), address) << what;
    }
  }
  EXPECT_EQ(le(b, optional + 56, 4), address_end) << what << ": the image size";
  EXPECT_LE(raw_end, b.size()) << what;
  EXPECT_EQ(kivpack::module_image_end(b), raw_end) << what << ": the archive follows the last section";
  EXPECT_EQ(le(b, optional + 64, 4), checksum_of(b, optional + 64)) << what << ": the checksum";
}

// A .ico file of one 48x48 image in 32-bit colour: larger than the
// module's own icons, so that the resources grow by pages and the
// relocations behind them move.
Bytes icon_file() {
  Bytes image;
  auto add = [&](uint32_t v, int n) {
    for (int i = 0; i < n; i++) image.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  add(40, 4), add(48, 4), add(96, 4), add(1, 2), add(32, 2);
  for (int i = 0; i < 6; i++) add(0, 4);
  for (int p = 0; p < 48 * 48; p++) add(0xFF0000FFu + static_cast<uint32_t>(p % 256) * 0x100, 4);
  for (int row = 0; row < 48; row++) add(0, 4), add(0, 4);  // the mask: all shown
  Bytes f = {0, 0, 1, 0, 1, 0, 48, 48, 0, 0, 1, 0, 32, 0};
  for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(image.size() >> (8 * i)));
  f.insert(f.end(), {22, 0, 0, 0});
  f.insert(f.end(), image.begin(), image.end());
  return f;
}

class WindowsResources : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = testsupport::find_target("windows-x86_64");
    if (target_ == nullptr) GTEST_SKIP() << "no windows-x86_64 module was built";
    windres_ = testsupport::find_program("x86_64-w64-mingw32-windres");
    if (windres_.empty()) GTEST_SKIP() << "x86_64-w64-mingw32-windres is not installed (binutils-mingw-w64-x86-64)";
    kivtest::make_dir(dir_ / "in");
    testsupport::write_file(dir_ / "in/readme.txt", kivtest::text_lines(200, 4));
  }

  std::string make(const std::string& name, std::vector<std::string> options) {
    kivtest::make_dir(dir_ / name);
    const std::string exe = dir_ / (name + "/setup.exe");
    options.insert(options.begin(), {"-q", "--target", "windows-x86_64"});
    options.insert(options.end(), {exe, dir_ / "in"});
    RunResult r = kivtest::kivpack(options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return exe;
  }

  const testsupport::Target* target_ = nullptr;
  std::string windres_;
  testsupport::TempDir dir_;
};

TEST_F(WindowsResources, ManifestVersionAndIconAreReadBack) {
  testsupport::write_file(dir_ / "my.ico", icon_file());
  const std::string plain = make("plain", {});
  const std::string named =
      make("named", {"--product-name", "Grüße Tool", "--product-version", "3.1.4-beta", "--company", "ACME Ltd",
                     "--description", "Installs the tool", "--icon", dir_ / "my.ico"});

  // The version resource: OUTPUT's name where no option says otherwise.
  EXPECT_EQ(version_text(windres_, plain),
            "1 VERSIONINFO\n FILEFLAGSMASK 0x3f\n"  // windres leaves out a version of 0
            " FILEOS 0x40004\n FILETYPE 0x1\nBEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904B0\"\n"
            "    BEGIN\n      VALUE \"FileDescription\", \"setup\"\n      VALUE \"InternalName\", \"setup\"\n"
            "      VALUE \"OriginalFilename\", \"setup.exe\"\n      VALUE \"ProductName\", \"setup\"\n    END\n  END\n"
            "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n");
  EXPECT_EQ(version_text(windres_, named),
            "1 VERSIONINFO\n FILEVERSION 3, 1, 4, 0\n PRODUCTVERSION 3, 1, 4, 0\n FILEFLAGSMASK 0x3f\n"
            " FILEOS 0x40004\n FILETYPE 0x1\nBEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904B0\"\n"
            "    BEGIN\n      VALUE \"CompanyName\", \"ACME Ltd\"\n"
            "      VALUE \"FileDescription\", \"Installs the tool\"\n      VALUE \"FileVersion\", \"3.1.4-beta\"\n"
            "      VALUE \"InternalName\", \"setup\"\n      VALUE \"OriginalFilename\", \"setup.exe\"\n"
            "      VALUE \"ProductName\", L\"Gr\\374\\337e Tool\"\n      VALUE \"ProductVersion\", \"3.1.4-beta\"\n"
            "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n");

  const Bytes manifest = testsupport::read_file(std::string(VUVODO_SOURCE_DIR) + "/src/platform/module_win32.manifest");
  const Bytes default_icon = testsupport::read_file(std::string(VUVODO_SOURCE_DIR) + "/src/platform/module_win32.ico");
  const Bytes my_icon = icon_file();
  for (const std::string& exe : {plain, named}) {
    const std::vector<Resource> list = resources_of(windres_, exe, dir_ / "out.res");
    // The manifest (type 24, number 1: the one Windows reads at start-up),
    // as the module carries it, whatever kivpack changed.
    const Resource* m = find(list, 24, 1);
    ASSERT_NE(m, nullptr) << exe;
    EXPECT_TRUE(m->data == manifest) << exe;
    // The icon: a group (type 14) whose entries name the images (type 3).
    const Bytes& ico = exe == plain ? default_icon : my_icon;
    const Resource* group = find(list, 14, 1);
    ASSERT_NE(group, nullptr) << exe;
    const uint32_t count = le(ico, 4, 2);
    ASSERT_EQ(group->data.size(), 6 + 14 * count) << exe;
    EXPECT_EQ(le(group->data, 4, 2), count) << exe;
    unsigned images = 0;
    for (const Resource& r : list) images += r.type == 3;
    EXPECT_EQ(images, count) << exe << ": the module's own icons are gone";
    for (uint32_t i = 0; i < count; i++) {
      const size_t e = 6 + 16 * i, g = 6 + 14 * i;
      EXPECT_TRUE(Bytes(group->data.begin() + g, group->data.begin() + g + 12) ==
                  Bytes(ico.begin() + e, ico.begin() + e + 12))
          << exe << ": entry " << i;
      const Resource* image = find(list, 3, le(group->data, g + 12, 2));
      ASSERT_NE(image, nullptr) << exe << ": entry " << i;
      const uint32_t size = le(ico, e + 8, 4), at = le(ico, e + 12, 4);
      EXPECT_TRUE(image->data == Bytes(ico.begin() + at, ico.begin() + at + size)) << exe << ": image " << i;
    }
    expect_consistent(testsupport::read_file(exe), exe);
  }
  EXPECT_GT(kivpack::module_image_end(testsupport::read_file(named)),
            kivpack::module_image_end(testsupport::read_file(plain)) + 8192)
      << "the larger icon moved what follows the resources";

  // The manifest: well-formed XML that asks for no elevation, long paths on,
  // and leaves the code page alone (names beyond ASCII go through the wide
  // API; a UTF-8 code page would also change the OEM one that DOS names use).
  const std::string text(manifest.begin(), manifest.end());
  for (const char* part : {"level=\"asInvoker\"", "<longPathAware", ">true</longPathAware>", "<supportedOS Id="}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(text.find("activeCodePage"), std::string::npos);
  const std::string python = testsupport::find_program("python3");
  if (python.empty()) {
    std::printf("python3 is not installed: the manifest's XML is not parsed\n");
  } else {
    testsupport::RunOptions o;
    o.no_stdin = true;
    o.args = {"-c", "import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])",
              std::string(VUVODO_SOURCE_DIR) + "/src/platform/module_win32.manifest"};
    RunResult r = testsupport::run_program(python, o);
    EXPECT_EQ(r.exit_code, 0) << "the manifest is no well-formed XML: " << r.err;
  }

  // Both run under wine as unkiv reads them, named setup.exe and asking for
  // nothing before they start; and sign as any file does.
  if (!target_->missing.empty()) GTEST_SKIP() << target_->missing;
  for (const std::string& exe : {plain, named}) {
    testsupport::RunOptions o;
    o.args = {"-t"};
    o.no_stdin = true;
    RunResult got = testsupport::run_on(*target_, exe, o);
    o.args.insert(o.args.begin(), exe);
    RunResult want = testsupport::run_program(testsupport::unkiv_path(), o);
    const std::string frame = "Processing archive: ";
    auto body = [&](const std::string& out) { return out.substr(out.find('\n', out.find(frame)) + 1); };
    EXPECT_EQ(got.exit_code, 0) << exe << got.out << got.err;
    EXPECT_EQ(body(got.out), body(want.out)) << exe;
    if (testsupport::signer().missing().empty()) {
      EXPECT_EQ(testsupport::signer().sign(exe, exe + ".signed").exit_code, 0);
      EXPECT_EQ(testsupport::signer().verify(exe + ".signed").exit_code, 0);
    }
  }
}

// What kivpack refuses: an icon that is no .ico file or whose image lies
// beyond it, a version that is no version, and the options where no Windows
// module is written. Nothing is written then.
TEST_F(WindowsResources, RefusesWhatCannotBeWritten) {
  Bytes cut = icon_file();
  cut.resize(cut.size() - 1);
  testsupport::write_file(dir_ / "cut.ico", cut);
  testsupport::write_file(dir_ / "text.ico", std::string("not an icon\n"));
  const std::string out = dir_ / "x.exe";
  struct Case {
    std::vector<std::string> options;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"--target", "windows-x86_64", "--icon", dir_ / "text.ico"},
       1,
       "kivpack: cannot use the icon '" + (dir_ / "text.ico") + "': it is no .ico file\n"},
      {{"--target", "windows-x86_64", "--icon", dir_ / "cut.ico"},
       1,
       "kivpack: cannot use the icon '" + (dir_ / "cut.ico") + "': its image 1 lies beyond the file\n"},
      {{"--target", "windows-x86_64", "--product-version", "beta"},
       2,
       "kivpack: --product-version must start with a number (1.2 or 1.2.3.4, each part at most 65535), not "
       "'beta' (see kivpack --help)\n"},
      {{"--target", "windows-x86_64", "--product-version", "1.70000"},
       2,
       "kivpack: --product-version must start with a number (1.2 or 1.2.3.4, each part at most 65535), not "
       "'1.70000' (see kivpack --help)\n"},
      {{"--target", "linux-x86_64", "--company", "ACME"},
       1,
       "kivpack: --icon and the version options are for Windows files, and the built-in linux-x86_64 module is no "
       "Windows module\n"},
      {{"--archive-only", "--company", "ACME"},
       2,
       "kivpack: --archive-only writes no program: --icon and the version options need a module (see kivpack "
       "--help)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {out, dir_ / "in"});
    RunResult r = kivtest::kivpack(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(testsupport::file_exists(out)) << c.err;
  }
}

}  // namespace

namespace {

// A module given with --module whose resources kivpack cannot rewrite (here:
// none at all) is used as it is, with a warning; asked for a version or an
// icon, kivpack refuses it.
TEST_F(WindowsResources, AModuleWithoutResourcesIsUsedAsItIs) {
  Bytes module = testsupport::read_file(target_->module);
  const size_t resources = le(module, 0x3C, 4) + 24 + 112 + 8 * 2;
  std::fill(module.begin() + static_cast<long>(resources), module.begin() + static_cast<long>(resources + 8), 0);
  testsupport::write_file(dir_ / "bare.exe", module);
  RunResult r = kivtest::kivpack({"-m", dir_ / "bare.exe", dir_ / "x.exe", dir_ / "in"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "kivpack: warning: '" + (dir_ / "bare.exe") +
                       "' keeps its own version information: it has no resource section\n");
  // The module as it was, but for the checksum, which covers the archive.
  Bytes made = testsupport::read_file(dir_ / "x.exe");
  const size_t checksum = le(module, 0x3C, 4) + 24 + 64;
  EXPECT_EQ(le(made, checksum, 4), checksum_of(made, checksum));
  std::copy(module.begin() + static_cast<long>(checksum), module.begin() + static_cast<long>(checksum + 4),
            made.begin() + static_cast<long>(checksum));
  EXPECT_TRUE(Bytes(made.begin(), made.begin() + static_cast<long>(module.size())) == module);
  r = kivtest::kivpack({"-m", dir_ / "bare.exe", "--company", "ACME", dir_ / "y.exe", dir_ / "in"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kivpack: cannot set the version information or icon of '" + (dir_ / "bare.exe") +
                       "': it has no resource section\n");
  EXPECT_FALSE(testsupport::file_exists(dir_ / "y.exe"));
}

}  // namespace
