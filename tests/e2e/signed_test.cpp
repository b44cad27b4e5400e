// Signed Windows files, as a distributor signs them: kivpack makes the file,
// osslsigncode signs it, and the certificate table lands behind the
// archive. The archive is still found, read the same, and covered by the
// signature; a security directory that is damaged or placed anywhere a
// signing tool would not place it is refused with the usual messages, and
// no archive is ever taken from the certificate table (which a signature
// does not cover). Each layout is read by unkiv and run by the module under
// wine.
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

uint32_t get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | b.at(at + 3) << 24);
}

void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(v >> (8 * i));
}

// Where a PE32+ file's security directory entry lies.
size_t security_directory(const Bytes& b) { return get32(b, 0x3C) + 24 + 112 + 8 * 4; }

// The own path differs between unkiv and wine; nothing else in the frame does.
std::string without_own_path(std::string s) {
  const std::string key = "Processing archive: ";
  size_t at = s.find(key);
  if (at != std::string::npos) s.replace(at + key.size(), s.find('\n', at) - at - key.size(), "(own path)");
  return s;
}

class WindowsSigned : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = testsupport::find_target("windows-x86_64");
    if (target_ == nullptr) GTEST_SKIP() << "no windows-x86_64 module was built";
    if (!testsupport::signer().missing().empty()) GTEST_SKIP() << testsupport::signer().missing();
    kivtest::make_dir(dir_ / "in");
    testsupport::write_file(dir_ / "in/readme.txt", kivtest::text_lines(300, 1));
    testsupport::write_file(dir_ / "in/data.bin", kivtest::random_bytes(30000, 2));
    RunResult r = kivtest::kivpack({"-q", "--target", "windows-x86_64", dir_ / "app.exe", dir_ / "in"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    unsigned_ = testsupport::read_file(dir_ / "app.exe");
    image_end_ = kivpack::module_image_end(unsigned_);
    ASSERT_GT(image_end_, 0u);
  }

  // Writes a layout as NAME/setup.exe (one name, since the banner shows it).
  std::string place(const std::string& name, const Bytes& file) {
    kivtest::make_dir(dir_ / name);
    std::string path = dir_ / (name + "/setup.exe");
    testsupport::write_file(path, file);
    chmod(path.c_str(), 0755);
    return path;
  }

  Bytes signed_copy(const std::string& in, const std::vector<std::string>& extra = {}) {
    const std::string out = dir_ / "signing.exe";
    RunResult r = testsupport::signer().sign(in, out, extra);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return testsupport::read_file(out);
  }

  RunResult run(const std::string& exe, bool through_wine) {
    testsupport::RunOptions o;
    o.args = {"-t"};
    o.no_stdin = true;
    if (!through_wine) {
      o.args.insert(o.args.begin(), exe);
      return testsupport::run_program(testsupport::unkiv_path(), o);
    }
    return testsupport::run_on(*target_, exe, o);
  }

  const testsupport::Target* target_ = nullptr;
  testsupport::TempDir dir_;
  Bytes unsigned_;
  size_t image_end_ = 0;  // where the archive starts in app.exe
};

