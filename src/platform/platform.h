// Host services for the module. The rest of the module thinks in DOS terms:
// backslash paths, packed DOS date-times (local time) and DOS attribute bits.
// Everything that knows the host lives behind this header and maps at the
// boundary: a DOS path becomes a host path by turning each backslash into
// '/', and nothing else about it changes.
//
// Every path parameter below is in DOS form unless its name says "host".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#ifndef _WIN32
#include <sys/types.h>
#endif

// The characters that start a switch argument on this host, and whether the
// host's file names are case-sensitive (then the destination keeps its case).
extern const char plat_switch_chars[];
extern const bool plat_case_sensitive;
// Whether entries' Unix items (modes, precise times, links) mean anything
// here; where not, they are passed over like any other writer's items and
// every entry is a plain DOS entry.
// A constant the compiler sees, so that each host's module carries only
// the code that means something there.
#ifdef _WIN32
inline constexpr bool plat_unix_items = false;
#else
inline constexpr bool plat_unix_items = true;
#endif
// Where Unix items mean nothing, the header reader still says here whether
// the current entry's names are marked UTF-8 in its item (else they are in
// the OEM code page, as DOS wrote them); the file functions below read its
// names accordingly. Unused where names are bytes.
inline bool plat_names_utf8 = false;

// Host set-up before the run, given main's arguments: where the host passes
// them in another form, they are replaced by the module's own (Windows: the
// wide command line in the OEM code page); standard streams become binary.
void plat_start(int* argc, char*** argv);

// The form of a file specification from the command line in which it is
// compared with the current entry's names: on Windows, the UTF-8 form of
// the argument for names marked UTF-8 (the module's own text is in the OEM
// code page); elsewhere the specification itself.
#ifdef _WIN32
const char* plat_spec_for_names(const char* spec);
#else
inline const char* plat_spec_for_names(const char* spec) { return spec; }
#endif
// An argument as a message shows it: on Windows its UTF-8 form (a character
// the OEM code page lacks would show as '?'); elsewhere the argument.
#ifdef _WIN32
const char* plat_arg_for_messages(const char* arg);
#else
inline const char* plat_arg_for_messages(const char* arg) { return arg; }
#endif

// The running image's own path, in host form, into buf (capacity cap,
// terminator included). argv0 is only the fallback. Returns false when no
// path fits.
bool plat_own_path(char* buf, size_t cap, const char* argv0);

// The file at host_path opened for reading, as fopen(host_path, "rb")
// would; nullptr when it cannot be opened.
FILE* plat_open_read(const char* host_path);

// The end of the executable image recorded in the file's own headers (for
// ELF: the furthest end of its program-header file ranges, its section-header
// table and its sections' contents). -1 when the headers cannot be read.
// *limit gets the first byte the archive may not reach (a signed Windows
// image's certificate table starts there; INT64_MAX where nothing does).
long plat_image_end(FILE* image, int64_t* limit);
// The same for the running module's own file, where the loaded image shows
// its own headers: on ELF hosts they are read where they are loaded (the
// section-header table's end, the furthest end of a program header's file
// range), which is where the linker and strip end the file; the file is
// not read for it. Elsewhere plat_image_end of image.
#ifdef _WIN32
inline long plat_own_image_end(FILE* image, int64_t* limit) { return plat_image_end(image, limit); }
#else
long plat_own_image_end(FILE* image, int64_t* limit);
#endif

// Positions in a file, 64-bit on every host (a long is 32 bits on Windows):
// an archive may hold entries of 2 GiB and more, and passing over one must
// never wrap into a step backwards. plat_seek returns 0 when done.
#ifdef _WIN32
int plat_seek(FILE* f, int64_t offset, int whence);
int64_t plat_tell(FILE* f);
#else
static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits wide");
inline int plat_seek(FILE* f, int64_t offset, int whence) { return fseeko(f, static_cast<off_t>(offset), whence); }
inline int64_t plat_tell(FILE* f) { return ftello(f); }
#endif

// Ctrl-Break. The signal handler only records the break; the handler given
// here runs at the next plat_check_break (keyboard poll, console I/O, each
// output write). nullptr asks to ignore further breaks.
void plat_on_break(void (*handler)());
void plat_check_break();
void plat_poll_keyboard();

