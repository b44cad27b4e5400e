// The small services every part of the module uses to talk to the user:
// the fatal report, the Yes/No/Quit query and its line input, the comment
// filter, the percentage display, the number and date renderings and the
// break.
//
// All output goes to standard output, through plat_write and plat_vprintf
// (a Windows console is given characters, not bytes). con_printf is the one
// way out for ordinary output and gives a pending break its chance after
// each write, as a console write did where this program comes from.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/shown_text.h"
#include "console/console.h"
#include "platform/platform.h"

// The module's messages carry no floating-point numbers, so its two
// variadic functions are built without the vector registers: their entry
// then does not store the eight registers that floating-point arguments
// would come in (about 70 bytes each on x86-64). A "%f" would read nothing
// sensible; -Wformat names what each format needs at every call.
#if (defined(__x86_64__) || defined(__aarch64__)) && defined(__GNUC__) && !defined(__clang__)
#define VUVODO_NO_FLOAT_ARGUMENTS __attribute__((target("general-regs-only")))
#else
#define VUVODO_NO_FLOAT_ARGUMENTS
#endif

VUVODO_NO_FLOAT_ARGUMENTS void con_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
#if VUVODO_PARALLEL
  if (ConsoleCapture* c = con_capture) {
    va_list again;
    va_copy(again, args);
    const size_t room = sizeof c->text - c->length;
    const int n = vsnprintf(c->text + c->length, room, format, again);
    va_end(again);
    if (n >= 0 && static_cast<size_t>(n) < room) {
      c->length += static_cast<size_t>(n);
    } else {
      con_capture_full();
      plat_vprintf(format, args);
    }
  } else {
    plat_vprintf(format, args);
  }
#else
  plat_vprintf(format, args);
#endif
  va_end(args);
  plat_check_break();
}

VUVODO_NO_FLOAT_ARGUMENTS void fatal_error(const char* format, ...) {
#if VUVODO_PARALLEL
  if (void (*before)() = con_before_fatal) {
    con_before_fatal = nullptr;
    before();
  }
#endif
  plat_write("\n", 1);
  va_list args;
  va_start(args, format);
  plat_vprintf(format, args);
  va_end(args);
  plat_write("\n", 1);
  plat_exit(1);
}

// Returns the number of characters stored, or -1 when the input ended
// before anything at all was read (not even an empty line).
int read_console_line(char* buffer, int capacity) {
#if VUVODO_PARALLEL
  // A question that comes while an entry's lines are kept (several cores)
  // waits for every entry before it, whose lines, and the question, then
  // go out first.
  if (con_capture != nullptr) con_capture_full();
#endif
  if (plat_stdin_is_raw()) fatal_error("Can't accept input in RAW mode.  Try /y switch.");
  fflush(stdout);  // the question must be visible before we wait
  int stored = 0;
  bool any = false;
  int c = plat_console_getc();
  while (c >= 0) {
    any = true;
    if (c == '\n') break;
    // A line may end in CR LF on any host; a lone CR is part of the answer.
    // Only a CR makes us read ahead, so nothing past the line is taken.
    int next = c == '\r' ? plat_console_getc() : -2;
    if (next == '\n') break;
    if (stored < capacity - 1) buffer[stored++] = static_cast<char>(c);
    c = next == -2 ? plat_console_getc() : next;
  }
  buffer[stored] = 0;
  return any ? stored : -1;
}

int ask_yes_no() {
  static const char words[][5] = {"NO", "YES", "QUIT"};  // rows: no relocations
  char line[kiv::kAnswerBuffer];
  for (;;) {
    // End of input never answers Yes: nothing is overwritten by accident,
    // and the run says why it stopped.
    if (read_console_line(line, sizeof line) < 0)
      fatal_error("no answer: standard input has ended; use -y to answer yes");
    char* answer = line;
    while (*answer == ' ') ++answer;
    if (*answer) {
      upcase_in_place(answer);
      for (int w = 0; w < 3; ++w) {
        // Any beginning of a word answers it ("Y", "YE", "YES").
        size_t i = 0;
        while (answer[i] && answer[i] == words[w][i]) ++i;
        if (answer[i] == 0) {
          if (w == 2) plat_exit(1);
          return w;
        }
      }
    }
    con_printf("Yes, No, or Quit? ");
  }
}

