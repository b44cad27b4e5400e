// The names Windows gives a meaning of their own, which extraction there
// refuses: each row is a stored path and whether it holds such a name.
#include <gtest/gtest.h>

#include "common/windows_names.h"

TEST(WindowsNames, DevicesStreamsAndNamesWindowsAlters) {
  const struct {
    const char* path;
    bool special;
  } cases[] = {
      {"README.TXT", false},
      {"docs\\a b\\notes.txt", false},
      {"CONSOLE.TXT", false},  // only the whole base is a device
      {"COM10", false},
      {"COM0", false},
      {"LPT", false},
      {".profile", false},
      {"a\\\\b", false},       // a doubled separator names nothing new
      {"caf\xe9.txt", false},  // OEM and UTF-8 bytes are plain characters
      {"CON", true},
      {"con", true},
      {"Nul.txt", true},  // any extension still opens the device
      {"aux.tar.gz", true},
      {"dir\\PRN", true},
      {"COM1", true},
      {"lpt9.log", true},
      {"CONIN$", true},
      {"CONOUT$", true},
      {"NUL .txt", true},      // blanks before the extension are dropped
      {"a.txt:hidden", true},  // an alternate data stream of a.txt
      {"dir\\x:", true},
      {"name.", true},  // written as "name"
      {"name ", true},
      {"dir.\\f", true},
      {".", true},
      {"?\\C:\\Windows\\x", true},  // what a \\?\ prefix leaves
      {"a*b", true},
      {"a<b", true},
      {"a|b", true},
      {"a\"b", true},
      {"tab\there", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_windows_special_name(c.path), c.special) << c.path;
}