// The module's messages, on standard output. They are the same bytes on
// every host; on a Windows console they are shown in the console's own
// characters (see process_win32.cpp), everywhere else they leave as bytes.
#ifdef _WIN32
void plat_write(const void* data, size_t n);
void plat_vprintf(const char* format, va_list args);
#else
inline void plat_write(const void* data, size_t n) { fwrite(data, 1, n, stdout); }
// A printf-style format passed on (so clang checks the callers' formats).
__attribute__((format(printf, 1, 0))) inline void plat_vprintf(const char* format, va_list args) {
  vprintf(format, args);
}
#endif

// "NUL" or "CON": standard output reopened on the null device, or restored.
void plat_redirect_stdout(const char* device);

// True when standard input is a terminal in raw (non-canonical) mode.
bool plat_stdin_is_raw();
// True when standard input is a terminal (a console), in any mode.
bool plat_stdin_is_terminal();
// Turns the terminal's echo of what is typed off (for a password) or back
// on. Echo left off is put back on at the end of the run, however it ends.
void plat_set_echo(bool on);

// The next byte of standard input, read unbuffered so that nothing beyond
// the answer is taken from a shared input, or -1 at the end of the input. A
// read blocked in the kernel is interrupted by a break, which is then handled.
int plat_console_getc();

void plat_sleep(unsigned seconds);
// Tests and fuzzers may replace the wait (it only delays a verdict).
using PlatSleepHook = void (*)(unsigned seconds);
void plat_set_sleep_hook(PlatSleepHook hook);

// Process end. Every ending of the run but the normal return from main
// goes through here, so a test harness can turn it into a return (see
// plat_set_exit_hook); the clean-up given to plat_on_exit runs last, just
// before the process ends (an exit handler of the C library's would cost
// the module its only lazily bound import).
[[noreturn]] void plat_exit(int code);
// The exit code once standard output has been flushed: a run whose output
// could not all be written has failed (1, or the code it already had), and
// says so on standard error. plat_exit ends with it; main returns it.
int plat_finish(int code);
using PlatExitHook = void (*)(int code);
void plat_set_exit_hook(PlatExitHook hook);  // the hook must not return
void plat_on_exit(void (*cleanup)());

// Files and folders.
//
// An entry is placed through folders held open, never through a path given
// whole: the way from the destination to the entry's folder is opened one
// name at a time, so a link put in the way (before the run or during it)
// cannot turn it aside, and the file is created and put in place relative
// to the folder it belongs in. Every name given to the functions below is
// one component: no separators.

// A folder held open. kNoFolder is no folder at all.
using PlatFolder = intptr_t;
inline constexpr PlatFolder kNoFolder = -1;

// What the host services read once for the run, read before anything may
// run beside the caller: the umask, and whether standard output goes where
// someone may be watching it as it comes (a terminal, a console or a pipe;
// not a file or the null device), into plat_stdout_watched: then progress
// is flushed as it is shown, else it goes out with the rest.
void plat_prepare();
extern bool plat_stdout_watched;

// The folder where the host path of the DOS path `path` begins: the root
// for an absolute path, else the working folder. *skip is set to the number
// of characters of path that name that start (a leading separator), so
// that the rest is a series of names. kNoFolder when it cannot be opened.
PlatFolder plat_open_start(const char* path, size_t* skip);

// What plat_open_folder found.
enum PlatFolderResult {
  kFolderOpened,    // *out is the folder
  kFolderMade,      // *out is the folder, which this call made: new and empty
                    // (only where plat_new_folders_known says so)
  kFolderMissing,   // nothing by that name (and kFolderMake not given)
  kFolderIsLink,    // a symbolic link stands there and was not followed
  kFolderNotThere,  // something that is no folder stands there
  kFolderFailed,    // it could not be opened or made for another reason
};
inline constexpr unsigned kFolderFollow = 1;  // follow a link (only on the way the user typed)
inline constexpr unsigned kFolderMake = 2;    // make the folder when it is missing
// Opens the folder `name` inside `in`. With kFolderMake a missing folder is
// made first; a folder that someone else makes at the same moment counts as
// opened. Without kFolderFollow a link standing at name is never followed.
// A folder made is made with the permission bits mode less the umask.
PlatFolderResult plat_open_folder(PlatFolder in, const char* name, unsigned how, PlatFolder* out, unsigned mode = 0777);
void plat_close_folder(PlatFolder folder);
// A second handle on the same held folder, closed on its own;
// kNoFolder when none can be had.
PlatFolder plat_copy_folder(PlatFolder folder);

