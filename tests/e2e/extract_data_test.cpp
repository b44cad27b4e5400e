// What an extracted file holds and carries (bytes, line ends, date-time,
// read-only bit), garbled entries, data errors, outputs that cannot be
// opened, testing, and the archive position after each entry.
#include "e2e/extract_fixture.h"

namespace extract_e2e {
namespace {

using Files = std::vector<std::string>;
using testsupport::read_file;

// Every entry gets its date-time; only entries from MS-DOS get attributes,
// and of those only read-only shows on this host. A binary entry from
// another system is extracted unchanged after a remark.
TEST(Data, DateTimeAttributesAndOtherHosts) {
  struct Case {
    const char* name;
    uint8_t host_os;
    uint8_t file_type;
    uint16_t attributes;
    bool read_only;
    const char* remark;
  };
  const Case cases[] = {
      {"DOS.RO", 0, 0, 0x21, true, "\n"},    {"DOS.RW", 0, 0, 0x20, false, "\n"},
      {"DOS.HID", 0, 0, 0x06, false, "\n"},  {"UNIX.BIN", 2, 0, 0x01, false, ", Binary file from another OS!\n"},
      {"UNIX.TXT", 2, 1, 0x01, false, "\n"}, {"AMIGA.BIN", 3, 0, 0x21, false, ", Binary file from another OS!\n"},
  };
  const uint32_t when = pack_time(1999, 12, 31, 23, 59, 58);
  const Bytes content = bytes_of("data \x01\x80\xFF without line ends");
  ArchiveBuilder a;
  std::string expected;
  for (const Case& c : cases) {
    pack::HeaderFields f = entry_fields(c.name, when);
    f.host_os = c.host_os;
    f.file_type = c.file_type;
    f.attributes = c.attributes;
    a.stored(f, content);
    expected += "Extracting " + std::string(c.name) + c.remark + unstoring_ok(static_cast<long>(content.size()));
  }
  SfxRun s(a.finish());
  auto r = s.run({"-x", "-i"});
  EXPECT_EQ(r.out, s.head() + expected + count_line(6));
  EXPECT_EQ(r.exit_code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = s.at(c.name);
    Bytes expected_bytes = content;
    if (c.file_type == 1) {
      for (auto& b : expected_bytes) b &= 0x7F;
    }
    EXPECT_EQ(read_file(path), expected_bytes);
    EXPECT_EQ(mtime_of(path), time_of_packed(when));
    EXPECT_EQ(mode_of(path), c.read_only ? (created_mode() & 0444) : created_mode());
  }
}

// A file that is replaced keeps its permission bits (a private file stays
// private); a read-only entry still takes the write bits away.
TEST(Data, ReplacedFileKeepsItsPermissions) {
  ArchiveBuilder a;
  a.stored("PRIVATE.TXT", "new private");
  pack::HeaderFields ro = entry_fields("SHARED.TXT");
  ro.attributes = kiv::kAttrReadOnly;
  a.stored(ro, bytes_of("new shared"));
  SfxRun s(a.finish());
  testsupport::write_file(s.at("PRIVATE.TXT"), std::string("old private"));
  chmod(s.at("PRIVATE.TXT").c_str(), 0600);
  testsupport::write_file(s.at("SHARED.TXT"), std::string("old shared"));
  chmod(s.at("SHARED.TXT").c_str(), 0664);
  auto r = s.run({"-x", "-i", "-y"});
  EXPECT_EQ(r.out, s.head() + "Extracting PRIVATE.TXT\n" + unstoring_ok(11) + "Extracting SHARED.TXT\n" +
                       unstoring_ok(10) + count_line(2));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(text_of(s.at("PRIVATE.TXT")), "new private");
  EXPECT_EQ(mode_of(s.at("PRIVATE.TXT")), 0600u);
  EXPECT_EQ(text_of(s.at("SHARED.TXT")), "new shared");
  EXPECT_EQ(mode_of(s.at("SHARED.TXT")), 0444u);
}

// Text entries get a carriage return before every line feed; from another
// system bit 7 is cleared first (so 0x8A is a line feed too). The CRC is
// over the bytes as stored, so the verdict is OK. Binary entries are
// written unchanged.
TEST(Data, TextLineEnds) {
  const Bytes text = bytes_of(
      "one\ntwo\r\nthree\x8A"
      "caf\xE9\n\n");
  struct Case {
    const char* name;
    uint8_t host_os;
    uint8_t file_type;
    std::string written;
  };
  const Case cases[] = {
      // This host's line ends: a line feed stays alone, as stored.
      {"DOS.TXT", 0, 1,
       "one\ntwo\r\nthree\x8A"
       "caf\xE9\n\n"},
      {"UNIX.TXT", 2, 1, "one\ntwo\r\nthree\ncafi\n\n"},
      {"DOS.BIN", 0, 0, std::string(text.begin(), text.end())},
  };
  ArchiveBuilder a;
  std::string expected;
  for (const Case& c : cases) {
    pack::HeaderFields f = entry_fields(c.name);
    f.host_os = c.host_os;
    f.file_type = c.file_type;
    a.stored(f, text);
    expected += extracting(c.name) + unstoring_ok(static_cast<long>(text.size()));
  }
  SfxRun s(a.finish());
  auto r = s.run({"-x", "-i"});
  EXPECT_EQ(r.out, s.head() + expected + count_line(3));
  EXPECT_EQ(r.exit_code, 0);
  for (const Case& c : cases) EXPECT_EQ(text_of(s.at(c.name)), c.written) << c.name;
}

// A garbled entry without the g switch (and no terminal to ask for the
// password on) is announced, skipped and counted as an error; with the
// right password it is extracted (or tested); with a wrong one it fails its
// CRC and counts as an error, and the file extracted before stays as it was.
TEST(Data, GarbledEntries) {
  const Bytes plain = bytes_of("the secret recipe: flour, water, salt, and patience\n");
  pack::HeaderFields f = entry_fields("SECRET.TXT");
  f.flags = kiv::kFlagGarbled;
  f.garble_modifier = 0xC3;  // with the password characters the key wraps past 255
  f.compressed_size = f.original_size = static_cast<uint32_t>(plain.size());
  f.file_crc = pack::crc32_of(plain.data(), plain.size());
  ArchiveBuilder a;
  a.raw(f, garbled(plain, "Sesame", 0xC3)).stored("PLAIN.TXT", "plain");
  SfxRun s(a.finish());
  const long size = static_cast<long>(plain.size());

  auto r = s.run({"-x", "-i"});
  EXPECT_EQ(r.out, s.head() + "File is encrypted, Skipped SECRET.TXT\n" + extracting("PLAIN.TXT") + unstoring_ok(5) +
                       count_line(1) + errors_line(1));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(s.files(), Files{"PLAIN.TXT"});

  r = s.run({"-t", "-i"});
  EXPECT_EQ(r.out, s.head() + "File is encrypted, Skipped SECRET.TXT\nTesting PLAIN.TXT\n" + size_field(5) + "OK   \n" +
                       count_line(1) + errors_line(1));
  EXPECT_EQ(r.exit_code, 1);

  r = s.run({"-t", "-i", "-gSesame"});
  EXPECT_EQ(r.out, s.head() + "Testing SECRET.TXT\n" + size_field(size) + "OK   \nTesting PLAIN.TXT\n" + size_field(5) +
                       "OK   \n" + count_line(2));
  EXPECT_EQ(r.exit_code, 0);

  r = s.run({"-x", "-i", "-y", "-gSesame"});
  EXPECT_EQ(r.out, s.head() + extracting("SECRET.TXT") + unstoring_ok(size) + extracting("PLAIN.TXT") +
                       unstoring_ok(5) + count_line(2));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(s.at("SECRET.TXT")), plain);

