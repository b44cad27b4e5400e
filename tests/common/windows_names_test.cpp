// The names Windows gives a meaning of their own, which extraction there
// refuses: each row is a stored path and whether it holds such a name.
#include <gtest/gtest.h>

#include "common/windows_names.h"

TEST(WindowsNames, DevicesStreamsAndNamesWindowsAlters) {
  const struct {
    const wchar_t* path;
    bool special;
  } cases[] = {
      {L"README.TXT", false},
      {L"docs\\a b\\notes.txt", false},
      {L"CONSOLE.TXT", false},  // only the whole base is a device
      {L"COM10", false},
      {L"LPT", false},
      {L"COM\u00B4", false},  // an acute accent is no superscript digit
      {L"COM\u00B90", false},
      {L"\u00B9COM", false},
      {L".profile", false},
      {L"a\\\\b", false},         // a doubled separator names nothing new
      {L"caf\u00e9.txt", false},  // characters beyond ASCII are plain ones
      {L"CON", true},
      {L"con", true},
      {L"Nul.txt", true},  // any extension still opens the device
      {L"aux.tar.gz", true},
      {L"dir\\PRN", true},
      {L"COM1", true},
      {L"lpt9.log", true},
      {L"COM0", true},
      {L"LPT0.txt", true},
      {L"COM\u00B9", true},  // the superscript digits of the reserved list
      {L"com\u00B2", true},
      {L"COM\u00B3.log", true},
      {L"LPT\u00B3.txt", true},
      {L"dir\\LPT\u00B9", true},
      {L"CONIN$", true},
      {L"CONOUT$", true},
      {L"NUL .txt", true},      // blanks before the extension are dropped
      {L"a.txt:hidden", true},  // an alternate data stream of a.txt
      {L"dir\\x:", true},
      {L"name.", true},  // written as "name"
      {L"name ", true},
      {L"dir.\\f", true},
      {L".", true},
      {L"?\\C:\\Windows\\x", true},  // what a \\?\ prefix leaves
      {L"a*b", true},
      {L"a<b", true},
      {L"a|b", true},
      {L"a\"b", true},
      {L"tab\there", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_windows_special_name(c.path), c.special) << testing::PrintToString(c.path);
}
