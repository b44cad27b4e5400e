// Console dialogue and formatting: the rounded ratio, the date-time text,
// upper-casing, the comment filter, the progress display, the fatal report
// and the Yes/No/Quit query answered through a real pipe on standard input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "console/console.h"
#include "support/child.h"

using testsupport::in_child;
using testsupport::kReturned;

TEST(RatioPerMille, RoundsHalvesUpAndNeverDividesByZero) {
  struct Case {
    int32_t part, whole;
    unsigned expected;
  };
  const Case cases[] = {
      {1, 3, 333},
      {2, 3, 667},
      {1, 16, 63},
      {1, 2000, 1},
      {1, 2001, 0},
      {9995, 10000, 1000},
      {9994, 10000, 999},
      {5, 0, 0},
      {0, 0, 0},
      {1000000000, 2000000000, 500},
      {214748364, 300000000, 716},
      {2147483647, 1, 0},
      {65, 1, 65000},
      {66, 1, 464},
      {0, 12345, 0},
      {12345, 12345, 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ratio_per_mille(c.part, c.whole), c.expected) << c.part << "/" << c.whole;
  }
}

TEST(RatioPerMille, SizesBeyondTheSignedRangeDoNotTrap) {
  // Sizes of 2^31 and more reach the ratio as negative numbers; the steps
  // wrap instead of overflowing, and the division cannot trap.
  const int32_t odd[] = {INT32_MIN, INT32_MIN + 1, -1, -2, -858993459, 1, INT32_MAX};
  for (int32_t part : odd) {
    for (int32_t whole : odd) ratio_per_mille(part, whole);
  }
  // 0x80000000 of 0xFFFFFFFF: the part wraps to 0 on its first step and
  // the half of the whole is -1, so (0 - 1) / -1.
  EXPECT_EQ(ratio_per_mille(INT32_MIN, -1), 1u);
}

// Sizes of 64 bits: both halved together until they fit, then the same
// rounding; sizes within 32 bits give ratio_per_mille's own value.
TEST(RatioOfSizes, SixtyFourBitSizes) {
  struct Case {
    int64_t part, whole;
    unsigned expected;
  };
  const Case cases[] = {
      {1ll << 32, 1ll << 33, 500},
      {5ll << 30, 5ll << 30, 1000},
      {35075, 5ll << 30, 0},
      {5368709220ll, 11271937077ll, 476},
      {(5ll << 30) - 26624, 5ll << 30, 1000},  // 999.995 thousandths, rounded up
      {2684354560ll, 5ll << 30, 500},
      {0, 1ll << 40, 0},
      {1, 3, 333},
      {2147483647, 1, 0},
      {-1, 3, ratio_per_mille(-1, 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(ratio_of_sizes(c.part, c.whole), c.expected) << c.part << "/" << c.whole;
}

TEST(FormatTimestamp, RendersEveryFieldUnchecked) {
  struct Case {
    uint32_t packed;
    const char* text;
  };
  const Case cases[] = {
      {0x1ACF63D6, "1993-06-15 12:30:44"},
      {0, "1980-00-00 00:00:00"},
      {0xFFFFFFFF, "2107-15-31 31:63:62"},
      {(45u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u, "2025-12-31 23:59:58"},
  };
  for (const Case& c : cases) {
    char buffer[20];
    memset(buffer, 'x', sizeof buffer);
    format_timestamp(buffer, c.packed);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(UpcaseInPlace, ChangesOnlyAsciiLetters) {
  char text[] = "abz AZ 09 .*?\\ \x80\xe4\xff{`@[";
  upcase_in_place(text);
  EXPECT_STREQ(text, "ABZ AZ 09 .*?\\ \x80\xe4\xff{`@[");
}

// DEL and the C1 controls (CSI is 0x9B raw, C2 9B in UTF-8) act on a
// terminal as ESC does; letters of any language pass.
TEST(PrintComment, ControlCharactersOtherThanTabAndLineEndsBecomeQuestionMarks) {
  auto r = in_child("", [] {
    print_comment(
        "\x1b[31mred\tx\r\n\x01\x1f \x7f\x80\xff \x9b"
        "2J \xc2\x9b"
        "2J \xc3\xa9\xe2\x82\xac");
  });
  EXPECT_EQ(r.exit_code, kReturned);
  EXPECT_EQ(r.out, "?[31mred\tx\r\n?? ??\xff ?2J ?2J \xc3\xa9\xe2\x82\xac");
}

TEST(ShowProgress, PercentInFourColumnsThenFiveBackspaces) {
  auto r = in_child("", [] {
    counters.progress_total = 0;
    show_progress(0);
    counters.progress_total = 200;
    show_progress(101);
    show_progress(200);
    options.sw_no_progress = 1;
    show_progress(100);
  });
  EXPECT_EQ(r.out, "   0%\b\b\b\b\b  50%\b\b\b\b\b 100%\b\b\b\b\b");
}

TEST(FatalError, MessageOnItsOwnLineAndExitCodeOne) {
  auto r = in_child("", [] {
    con_printf("half a line");
    fatal_error("Found %5d error(s)!", 3);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "half a line\nFound     3 error(s)!\n");
}

namespace {

// Asks once; prints the answer so the parent sees it.
void ask() {
  int answer = ask_yes_no();
  printf("<%d>", answer);
}

}  // namespace

TEST(AskYesNo, AnswersReadFromStandardInput) {
  const std::string again = "Yes, No, or Quit? ";
  const std::string kEnded = "\nno answer: standard input has ended; use -y to answer yes\n";
  const std::string long_line = "y" + std::string(99, ' ') + "\n";
  struct Case {
    std::string input;
    int exit_code;
    std::string out;
  };
  const Case cases[] = {
      {"y\n", kReturned, "<1>"},
      {"  Ye\n", kReturned, "<1>"},
      {"YES\n", kReturned, "<1>"},
      {"yes\r\n", kReturned, "<1>"},     // a carriage return before the line feed is dropped
      {"yes\r\r\n", 1, again + kEnded},  // a carriage return elsewhere is part of the answer
      {"n\n", kReturned, "<0>"},
      {"No\n", kReturned, "<0>"},
      {"y", kReturned, "<1>"},  // a last line without a line feed still answers
      {"yess\ny \nok\n\nn\n", kReturned, again + again + again + again + "<0>"},
      {"no!\nyes\n", kReturned, again + "<1>"},
      // Consumed whole, only its first 39 characters compared: one more query.
      {long_line + "n\n", kReturned, again + "<0>"},
      {"q\n", 1, ""},
      {"QUIT\n", 1, ""},
      {"  qu\n", 1, ""},
      // End of input never answers Yes: the run ends, saying why.
      {"", 1, kEnded},
      {"\n", 1, again + kEnded},
      {"maybe", 1, again + kEnded},
  };
  for (const Case& c : cases) {
    auto r = in_child(c.input, ask);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
  }
}

TEST(AskYesNo, StopsReadingAtTheAnswer) {
  // The line after the answer stays in the input for the next query.
  auto r = in_child("n\ny\n", [] {
    ask();
    ask();
  });
  EXPECT_EQ(r.out, "<0><1>");
}