  // The password is used as typed: "sesame" is a wrong one.
  r = s.run({"-x", "-i", "-y", "-gsesame"});
  EXPECT_EQ(r.out, s.head() + extracting("SECRET.TXT") + unstoring_bad(size) + extracting("PLAIN.TXT") +
                       unstoring_ok(5) + count_line(1) + errors_line(1));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read_file(s.at("SECRET.TXT")), plain);
}

// A CRC mismatch spoils only its entry: the file that stood at its name
// stays as it was, and the run goes on.
TEST(Data, DataErrorRunGoesOn) {
  pack::HeaderFields bad = entry_fields("BAD.BIN");
  bad.compressed_size = bad.original_size = 5;
  bad.file_crc = 0x12345678;
  ArchiveBuilder a;
  a.raw(bad, bytes_of("12345")).stored("GOOD.BIN", "good");
  SfxRun s(a.finish());
  testsupport::write_file(s.at("BAD.BIN"), std::string("the old file"));
  set_mtime(s.at("BAD.BIN"), kEntryTime - 1);
  auto r = s.run({"-x", "-i", "-y"});
  EXPECT_EQ(r.out, s.head() + extracting("BAD.BIN") + unstoring_bad(5) + extracting("GOOD.BIN") + unstoring_ok(4) +
                       count_line(1) + errors_line(1));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(text_of(s.at("BAD.BIN")), "the old file");
  EXPECT_EQ(mtime_of(s.at("BAD.BIN")), time_of_packed(kEntryTime - 1));
  EXPECT_EQ(text_of(s.at("GOOD.BIN")), "good");
  EXPECT_EQ(s.files(), (Files{"BAD.BIN", "GOOD.BIN"}));

  r = s.run({"-t", "-i"});
  EXPECT_EQ(r.out, s.head() + "Testing BAD.BIN\n" + size_field(5) + "Data error!\nTesting GOOD.BIN\n" + size_field(4) +
                       "OK   \n" + count_line(2) + errors_line(1));
  EXPECT_EQ(r.exit_code, 1);
}

