// The terminal filter: what a hostile name turns into, what a name in any
// language keeps, and where comments differ from names.
#include "common/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The filter never lengthens a text, so its size plus one for the terminator is room enough. The
// buffer starts full of 'X', so the zero found at out[n] must have been written by the call, and n
// does not count it.
std::string shown(const std::string& text, bool keep_lines = false) {
  std::string out(text.size() + 1, 'X');
  size_t n = shown_text(text.c_str(), out.data(), keep_lines);
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

// Each text is filtered twice: name is the result without keep_lines, comment the result with it.
// The two differ only in the C0 row, where tab, line feed and carriage return survive in a
// comment.
TEST(ShownText, NamesAndComments) {
  struct Case {
    const char* what;
    std::string text, name, comment;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: unsplit,
  // "\x7f" and "B" would read as one escape.
  const Case cases[] = {
      {"plain", "DOC\\READ ME.TXT", "DOC\\READ ME.TXT", "DOC\\READ ME.TXT"},
      {"escape sequences", "\x1b]2;PWNED\x07\x1b[2J", "?]2;PWNED??[2J", "?]2;PWNED??[2J"},
      {"every C0 control", std::string("\x01\x08\x09\x0a\x0d\x1f", 6), "??????", "??\t\n\r?"},
      {"DEL",
       "A\x7f"
       "B",
       "A?B", "A?B"},
      {"C1 in UTF-8, one mark each",
       "\xc2\x80\xc2\x9b"
       "2J\xc2\x9f",
       "??2J?", "??2J?"},
      {"C1 bytes standing alone",
       "\x9b"
       "2J\x80\x9f",
       "?2J??", "?2J??"},
      {"letters of other languages", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      // Continuation bytes 0x80-0x9F inside a valid sequence are its own.
      {"valid sequences holding 0x80-0x9F", "\xe2\x80\x9b\xf0\x90\x80\x80", "\xe2\x80\x9b\xf0\x90\x80\x80",
       "\xe2\x80\x9b\xf0\x90\x80\x80"},
      // Latin-1 and broken UTF-8: only the bytes in 0x80-0x9F are marked.
      {"Latin-1 letters pass", "caf\xe9 \xff\xa0\xc0", "caf\xe9 \xff\xa0\xc0", "caf\xe9 \xff\xa0\xc0"},
      {"a cut sequence frees its 0x9B",
       "\xe2\x9b"
       "x\xe2\x80",
       "\xe2?x\xe2?", "\xe2?x\xe2?"},
      {"overlong, surrogate and too-high forms", "\xc1\x9b\xe0\x80\x9b\xed\xa0\x80\xf4\x90\x80\x80",
       "\xc1?\xe0??\xed\xa0?\xf4???", "\xc1?\xe0??\xed\xa0?\xf4???"},
      {"a lead byte before the end", "A\xc2", "A\xc2", "A\xc2"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(c.text), c.name);
    EXPECT_EQ(shown(c.text, true), c.comment);
  }
}

TEST(ShownText, FiltersInPlace) {
  // Output may overwrite input because it never gets ahead of it: both two-byte C2 9B controls
  // shrink to one mark, so 12 bytes become 10 and the terminator moves forward.
  char text[] = "\xc2\x9b\x1b[31mred\xc2\x9b";
  EXPECT_EQ(shown_text(text, text), 10u);
  EXPECT_STREQ(text, "??[31mred?");
}

}  // namespace