bool ask_password() {
  // The answer lives as long as the run, like the g switch's text.
  static char typed[kiv::kMaxPassword + 1];
  con_printf("Password: ");
  plat_set_echo(false);
  const int n = read_console_line(typed, sizeof typed);
  plat_set_echo(true);
  con_printf("\n");  // the Enter key was not echoed
  if (n <= 0) return false;
  run.password = typed;
  options.sw_garble = 1;
  return true;
}

void print_comment(const char* text) {
  // Tab, line feed and carriage return keep the comment's layout; every
  // other control character, DEL and the C1 controls included, is a '?'.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p;) {
    int unit = shown_unit(p, true);
    if (unit < 0) {
      plat_write("?", 1);
      p -= unit;
    } else {
      plat_write(p, static_cast<size_t>(unit));
      p += unit;
    }
  }
  plat_check_break();
}

const char* shown(const char* name) {
  // Every name shown is at most the own path's kMaxPath + 1 characters, and
  // the shown form is never longer than the name.
  static char buffers[2][kiv::kMaxPath + 2];
  static int next;
  char* out = buffers[next];
  next ^= 1;
  shown_text(name, out);
  return out;
}

void show_progress(int64_t count) {
  if (!options.sw_no_progress) show_percent(ratio_of_sizes(count, counters.progress_total) / 10u);
}

void show_percent(unsigned percent) {
  con_printf("%4d%%\b\b\b\b\b", static_cast<int>(percent));
  // Shown at once where someone may be watching; into a file the same
  // bytes go out with the rest, without two writes per entry.
  if (plat_stdout_watched) fflush(stdout);
}

// Sizes come from archive headers, so a crafted one may pass values that do
// not fit the signed range. The steps wrap as 32-bit arithmetic does and the
// sum and the division are taken in 64 bits, so no value can overflow or
// trap; every non-negative input gives the rounded ratio.
uint16_t ratio_per_mille(int32_t part, int32_t whole) {
  for (int i = 0; i < 3; ++i) {
    if (part <= 0x0CCCCCCC) part = static_cast<int32_t>(static_cast<uint32_t>(part) * 10u);
    else whole /= 10;
  }
  int32_t half = whole >> 1;
  if (static_cast<int64_t>(part) + half > INT32_MAX) {
    part >>= 1;
    whole >>= 1;
  }
  if (whole == 0) return 0;
  int64_t sum = static_cast<int64_t>(part) + (whole >> 1);
  return static_cast<uint16_t>(static_cast<uint64_t>(sum / whole));
}

uint16_t ratio_of_sizes(int64_t part, int64_t whole) {
  while (part > INT32_MAX || whole > INT32_MAX) {
    part >>= 1;
    whole >>= 1;
  }
  return ratio_per_mille(static_cast<int32_t>(part), static_cast<int32_t>(whole));
}

#ifdef _WIN32
const char* size_arg(char* buffer, int64_t size) {
  char* p = buffer + 20;
  *p = '\0';
  uint64_t v = size < 0 ? 0 - static_cast<uint64_t>(size) : static_cast<uint64_t>(size);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (size < 0) *--p = '-';
  return p;
}
#endif

// YYYY-MM-DD HH:MM:SS. Every field of a packed date-time fits its width
// (years 1980..2107, the others below 100), so the digits are written in
// place, two at a time (the year as its two halves); the module needs no
// formatting into a buffer anywhere else.
void format_timestamp(char* buffer, uint32_t packed) {
  const unsigned year = (packed >> 25) + 1980u;
  const unsigned fields[7] = {year / 100u,
                              year % 100u,
                              (packed >> 21) & 0x0Fu,
                              (packed >> 16) & 0x1Fu,
                              (packed >> 11) & 0x1Fu,
                              (packed >> 5) & 0x3Fu,
                              (packed & 0x1Fu) * 2u};
  static const char kAfter[] = "\0-- ::";
  for (int f = 0; f < 7; ++f) {
    *buffer++ = static_cast<char>('0' + fields[f] / 10u);
    *buffer++ = static_cast<char>('0' + fields[f] % 10u);
    if (kAfter[f] != 0) *buffer++ = kAfter[f];
  }
  *buffer = 0;
}

void upcase_in_place(char* text) {
  for (; *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

void break_handler() {
  plat_on_break(nullptr);
#if VUVODO_PARALLEL
  con_capture = nullptr;  // the message goes out now, whatever was being kept
#endif
  con_printf("\nBreak signaled!\n");
  plat_exit(1);
}
