// The console: the services every subsystem of the module may call to
// talk to the user (output, the fatal report, the Yes/No/Quit query,
// comments, progress, number and date renderings, the break). All output
// of the module goes through con_printf, which also gives a pending break
// its chance. What it shows follows the run's settings (session/).
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/kiv.h"
#include "session/session.h"

// Output and dialogue.
// (It and fatal_error take no floating-point arguments: console.cpp.)
void con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Where the module is built with extraction on several cores: while
// con_capture is set, con_printf keeps its text there instead (an entry's
// lines, printed in its turn); when the text would not fit, con_capture_full
// is called first, which must print what came before and the text kept so
// far and clear con_capture, so that the rest goes out directly.
struct ConsoleCapture {
  char text[4096];
  size_t length;
};
inline ConsoleCapture* con_capture = nullptr;
inline void (*con_capture_full)() = nullptr;

// Run first by fatal_error (once), so that what is still under way is
// reported, in its order, before the message that ends the run.
inline void (*con_before_fatal)() = nullptr;
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
int ask_yes_no();
int read_console_line(char* buffer, int capacity);
// Asks on the terminal, without echo, for the password of garbled entries;
// a non-empty answer is the run's password from here on, as the g switch
// would have given it. False when nothing was typed (or the input ended).
bool ask_password();
void print_comment(const char* text);
// A name (a stored path, a destination, the module's own path) as it may be
// shown: control characters made '?', whatever the a switch says. The text
// lives in one of two buffers used in turn, so a format may show two names;
// the name must be at most kMaxPath + 1 characters.
const char* shown(const char* name);
void show_progress(int64_t count);
// The percentage as show_progress shows it (unless progress is off).
void show_percent(unsigned percent);
uint16_t ratio_per_mille(int32_t part, int32_t whole);
// The same ratio of two sizes that may lie beyond the signed 32-bit range:
// both are halved together until they fit, which keeps the ratio far finer
// than the thousandth shown; sizes that fit give ratio_per_mille's value.
uint16_t ratio_of_sizes(int64_t part, int64_t whole);
// A size column: printed with "%10" SIZE_FORMAT and size_arg(buffer, size),
// where buffer holds 21 characters. A long holds 64 bits on Linux; on
// Windows it holds 32 and not every C library there knows a 64-bit printf
// form, so the size goes as decimal text ('-' first when below zero).
#ifdef _WIN32
#define SIZE_FORMAT "s"
const char* size_arg(char* buffer, int64_t size);
#else
#define SIZE_FORMAT "ld"
inline long size_arg(char*, int64_t size) { return size; }
#endif
void format_timestamp(char* buffer, uint32_t packed);
void upcase_in_place(char* text);

// Ends the run on a break: ignores further breaks, says so and exits with 1.
[[noreturn]] void break_handler();