// Data that fails its check never replaces a file: the file that was there
// stays as it was (bytes, time, mode) and the line ends in "Data error!".
// Where the name was free the damaged data is kept for salvage, said so on
// its line, and dated a second before the entry, so that a later run with
// the sound entry (the right password, a whole archive) replaces it under
// -u or -f as well as -y. Every way data fails: stored or compressed,
// garbled or not, a wrong password or a wrong CRC, with a Unix item or not.
TEST(Data, DataThatFailsItsCheckNeverReplacesAFile) {
  const Bytes plain = bytes_of(std::string(3000, 'z') + "the recipe: flour, water, salt\n");
  const uint32_t crc = pack::crc32_of(plain.data(), plain.size());
  struct Kind {
    const char* name;
    bool compressed, garbled, item;
    const char* bad_password;  // "": the bad archive's CRC is wrong, the password right
  };
  const Kind kinds[] = {
      {"stored", false, false, false, ""},
      {"stored, a wrong password", false, true, false, "-gsesame"},
      {"stored, garbled", false, true, false, ""},
      {"compressed", true, false, false, ""},
      {"compressed, garbled", true, true, false, ""},
      {"stored, with a Unix item", false, false, true, ""},
  };
  constexpr int64_t kItemSeconds = 1700000000;
  // The entry as it is in a sound archive, or with a wrong CRC.
  auto archive_of = [&](const Kind& k, bool sound) {
    pack::HeaderFields f = entry_fields("F.TXT");
    Bytes data = k.compressed ? pack::compress(plain.data(), plain.size(), 6) : plain;
    if (k.compressed) f.method = kiv::kMethodCompressed;
    if (k.garbled) {
      f.flags = kiv::kFlagGarbled;
      f.garble_modifier = 0x5A;
      data = garbled(data, "Sesame", 0x5A);
    }
    if (k.item) f.extended = {pack::unix_item(0, 0644, kItemSeconds, 0)};
    f.original_size = static_cast<uint32_t>(plain.size());
    f.compressed_size = static_cast<uint32_t>(data.size());
    f.file_crc = sound || k.bad_password[0] != '\0' ? crc : crc ^ 1;
    ArchiveBuilder a;
    a.raw(f, data);
    return a.finish();
  };
  const struct {
    bool taken;
    const char* sw;
  } rows[] = {{true, "-y"},  {true, "-u"},  {true, "-f"},  {true, "-n"},
              {false, "-y"}, {false, "-u"}, {false, "-f"}, {false, "-n"}};
  const time_t old_time = time_of_packed(pack_time(2001, 1, 1, 0, 0, 0));
  for (const Kind& k : kinds) {
    const std::string data_line = (k.compressed ? "Uncompressing " : "Unstoring     ") + size_field(3031);
    const time_t entry_time = k.item ? kItemSeconds : time_of_packed(kEntryTime);
    const Bytes damaged = k.bad_password[0] != '\0' ? garbled(garbled(plain, "Sesame", 0x5A), "sesame", 0x5A) : plain;
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(k.name) + (row.taken ? ", name taken, " : ", name free, ") + row.sw);
      const std::string password = k.bad_password[0] != '\0' ? k.bad_password : k.garbled ? "-gSesame" : "-i";
      SfxRun bad(archive_of(k, false));
      if (row.taken) {
        testsupport::write_file(bad.at("F.TXT"), std::string("the good copy\n"));
        chmod(bad.at("F.TXT").c_str(), 0640);
        timeval tv[2] = {{old_time, 0}, {old_time, 0}};
        utimes(bad.at("F.TXT").c_str(), tv);
      }
      auto r = bad.run({"-x", row.sw, "-y", "-i", password});
      if (row.taken && std::string(row.sw) == "-n") {
        EXPECT_EQ(r.out, bad.head() + "F.TXT        exists, Skipped F.TXT\n" + count_line(0));
      } else if (!row.taken && std::string(row.sw) == "-f") {
        EXPECT_EQ(r.out, bad.head() + "F.TXT        does not exist, Skipped F.TXT\n" + count_line(0));
      } else {
        EXPECT_EQ(r.out, bad.head() + extracting("F.TXT") + data_line +
                             (row.taken ? "Data error!\n" : "Data error!  Kept damaged\n") +
                             count_line(row.taken ? 0 : 1) + errors_line(1));
        EXPECT_EQ(r.exit_code, 1);
        if (!row.taken) {
          EXPECT_TRUE(read_file(bad.at("F.TXT")) == damaged);
          EXPECT_EQ(mtime_of(bad.at("F.TXT")), entry_time - 1);
        }
      }
      if (row.taken) {
        EXPECT_EQ(text_of(bad.at("F.TXT")), "the good copy\n");
        EXPECT_EQ(mtime_of(bad.at("F.TXT")), old_time);
        EXPECT_EQ(mode_of(bad.at("F.TXT")), 0640u);
      }
      EXPECT_EQ(bad.files(), (!row.taken && std::string(row.sw) == "-f") ? Files{} : Files{"F.TXT"});

      // The sound entry, over what the first run left, with -u (or -f after -u).
      SfxRun good(archive_of(k, true));
      if (!bad.files().empty()) {
        Bytes was = read_file(bad.at("F.TXT"));
        testsupport::write_file(good.at("F.TXT"), was);
        const time_t t = mtime_of(bad.at("F.TXT"));
        timeval tv[2] = {{t, 0}, {t, 0}};
        utimes(good.at("F.TXT").c_str(), tv);
      }
      const char* again = std::string(row.sw) == "-u" ? "-f" : "-u";
      r = good.run({"-x", again, "-y", "-i", k.garbled ? "-gSesame" : "-i"});
      EXPECT_EQ(r.out, good.head() + extracting("F.TXT") + data_line + "OK   \n" + count_line(1)) << again;
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_TRUE(read_file(good.at("F.TXT")) == plain);
      EXPECT_EQ(mtime_of(good.at("F.TXT")), entry_time);
    }
  }
}