TEST_F(WindowsSigned, LayoutsAreReadOrRefused) {
  const Bytes once = signed_copy(dir_ / "app.exe");
  const std::string once_path = place("once", once);
  const size_t security = security_directory(once);
  const uint32_t table_at = get32(once, security);
  ASSERT_GE(table_at, unsigned_.size()) << "the certificate table follows the archive";
  ASSERT_EQ(table_at + get32(once, security + 4), once.size()) << "and ends the file";

  // A module alone, signed, and then an archive put inside its certificate
  // table (the table and its one certificate's length grown to hold it): the
  // signature still verifies, since it never covers the table, so that
  // archive is no part of what was signed.
  Bytes planted = signed_copy(target_->module);
  const Bytes archive(unsigned_.begin() + static_cast<long>(image_end_), unsigned_.end());
  planted.insert(planted.end(), archive.begin(), archive.end());
  planted.resize((planted.size() + 7) / 8 * 8);
  const uint32_t planted_table = get32(planted, security_directory(planted));
  put32(planted, security_directory(planted) + 4, static_cast<uint32_t>(planted.size() - planted_table));
  put32(planted, planted_table, static_cast<uint32_t>(planted.size() - planted_table));

  auto with_directory = [&](uint32_t at, uint32_t size) {
    Bytes b = once;
    put32(b, security, at);
    put32(b, security + 4, size);
    return b;
  };
  Bytes appended = once;
  appended.insert(appended.end(), {'t', 'a', 'i', 'l'});

  const std::string kBad = "\nBad archive header\n";
  const std::string kCut = "\nCan't read file!  Damaged file?\n";
  struct Layout {
    const char* what;
    Bytes file;
    std::string ends;  // empty: reads as the unsigned file does
    bool verifies;     // osslsigncode accepts the signature
  };
  const uint32_t inside_archive = static_cast<uint32_t>(image_end_ + 2000);
  const std::vector<Layout> layouts = {
      {"signed", once, "", true},
      {"signed again over the first signature", signed_copy(once_path), "", true},
      {"a second signature nested in the first", signed_copy(once_path, {"-nest"}), "", true},
      {"bytes appended behind the certificate table", appended, kBad, false},
      {"a security directory pointing beyond the file", with_directory(static_cast<uint32_t>(once.size() + 64), 64),
       kBad, false},
      {"a security directory reaching into the archive",
       with_directory(inside_archive, static_cast<uint32_t>(once.size() - inside_archive)), kCut, false},
      {"a security directory over the sections", with_directory(0x400, static_cast<uint32_t>(once.size() - 0x400)),
       kBad, false},
      {"an archive inside the certificate table of a signed module", planted, kBad, true},
  };

  const std::string reference = place("unsigned", unsigned_);
  for (bool wine : {false, true}) {
    if (wine && !target_->missing.empty()) {
      std::printf("the module's own runs are left out: %s\n", target_->missing.c_str());
      continue;
    }
    const char* reader = wine ? "the module under wine" : "unkiv";
    RunResult want = run(reference, wine);
    ASSERT_EQ(want.exit_code, 0) << want.out;
    int i = 0;
    for (const Layout& l : layouts) {
      RunResult got = run(place((wine ? "w" : "u") + std::to_string(i++), l.file), wine);
      if (l.ends.empty()) {
        EXPECT_EQ(without_own_path(got.out), without_own_path(want.out)) << l.what << ", " << reader;
        EXPECT_EQ(got.exit_code, 0) << l.what << ", " << reader;
      } else {
        EXPECT_TRUE(kivtest::ends_with(got.out, l.ends)) << l.what << ", " << reader << ":\n" << got.out;
        EXPECT_EQ(got.exit_code, 1) << l.what << ", " << reader;
      }
      if (!wine) {
        std::string path = dir_ / "verified.exe";
        testsupport::write_file(path, l.file);
        EXPECT_EQ(testsupport::signer().verify(path).exit_code == 0, l.verifies) << l.what;
      }
    }
  }

  // The signature covers the archive: a byte changed in it breaks the
  // signature.
  Bytes changed = once;
  changed[image_end_ + 3000] ^= 1;
  EXPECT_NE(testsupport::signer().verify(place("changed", changed)).exit_code, 0);
}

}  // namespace

namespace {

// A signed module given to kivpack is cut to its image: its certificate
// table goes with the rest behind the image, and so does the security
// directory that named it, so that the new file can be signed afresh.
TEST_F(WindowsSigned, KivpackDropsTheSignatureOfAModuleGivenToIt) {
  testsupport::signer().sign(target_->module, dir_ / "signed-module.exe");
  RunResult r = kivtest::kivpack({"-m", dir_ / "signed-module.exe", dir_ / "again.exe", dir_ / "in/readme.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Bytes module = testsupport::read_file(target_->module);
  const Bytes signed_module = testsupport::read_file(dir_ / "signed-module.exe");
  EXPECT_EQ(r.err, "kivpack: warning: '" + (dir_ / "signed-module.exe") + "' carries " +
                       std::to_string(signed_module.size() - module.size()) +
                       " bytes behind its image; they are left out\n"
                       "kivpack: warning: '" +
                       (dir_ / "signed-module.exe") +
                       "' is signed; its signature cannot cover the archive and is left out (sign the file made)\n");
  const Bytes made = testsupport::read_file(dir_ / "again.exe");
  EXPECT_EQ(get32(made, security_directory(made)), 0u);
  EXPECT_EQ(get32(made, security_directory(made) + 4), 0u);
  EXPECT_EQ(kivtest::parse_archive(made, kivpack::module_image_end(made)).size(), 2u);
  RunResult signed_again = testsupport::signer().sign(dir_ / "again.exe", dir_ / "again-signed.exe");
  EXPECT_EQ(signed_again.exit_code, 0) << signed_again.err;
  testsupport::RunOptions o;
  o.args = {dir_ / "again-signed.exe", "-t"};
  o.no_stdin = true;
  RunResult t = testsupport::run_program(testsupport::unkiv_path(), o);
  EXPECT_EQ(t.exit_code, 0) << t.out;
  EXPECT_TRUE(kivtest::ends_with(t.out, "     1 file(s)\n")) << t.out;
}

}  // namespace