// What stands at `name` in folder `in`, as far as placing a file there goes.
enum PlatLookup {
  kNothingThere,  // no entry at all, not even a link to nothing
  kCannotName,    // a name this folder cannot hold: longer than its file
                  // system allows, or one the host reads as something else
  kReplaceable,   // a regular file that may be written, or a link to one or
                  // to nothing (the rename replaces the link, not its target)
  kFolderThere,   // a folder, or a link to one
  kKeep,          // anything else: read-only, a device, a FIFO, a loop of
                  // links, or it cannot be looked up
};
// With links_as_links a link is judged as itself (replaceable, whatever it
// leads to), as when a link entry is to be put where one stands.
PlatLookup plat_lookup(PlatFolder in, const char* name, bool links_as_links = false);

// Creates a new, empty file in folder `in` for an entry's data and opens it
// "wb": readable and writable by its owner alone until plat_set_file_mode,
// and never through a link. Its name goes to name_out (capacity cap).
FILE* plat_create_temp(PlatFolder in, char* name_out, size_t cap);
// Empties such a file, its position back at its start (to write it
// afresh); false when that fails.
bool plat_empty_file(FILE* f);
#ifndef _WIN32
// Makes a new folder of mode 0700 in `in` under a fresh name of the same
// kind, never over anything; its name goes to name_out. False when none
// could be made.
bool plat_make_temp_folder(PlatFolder in, char* name_out, size_t cap);
#endif
// Gives the finished file f its final permissions, on the open file: those
// of the regular file at `replaced` in `in` when one stands there (a private
// file stays private when it is extracted again), else those of a new file;
// the DOS read-only bit (0x01) then takes away every write permission.
bool plat_set_file_mode(FILE* f, PlatFolder in, const char* replaced, unsigned attributes);
// Renames `from` to `to`, both in folder `in`. Without replace nothing that
// stands at `to` is ever replaced. 1: done; 0: something stands at `to`
// (only without replace); -1: it failed.
int plat_place(PlatFolder in, const char* from, const char* to, bool replace);
bool plat_remove_at(PlatFolder in, const char* name);
// The time of the file at name in folder in, read through the file opened
// for reading (which never waits); 0 when it cannot be opened or is a
// folder. A link gives its own time.
uint32_t plat_read_file_time(PlatFolder in, const char* name);
// The same time as seconds since 1970-01-01 00:00 UTC; INT64_MIN where the
// packed time is 0.
int64_t plat_read_file_seconds(PlatFolder in, const char* name);

// The packed DOS date-time, moved by shift seconds (damaged data is dated
// just before its entry).
bool plat_set_file_time(FILE* f, uint32_t packed, int shift = 0);
// Unix modes, precise times and links, for entries that carry them. A time
// is seconds since 1970-01-01 00:00 UTC with nanoseconds; a mode that is not
// negative is applied as mode & 0777 less the umask. All on the open file.
bool plat_set_file_time_ns(FILE* f, int64_t seconds, uint32_t nanos, int mode);
// Dates what stands at name in folder in: a link itself, never what it
// leads to; "." dates the folder itself.
bool plat_set_time_at(PlatFolder in, const char* name, int64_t seconds, uint32_t nanos);
// Gives the folder at name in folder in ("." for in itself; never through
// a link) its time and the permission bits mode & 0777 less the umask, with
// the owner's read, write and search bits always kept, so that the tree can
// be extracted into again and removed.
bool plat_finish_folder(PlatFolder in, const char* name, int64_t seconds, uint32_t nanos, unsigned mode);
// Makes a symbolic link to target under a new temporary name in folder in
// (the name in name_out, capacity cap, while it exists), dates the link
// itself and puts it in place at name as plat_place does (replace or not).
// 1: done; 0: something stands at name (only without replace); -1: it
// failed. The temporary link is gone either way.
int plat_make_link(PlatFolder in, const char* name, const char* target, int64_t seconds, uint32_t nanos, bool replace,
                   char* name_out, size_t cap);

