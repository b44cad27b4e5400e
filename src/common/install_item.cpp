// Reading the installer item (the layout is in install_item.h). Every text
// must end inside the item, and the paths must stay below the run folder:
// the item comes from whoever made the file, and a path that climbs out or
// starts at a root would have the installer run or write elsewhere.
#include "common/install_item.h"

bool install_path_is_safe(const char* path) {
  if (*path == '\0') return false;
  const char* part = path;
  for (const char* p = path;; p++) {
    if (*p == ':') return false;
    if (*p == '\\' || *p == '/' || *p == '\0') {
      // Empty, "." and ".." components: a root, or a way out.
      const size_t n = static_cast<size_t>(p - part);
      if (n == 0 || (part[0] == '.' && (n == 1 || (n == 2 && part[1] == '.')))) return false;
      if (*p == '\0') return true;
      part = p + 1;
    }
  }
}

bool read_install_item(const unsigned char* item, size_t size, InstallSettings* out) {
  if (size < kiv::kInstallFixed || item[kiv::kInstallOffVersion] != kiv::kInstallVersion) return false;
  const uint8_t rule = item[kiv::kInstallOffFolder];
  const uint8_t count = item[kiv::kInstallOffArgCount];
  if (rule > kiv::kRunInNamed || count > kiv::kMaxRunArgs) return false;
  // As many terminators as texts (or more, in later fields) end every text
  // inside the item.
  unsigned ends = 0;
  for (size_t i = kiv::kInstallFixed; i < size; i++) ends += item[i] == 0;
  if (ends < count + 3u) return false;
  out->folder_rule = rule;
  out->arg_count = count;
  out->run_path = reinterpret_cast<const char*>(item + kiv::kInstallFixed);
  out->folder_name = next_install_text(out->run_path);
  out->licence = next_install_text(out->folder_name);
  out->args = next_install_text(out->licence);
  if (!install_path_is_safe(out->run_path)) return false;
  return rule == kiv::kRunInNamed ? install_path_is_safe(out->folder_name) : out->folder_name[0] == '\0';
}
