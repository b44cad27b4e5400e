// Fuzz target: entry selection and wildcard matching on arbitrary
// specifications and stored paths. Besides looking for faults, it checks
// wildcard_match and strip_spec_prefix against plain restatements of their
// rules written here, and the selection result against its bounds.
//
// Input: byte 0 bit 0 the p switch; bytes 1-2 base_offset; then texts
// separated by zero bytes: every text but the last is a specification (at
// most 64 kept), the last one the stored path.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract/extract.h"
#include "fuzz_support.h"
#include "run/run.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The name rules: '*' runs to the name's next dot and skips the pattern to
// its next dot; a '.' at the name's end matches nothing; '?' matches one
// character other than a dot, or nothing; letters compare without case.
bool reference_match(const std::string& name, const std::string& pattern) {
  if (pattern == "*.*") return true;
  size_t n = 0, p = 0;
  while (p < pattern.size()) {
    char c = pattern[p];
    if (c == '*') {
      while (n < name.size() && name[n] != '.') n++;
      while (p < pattern.size() && pattern[p] != '.') p++;
    } else if (c == '.' && n == name.size()) {
      p++;
    } else if (c == '?') {
      if (n < name.size() && name[n] != '.') n++;
      p++;
    } else {
      if (n == name.size() || upper(c) != upper(name[n])) return false;
      n++;
      p++;
    }
  }
  return n == name.size();
}

size_t reference_strip(const std::string& t) {
  size_t i = 0;
  if (t.size() >= 2 && t[1] == ':') i = 2;
  if (i < t.size() && t[i] == '.') {
    if (i + 2 < t.size() && t[i + 1] == '.' && t[i + 2] == '\\') i++;
    if (i + 1 < t.size() && t[i + 1] == '\\') i++;
  }
  if (i < t.size() && t[i] == '\\') i++;
  return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setup();
  if (size < 3) return 0;
  std::vector<std::string> texts(1);
  for (size_t i = 3; i < size; i++) {
    if (data[i] == 0) texts.emplace_back();
    else texts.back().push_back(static_cast<char>(data[i]));
  }
  const std::string path = texts.back();
  texts.pop_back();
  if (texts.size() > kiv::kMaxSpecs) texts.resize(kiv::kMaxSpecs);

  options = Options{};
  options.sw_match_path = data[0] & 1;
  for (std::string& spec : texts) {
    if (reference_strip(spec) != strip_spec_prefix(spec.c_str())) abort();
    upcase_in_place(spec.data());
    add_spec(spec.c_str());
  }

  memset(&entry, 0, sizeof entry);
  size_t kept = path.size() < kiv::kMaxPath ? path.size() : kiv::kMaxPath;
  memcpy(entry.path, path.data(), kept);
  entry.path[kept] = '\0';
  size_t length = strlen(entry.path);
  entry.base_offset = static_cast<uint16_t>(data[1] | data[2] << 8);
  if (data[1] == 0xFF) entry.base_offset = static_cast<uint16_t>(path_part_length(entry.path));
  entry.base_name = entry.path + (entry.base_offset <= length ? entry.base_offset : length);

  if (setjmp(fuzz::exit_jump) == 0) {
    int k = select_entry();
    if (k < 0 || k > selection_list.count) abort();
    for (const std::string& spec : texts) {
      if (wildcard_match(entry.base_name, spec.c_str()) != reference_match(entry.base_name, spec)) abort();
    }
  }
  for (int i = 0; i < selection_list.count; i++) free(selection_list.specs[i]);
  selection_list.count = 0;
  return 0;
}
