// kivpack, the builder: the pieces of the command-line tool shared by its
// stages. The tool runs in three steps, one file each:
//   main.cpp   options, password, the run itself
//   tree.cpp   walking the named paths into a sorted list of entries, with
//              every refusal found before anything is written
//   write.cpp  compressing entries in parallel and writing the module, the
//              archive and the end marker in order
// beside them installer.cpp and resources.cpp (what a Windows or installer
// file carries) and report.cpp, the messages every step reports through.
// The compression itself and the archive's byte layout are the pack
// library's (src/pack/), which knows nothing of this tool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivpack {

// Exit codes: 0 done, 1 the job failed, 2 the command line was wrong.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The texts of a Windows file's version resource (UTF-8; empty ones are
// left out).
struct VersionStrings {
  std::string product_name, product_version, company, description, internal_name, file_name;
};

struct Config {
  std::string output;
  std::vector<std::string> inputs;
  int level = 6;
  bool archive_only = false;
  std::string module_file;                                          // empty: the module carried inside kivpack
  std::string target;                                               // which carried module; empty: the host's own
  std::string comment;                                              // archive comment
  std::vector<std::pair<std::string, std::string>> entry_comments;  // pattern, text
  std::vector<std::string> text_patterns;
  std::vector<std::string> exclude_patterns;
  bool garble = false;
  std::string password;
  unsigned threads = 1;
  bool follow_symlinks = false;
  bool keep_unsafe_links = false;  // store absolute links and links that lead out
  bool quiet = false;
  bool verbose = false;
  std::optional<int64_t> source_date_epoch;
  // A Windows file's version resource and icon (see rewrite_resources);
  // empty texts take their defaults from OUTPUT's name.
  VersionStrings version;
  std::string icon_file;
  bool resource_options = false;  // one of them was given
  // An installer: the stored path of the file to run (empty: none), its
  // fixed arguments, the licence (read from licence_file) and where the
  // files go (kiv::kRunIn...; run_folder names the folder for kRunInNamed).
  std::string run_path;
  std::vector<std::string> run_args;
  std::string licence_file;
  std::string licence;
  uint8_t run_rule = 0;
  std::string run_folder;
};

struct Entry {
  std::string stored;   // DOS form: backslash separators
  std::string host;     // where to read it
  bool follow = false;  // host may be a symbolic link, followed on purpose
  dev_t dev = 0;        // the file the walk found there
  ino_t ino = 0;
  timespec ctime{};  // and its change time, which a file made again in its place does not share
  bool directory = false;
  uint64_t size = 0;
  int64_t mtime = 0;  // seconds since the epoch, already clamped
  uint32_t mtime_nanos = 0;
  uint16_t mode = 0;  // st_mode & 07777
  bool link = false;  // a symbolic link: its data is link_target
  std::string link_target;
  bool read_only = false;
  bool text = false;
  std::string comment;
};

// Messages to standard error, each one line starting with "kivpack: ".
void error(const std::string& message);
// A warning that -q silences.
void warning(const Config& config, const std::string& message);
// A warning about data that is not packed, or not as it was found (a link
// or a special file left out, a file that changed while it was read): -q
// never silences it.
void data_warning(const std::string& message);

// text as it may be shown on a terminal: every control character is '?'.
std::string shown(const std::string& text);

// Opens the regular file the walk found for an entry (e.host) for reading,
// without following a link unless e.follow is set and without waiting on a
// pipe or a device. Anything but that same file there now is refused as
// changed: another device or inode, or, at the size the walk saw, another
// change time (a file deleted and made again can get the same inode; one
// whose size changed is stored as read, with a warning). Returns the
// descriptor, or -1 with the message in problem.
int open_input(const Entry& e, std::string& problem);

// Walks config.inputs. On success returns true with entries sorted so that
// each folder comes before what it holds; otherwise every refusal has been
// reported and the result is false.
bool collect_entries(const Config& config, std::vector<Entry>& entries);

// The length of the executable image described by an ELF or PE file's own
// headers (an ELF of any architecture), or 0 when the bytes are neither or
// their headers place bytes beyond the end of the file. windows tells which.
uint64_t module_image_end(const std::vector<uint8_t>& file, bool* windows = nullptr);

// The target a module was built for ("linux-x86_64", "linux-aarch64",
// "windows-x86_64"), read from its ELF or PE header; empty when the file is
// an executable for none of them.
std::string module_machine(const std::vector<uint8_t>& file);

// True when the bytes hold the vuvodo module's banner, which every module
// prints first: a program that is no vuvodo module does not.
bool has_module_banner(const std::vector<uint8_t>& file);

// Clears the security directory of a PE module that has been cut to its
// image (a signed module's certificate table lies behind the image, and a
// signature of the module alone cannot cover an archive appended to it).
// True when the module was signed.
bool drop_signature(std::vector<uint8_t>& module);

// The numbers a version text starts with ("2.41-beta": 2, 41, 0, 0). False
// when it starts with none or a part is beyond 65535.
bool parse_version(const std::string& text, uint16_t parts[4]);

// The version resource (VS_VERSIONINFO) of those texts, the fixed part's
// file and product versions from product_version. False with the reason in
// problem.
bool version_resource(const VersionStrings& version, std::vector<uint8_t>& out, std::string& problem);

// Rewrites the resource section of a Windows module cut to its image: its
// version resource becomes version's, and when icon (the bytes of a .ico
// file) is given, its icons become that file's; everything else stays. The
// section table, the image's sizes and the data directories are kept
// consistent. False, the module unchanged, with the reason in problem
// ("it has no resource section", "the icon is no .ico file", ...).
bool rewrite_resources(std::vector<uint8_t>& module, const VersionStrings& version, const std::vector<uint8_t>* icon,
                       std::string& problem);

// True when the bytes are a .ico file whose images all lie inside it; the
// reason in problem otherwise.
bool check_icon(const std::vector<uint8_t>& ico, std::string& problem);

// Where a PE module's checksum field lies; 0 when the bytes are no PE image.
size_t pe_checksum_offset(const std::vector<uint8_t>& module);

// Computes the PE checksum of the whole file at fd (the module and its
// archive) and writes it at offset. False when the file cannot be read or
// written.
bool write_pe_checksum(int fd, size_t offset);
// Whether text is well-formed UTF-8 (ASCII among it).
bool is_utf8(const std::string& text);

// The installer's settings made whole once the entries are known: --run
// names a regular file among them, one the target can start (on a POSIX
// target executable or a script starting with "#!", which is then stored
// executable; on Windows an .exe, .bat or .cmd), the licence is read and
// checked, and the whole fits its item. False when something is refused
// (each reported).
bool prepare_installer(Config& config, std::vector<Entry>& entries, bool windows);
// The installer item's content for the main header.
std::vector<uint8_t> installer_item(const Config& config);
// One line saying what the item makes the file do, read back from the
// item's bytes as a module reads them ("" when they do not hold together).
std::string describe_installer(const std::vector<uint8_t>& item);

// Writes the self-extracting file (or the bare archive) to config.output
// through a temporary file beside it. Returns an exit code.
int write_output(const Config& config, const std::vector<uint8_t>& module, const std::vector<Entry>& entries);

// Removes the temporary output, if any; safe to call from a signal handler.
void remove_partial_output();

}  // namespace kivpack
