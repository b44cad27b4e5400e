// Host services for the module. The rest of the module thinks in DOS terms:
// backslash paths, packed DOS date-times (local time) and DOS attribute bits.
// Everything that knows the host lives behind this header and maps at the
// boundary: a DOS path becomes a host path by turning each backslash into
// '/', and nothing else about it changes.
//
// Every path parameter below is in DOS form unless its name says "host".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The characters that start a switch argument on this host, and whether the
// host's file names are case-sensitive (then the destination keeps its case).
extern const char plat_switch_chars[];
extern const bool plat_case_sensitive;
// Whether entries' Unix items (modes, precise times, links) mean anything
// here; where not, they are passed over like any other writer's items and
// every entry is a plain DOS entry.
extern const bool plat_unix_items;

// Host set-up before the run, given main's arguments: where the host passes
// them in another form, they are replaced by the module's own (Windows: the
// wide command line in the OEM code page); standard streams become binary.
void plat_start(int* argc, char*** argv);

// The running image's own path, in host form, into buf (capacity cap,
// terminator included). argv0 is only the fallback. Returns false when no
// path fits.
bool plat_own_path(char* buf, size_t cap, const char* argv0);

// The end of the executable image recorded in the file's own headers (for
// ELF: the furthest end of its program-header file ranges, its section-header
// table and its sections' contents). -1 when the headers cannot be read.
long plat_image_end(FILE* image);

// Ctrl-Break. The signal handler only records the break; the handler given
// here runs at the next plat_check_break (keyboard poll, console I/O, each
// output write). nullptr asks to ignore further breaks.
void plat_on_break(void (*handler)());
void plat_check_break();
void plat_poll_keyboard();

// "NUL" or "CON": standard output reopened on the null device, or restored.
void plat_redirect_stdout(const char* device);

// True when standard input is a terminal in raw (non-canonical) mode.
bool plat_stdin_is_raw();

// The next character of standard input read as text (a carriage return
// before a line feed is dropped), or -1 at the end of the input. A read
// blocked in the kernel is interrupted by a break, which is then handled.
int plat_console_getc();

void plat_sleep(unsigned seconds);
// Tests and fuzzers may replace the wait (it only delays a verdict).
using PlatSleepHook = void (*)(unsigned seconds);
void plat_set_sleep_hook(PlatSleepHook hook);

// Process end. Every ending of the run goes through here, so a test harness
// can turn it into a return (see plat_set_exit_hook).
[[noreturn]] void plat_exit(int code);
using PlatExitHook = void (*)(int code);
void plat_set_exit_hook(PlatExitHook hook);  // the hook must not return

// Files and directories.
int plat_remove(const char* path);
bool plat_rename(const char* from, const char* to);
// One look-up that tells apart 1: the path names something; 0: nothing is
// there (a new file may be made under that name); -1: it cannot be looked
// up for another reason (a loop of links, a part that is no directory, no
// permission to search).
int plat_probe(const char* path);
bool plat_is_directory(const char* path);
bool plat_find_first(const char* path, unsigned mask, unsigned* attributes);
bool plat_make_dir(const char* path);
// False when path exists and is not a regular file, or may not be written.
bool plat_may_replace(const char* path);
// Creates a new, empty temporary file in the directory of dest_path and
// opens it "wb"; its DOS-form name goes to name_out (capacity cap).
FILE* plat_create_temp(const char* dest_path, char* name_out, size_t cap);
// The time of the file at path, read through the file opened for reading
// (which never waits); 0 when it cannot be opened or is a directory. A
// link gives its own time.
uint32_t plat_read_file_time(const char* path);
bool plat_set_file_time(FILE* f, uint32_t packed);
// Unix modes, precise times and links, for entries that carry them. A time
// is seconds since 1970-01-01 00:00 UTC with nanoseconds; a mode that is not
// negative is applied as mode & 0777 less the umask.
bool plat_set_file_time_ns(FILE* f, int64_t seconds, uint32_t nanos, int mode);
// Dates what stands at path: a link itself, never what it leads to.
bool plat_set_path_time(const char* path, int64_t seconds, uint32_t nanos);
// Makes a symbolic link to target under a new temporary name beside
// destination (its DOS-form name in name_out, capacity cap, while it
// exists), dates the link itself and renames it over destination. False
// when any step fails; the temporary link is then gone.
bool plat_make_link(const char* target, const char* destination, int64_t seconds, uint32_t nanos, char* name_out,
                    size_t cap);
bool plat_set_attributes(const char* path, unsigned attributes);

// Packed DOS date-time <-> host time (local time), clamped to the range the
// packed form holds.
uint32_t plat_time_to_packed(long long unix_seconds);
long long plat_packed_to_time(uint32_t packed);