// Whether a path as the user typed it names a folder (or a link to one).
bool plat_is_folder(const char* host_path);
// The separator of names in the host's paths, as users type it.
#ifdef _WIN32
#define PLAT_SEPARATOR "\\"
#else
#define PLAT_SEPARATOR "/"
#endif

// Whether a folder this run made is known to be new (kFolderMade), so that
// the names the run then puts in it need no look-up to be known free. Not
// on Windows, whose look-up also finds names the host reserves for devices,
// and whose file systems read names in more ways than their bytes say.
#ifdef _WIN32
inline constexpr bool plat_new_folders_known = false;
#else
inline constexpr bool plat_new_folders_known = true;
#endif

// How a text entry's line ends are written: the host's own. Windows ends a
// line with CR LF, so a carriage return goes before every line feed; POSIX
// hosts end it with LF alone, as the data is stored.
#ifdef _WIN32
inline constexpr bool plat_text_crlf = true;
#else
inline constexpr bool plat_text_crlf = false;
#endif

// Packed DOS date-time <-> host time (local time), clamped to the range the
// packed form holds.
uint32_t plat_time_to_packed(long long unix_seconds);
long long plat_packed_to_time(uint32_t packed);

// Installers: the folder the files of an installer go to, and the command
// run there once they are all out.
//
// Notes the working folder as the one the run started in (for the
// command's environment, and to come back to before the run folder is
// removed); later calls do nothing.
void plat_note_start_folder();
// The host's folder for temporary files (TMPDIR, else /tmp; on Windows the
// user's %TEMP%), opened, and its path (host form) in path_out. kNoFolder
// when it cannot be opened.
PlatFolder plat_open_temp_base(char* path_out, size_t cap);
// Makes a new folder for an installer's files in base: private to the user
// (0700), under a fresh random name (an existing one, a link among them, is
// never taken), never reached through a link, and enters it: it becomes the
// working folder. A separator and its name go to name_out (cap bytes, the
// end of the base's path as shown). base is the platform's from
// here on. 1: done; 0: nothing made, since base's file system does not run
// programs (mounted noexec); -1: it could not be made.
int plat_make_run_folder(PlatFolder base, char* name_out, size_t cap);
// Makes folder f the working folder.
bool plat_enter_folder(PlatFolder f);
// Goes back to the folder the run started in and removes the folder that
// plat_make_run_folder made, with everything in it. A link inside it is
// removed as a link: nothing outside the folder is ever touched. False
// when something in it could not be removed (the rest is gone).
bool plat_remove_run_folder();
// Runs the installer's command in the working folder and waits for it:
// the file at the DOS path `path` (relative to the working folder; never
// looked up anywhere else; the text may be changed into the host's form),
// with argument 0 its own path, then `count`
// fixed arguments (zero-terminated texts one behind the other from
// `fixed`) and the `extra_count` texts of `extra` (the user's, as the
// command line gave them), each passed as it is, never through a shell.
// Its environment is the run's with two more variables: VUVODO_FILE, the
// self-extracting file (own_path, host form), and VUVODO_START_DIR, the
// folder the run started in. A break while it runs is its to handle: it
// reaches the command (a terminal's own break reaches it by itself) and
// the wait goes on. Returns the command's exit code (128 + N when it ended
// by signal N), or -127 when it is not there and -126 when it cannot be
// started (then *why says why).
int plat_run_command(const char* path, const char* fixed, int count, char* const* extra, int extra_count,
                     const char* own_path, const char** why);

// Threads, for testing and extracting several entries at once. One lock
// guards the pool's state; two conditions say it changed: 0 for the workers
// (work has come), 1 for the main thread (work is done). plat_pool_wait
// waits, the lock held, a second at most for condition 0 and 20 ms for 1
// (the main thread looks at a break between waits); plat_pool_wake wakes
// one waiter of the condition.
unsigned plat_processors();
// The value of the environment variable name, or nullptr.
const char* plat_getenv(const char* name);
bool plat_start_thread(void (*body)(void*), void* arg);
void plat_pool_lock();
void plat_pool_unlock();
void plat_pool_wait(int condition);
void plat_pool_wake(int condition);
// A second stream on the same open file as f (never the file a name leads
// to now), with a position of its own; nullptr when the host cannot tell.
FILE* plat_reopen(FILE* f);