// A destination that is not a regular file cannot be opened: the message
// comes before any announcement, the entry is skipped and counted, and what
// stands there is left alone.
TEST(Data, CannotOpen) {
  ArchiveBuilder a;
  a.stored("A.TXT", "new").stored("B.TXT", "b");
  SfxRun s(a.finish());
  mkdir(s.at("A.TXT").c_str(), 0755);
  testsupport::write_file(s.at("A.TXT/inside"), std::string("kept"));
  auto r = s.run({"-x", "-i", "-y"});
  EXPECT_EQ(r.out, s.head() + "Can't open A.TXT\nSkipped A.TXT\n" + extracting("B.TXT") + unstoring_ok(1) +
                       count_line(1) + errors_line(1));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(s.files(), (Files{"A.TXT/", "A.TXT/inside", "B.TXT"}));
}

// A read-only file may not be written, even though a rename could replace
// it, and a directory that may not be written takes no new file. Neither is
// touched. (Permissions do not bind the superuser, so this needs an ordinary
// user.)
TEST(Data, CannotOpenWithoutPermission) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  ArchiveBuilder a;
  a.stored("A.TXT", "new");
  SfxRun s(a.finish());
  testsupport::write_file(s.at("A.TXT"), std::string("old"));
  chmod(s.at("A.TXT").c_str(), 0444);
  auto r = s.run({"-x", "-i", "-y"});
  EXPECT_EQ(r.out, s.head() + "Can't open A.TXT\nSkipped A.TXT\n" + count_line(0) + errors_line(1));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(text_of(s.at("A.TXT")), "old");

  mkdir(s.at("ro").c_str(), 0555);
  r = s.run({"-x", "-i", "ro/"});
  EXPECT_EQ(r.out, s.head() + "Can't open ro\\A.TXT\nSkipped A.TXT\n" + count_line(0) + errors_line(1));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(s.files(), (Files{"A.TXT", "ro/"}));
}

