// The installer item as every reader reads it: what holds together, and
// each way it may not (then nothing of it is used).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/install_item.h"
#include "pack/archive_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The content behind the tag, as readers are given it.
Bytes content(const Bytes& item) { return Bytes(item.begin() + 4, item.end()); }

TEST(InstallItem, ReadsWhatTheWriterWrote) {
  // The blank inside "a b" does not split it, and the empty text behind it is still an argument,
  // so the item carries two.
  const Bytes item = content(pack::install_item(kiv::kRunInNamed, "BIN\\SETUP.SH", "APP\\1", "licence\n", {"a b", ""}));
  InstallSettings s{};
  ASSERT_TRUE(read_install_item(item.data(), item.size(), &s));
  EXPECT_EQ(s.folder_rule, kiv::kRunInNamed);
  EXPECT_STREQ(s.run_path, "BIN\\SETUP.SH");
  EXPECT_STREQ(s.folder_name, "APP\\1");
  EXPECT_STREQ(s.licence, "licence\n");
  ASSERT_EQ(s.arg_count, 2);
  EXPECT_STREQ(s.args, "a b");
  // The arguments lie one behind the other, each ended by a zero byte, so stepping past "a b"
  // lands on the empty second one.
  EXPECT_STREQ(next_install_text(s.args), "");
  // Later fields behind the texts are passed over.
  Bytes longer = item;
  // The last byte, 9, has no zero byte behind it: a reader that took this tail for more texts
  // would find one without an end.
  longer.insert(longer.end(), {7, 0, 9});
  EXPECT_TRUE(read_install_item(longer.data(), longer.size(), &s));
}

TEST(InstallItem, RefusesWhatDoesNotHoldTogether) {
  struct Case {
    const char* what;
    Bytes item;
  };
  const Bytes good = content(pack::install_item(kiv::kRunInTemp, "SETUP.SH", "", "", {"x"}));
  // Each call changes one byte in a fresh copy of the good item, so the rows do not affect one
  // another.
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  const Case cases[] = {
      {"empty", {}},
      {"a later version", with(kiv::kInstallOffVersion, 2)},
      {"an unknown folder rule", with(kiv::kInstallOffFolder, 3)},
      {"more arguments than texts", with(kiv::kInstallOffArgCount, 2)},
      {"more arguments than allowed", with(kiv::kInstallOffArgCount, kiv::kMaxRunArgs + 1)},
      {"a text cut short", Bytes(good.begin(), good.end() - 1)},
      {"a named rule without a name", with(kiv::kInstallOffFolder, kiv::kRunInNamed)},
      {"a name without the named rule", content(pack::install_item(kiv::kRunInTemp, "S", "D", "", {}))},
      {"no command", content(pack::install_item(kiv::kRunInTemp, "", "", "", {}))},
  };
  for (const Case& c : cases) {
    InstallSettings s{};
    EXPECT_FALSE(read_install_item(c.item.data(), c.item.size(), &s)) << c.what;
  }
}

// Paths are judged part by part, split at both / and \. An empty part, "." or ".." refuses the
// path, even "A\..", which would not leave the folder; dots within a longer part, as in "..x",
// pass. A colon, as in "C:SETUP", refuses it too.
TEST(InstallItem, PathsStayBelowTheRunFolder) {
  for (const char* path : {"SETUP.SH", "BIN\\SETUP", "a/b/c", "..x", "x..", ".profile"}) {
    EXPECT_TRUE(install_path_is_safe(path)) << path;
  }
  for (const char* path : {"", "\\SETUP", "/bin/sh", "C:SETUP", "..\\SETUP", "A\\..\\..\\B", "A\\..", ".", "A\\.\\B",
                           "A\\\\B", "A\\", "setup.exe:stream"}) {
    EXPECT_FALSE(install_path_is_safe(path)) << path;
  }
  // Each refused path refuses the item.
  const Bytes item = content(pack::install_item(kiv::kRunInTemp, "..\\..\\bin\\sh", "", "", {}));
  InstallSettings s{};
  EXPECT_FALSE(read_install_item(item.data(), item.size(), &s));
  // The command "S" is acceptable here, so it is the folder name's leading separator that refuses
  // the item.
  const Bytes folder = content(pack::install_item(kiv::kRunInNamed, "S", "\\etc", "", {}));
  EXPECT_FALSE(read_install_item(folder.data(), folder.size(), &s));
}

}  // namespace
