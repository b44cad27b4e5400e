// The installer item: an extended header of the main header that makes a
// self-extracting file an installer. It names a file of the archive to run
// once everything is extracted, its fixed arguments, where the files go,
// and a licence to accept first. Its content, after the tag:
//   0  4  tag "VIns"
//   4  1  version, 1
//   5  1  where the files go (kRunIn...)
//   6  1  n, the number of fixed arguments, at most kMaxRunArgs
//   7     n + 3 zero-terminated texts, in this order: the path of the file
//         to run as it is stored (backslashes), the name of the run folder
//         (empty unless kRunInNamed), the licence (empty: none), and the n
//         arguments
// Bytes behind the last text are room for later fields and are ignored.
// The item is read only when its CRC holds and its texts hold together;
// anything else (another version among it) is a damaged item, and nothing
// of it is used.
//
// Shared by the module, unkiv and kivpack; no state, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv {

inline constexpr unsigned char kInstallTag[4] = {'V', 'I', 'n', 's'};
inline constexpr uint8_t kInstallVersion = 1;
// Offsets in the content behind the tag.
inline constexpr unsigned kInstallOffVersion = 0;
inline constexpr unsigned kInstallOffFolder = 1;
inline constexpr unsigned kInstallOffArgCount = 2;
inline constexpr unsigned kInstallFixed = 3;
// Where the files go when an installer runs.
inline constexpr uint8_t kRunInTemp = 0;     // a new private temporary folder, removed afterwards
inline constexpr uint8_t kRunInCurrent = 1;  // the current folder (or the one the user names)
inline constexpr uint8_t kRunInNamed = 2;    // a folder of the stored name below it, made if missing
inline constexpr unsigned kMaxRunArgs = 64;
// An extended header's size field is 16 bits.
inline constexpr unsigned kMaxItemContent = 65535;

}  // namespace kiv

// The item's settings, read in place: every text points into the item.
struct InstallSettings {
  uint8_t folder_rule;
  uint8_t arg_count;
  const char* run_path;     // stored form, never empty
  const char* folder_name;  // empty unless folder_rule is kRunInNamed
  const char* licence;      // empty when there is none
  const char* args;         // the first of arg_count texts, one behind the other
};

// True when the content behind the tag (size bytes) holds a sound
// installer item of the version known here; then out points into it.
bool read_install_item(const unsigned char* item, size_t size, InstallSettings* out);

// The text behind a zero-terminated text of the item (the next argument).
inline const char* next_install_text(const char* text) {
  while (*text != '\0') text++;
  return text + 1;
}

// True when a path from the item may be used below the run folder: not
// empty, relative (no leading separator, no drive, no colon at all), and
// with no empty, "." or ".." component; '\' and '/' both separate.
bool install_path_is_safe(const char* path);