// Testing writes nothing and reads every entry's data.
TEST(Data, TestWritesNothing) {
  ArchiveBuilder a;
  a.stored("DOC\\A.TXT", "aaa").directory("DOC\\SUB").stored("B.BIN", std::string(70000, 'b'));
  SfxRun s(a.finish());
  auto r = s.run({"-t"});
  EXPECT_EQ(r.out, s.head() + "Testing DOC\\A.TXT\n" + size_field(3) + "   0%\b\b\b\b\b 100%\b\b\b\b\bOK   \n" +
                       "Testing DOC\\SUB\n" + size_field(0) + "OK   \n" + "Testing B.BIN\n" + size_field(70000) +
                       "   0%\b\b\b\b\b  38%\b\b\b\b\b  76%\b\b\b\b\b 100%\b\b\b\b\bOK   \n" + count_line(3));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(s.files(), Files{});
}

// The next header is read behind the entry's whole data, also when the
// decoder did not need all of it: a directory entry that carries data bytes.
TEST(Data, PositionAfterDirectoryWithData) {
  pack::HeaderFields dir = entry_fields("DOC");
  dir.file_type = kiv::kTypeDirectory;
  // Bytes that would read as a header id if the next header were looked for
  // where the data begins.
  const Bytes data = bytes_of("\x60\xEA junk!");
  dir.compressed_size = static_cast<uint32_t>(data.size());
  ArchiveBuilder a;
  a.raw(dir, data).stored("DOC\\A.TXT", "a");
  SfxRun s(a.finish());
  auto r = s.run({"-x", "-i"});
  EXPECT_EQ(r.out, s.head() + extracting("DOC") + unstoring_ok(0) + extracting("DOC\\A.TXT") + unstoring_ok(1) +
                       count_line(2));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(text_of(s.at("DOC/A.TXT")), "a");

  r = s.run({"-t", "-i"});
  EXPECT_EQ(r.out, s.head() + "Testing DOC\n" + size_field(0) + "OK   \nTesting DOC\\A.TXT\n" + size_field(1) +
                       "OK   \n" + count_line(2));
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
}  // namespace extract_e2e
