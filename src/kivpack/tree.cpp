// Walking the named paths into the list of entries.
//
// Every named path contributes its last component as the top of what it
// stores: "kivpack out.sfx src/docs" stores docs\..., as zip, tar and 7z do
// for a folder named by its path. A path whose last component is "." or ".."
// (or the root "/") stores the folder's contents without a folder of its own,
// so "some/dir/." packs what is inside dir.
//
// Everything that would make the archive wrong is found here, before any
// output exists: stored paths longer than the module
// keeps, names holding a backslash or a colon (in DOS form they would split
// or name a drive), files and folders that cannot be read, two inputs that
// give the same stored path. Each is reported on its own line and the walk
// goes on, so one run shows every problem. Symbolic links inside a folder are
// stored as links (an entry whose data is the target, marked by its Unix
// item) unless they are to be followed; one whose target is absolute or
// leads out of what the input stores is left out with a warning, unless the
// user asks to keep such links. A link named on the command line is always
// followed, since the user named it. Other special files (devices, pipes,
// sockets) are skipped with a warning. Exclusion is decided first: what the
// user left out is never refused or warned about. OUTPUT itself, when it
// exists, is refused as an input: packing it would replace what is being
// packed.
//
// The result is sorted component by component, so that each folder comes
// right before what it holds and the archive does not depend on the order in
// which the file system lists names.
//
// With several threads, what each named folder holds is walked on all of
// them, one name of the folder at a time; the entries and the messages of
// each name are kept apart and taken in the order of the names, so the run
// says and stores exactly what a walk on one thread does.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "common/kiv.h"
#include "kivpack/kivpack.h"

namespace kivpack {

namespace {

std::string to_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string to_dos(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// pattern_matches for a path in '/' form whose names are as the disk has
// them (a backslash in a name is no separator here).
bool matches_path(const std::string& pattern, const std::string& path, bool directory) {
  std::string p = pattern;
  bool folders_only = false;
  while (p.size() > 1 && p.back() == '/') {
    p.pop_back();
    folders_only = true;
  }
  if (folders_only && !directory) return false;
  while (p.rfind("./", 0) == 0) p.erase(0, 2);
  while (!p.empty() && p[0] == '/') p.erase(0, 1);
  if (p.find('/') == std::string::npos) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return fnmatch(p.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
  }
  return fnmatch(p.c_str(), path.c_str(), FNM_CASEFOLD | FNM_PATHNAME) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Orders stored paths so that a folder's contents follow the folder at once:
// the separator sorts below every other byte.
bool stored_before(const Entry& a, const Entry& b) {
  size_t n = std::min(a.stored.size(), b.stored.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned ca = static_cast<unsigned char>(a.stored[i]);
    unsigned cb = static_cast<unsigned char>(b.stored[i]);
    if (ca == cb) continue;
    if (ca == '\\') return true;
    if (cb == '\\') return false;
    return ca < cb;
  }
  return a.stored.size() < b.stored.size();
}

// True when a user's pattern names this entry. A pattern without '/'
// is matched against the entry's own name, one with '/' against the whole
// stored path (written with '/'); a trailing '/' restricts it to folders.
// Matching ignores the case of ASCII letters, as DOS names do.
bool pattern_matches(const std::string& pattern, const std::string& stored_dos, bool directory) {
  return matches_path(pattern, to_slashes(stored_dos), directory);
}

// True when a symbolic link stored at rel (a path with '/', below the top
// of what one input stores, which is root_depth components deep: 0 for
// "DIR/.", 1 for "DIR") with this target leads to a place inside that top,
// read lexically: relative, and never climbing above the top with "..".
// A ".." after a name is refused as well, since the name may be a link
// that leads elsewhere.
bool link_stays_inside(const std::string& rel, int root_depth, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  // The link's own folder, counted from the top of the input.
  int depth = static_cast<int>(std::count(rel.begin(), rel.end(), '/')) - root_depth;
  bool descended = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    std::string_view part(target.data() + start, end - start);
    if (part == "..") {
      if (descended || --depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
      descended = true;
    }
    start = end + 1;
  }
  return true;
}

// A message of the walk kept for later: a warning about data left out, or
// else a refusal.
struct HeldMessage {
  bool warning;
  std::string text;
};

class Walker {
 public:
  Walker(const Config& config, std::vector<Entry>& out) : config_(config), out_(out) {
    struct stat st;
    if (stat(config.output.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      have_output_ = true;
      output_dev_ = st.st_dev;
      output_ino_ = st.st_ino;
    }
  }

  bool ok() const { return ok_; }

  void walk_input(const std::string& input) {
    std::string trimmed = input;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name == "." || name == ".." || name == "/" || name.empty()) name.clear();
    struct stat st;
    if (stat(input.c_str(), &st) != 0) {
      if (!name.empty() && excluded_either(name)) return;
      refuse("cannot read " + quoted(input) + ": " + strerror(errno));
      return;
    }
    if (name.empty() && !S_ISDIR(st.st_mode)) {
      refuse("cannot store " + quoted(input) + ": it has no name of its own");
      return;
    }
    if (!name.empty()) {
      if (excluded(name, S_ISDIR(st.st_mode))) return;
      if (!name_ok(name, input)) return;
    }
    root_depth_ = name.empty() ? 0 : 1;
    spread_ = config_.threads > 1;
    // A link named on the command line is followed: the user named it.
    visit(input, name, st, true);
    spread_ = false;
  }

 private:
  // A walker for what one name of a folder holds, on another thread: the
  // same settings and folders above it, its own entries and messages.
  Walker(const Walker& parent, std::vector<Entry>& out, std::vector<HeldMessage>& held)
      : config_(parent.config_),
        out_(out),
        held_(&held),
        have_output_(parent.have_output_),
        output_dev_(parent.output_dev_),
        output_ino_(parent.output_ino_),
        ancestors_(parent.ancestors_),
        root_depth_(parent.root_depth_) {}

  void refuse(const std::string& message) {
    if (held_) {
      held_->push_back({false, message});
    } else {
      error(message);
    }
    ok_ = false;
  }

  void warn_data(const std::string& message) {
    if (held_) {
      held_->push_back({true, message});
    } else {
      data_warning(message);
    }
  }

  bool name_ok(const std::string& name, const std::string& host) {
    if (name.find_first_of("\\:") != std::string::npos) {
      refuse("cannot store " + quoted(host) + ": its name holds a backslash or a colon");
      return false;
    }
    return true;
  }

  bool excluded(const std::string& rel, bool directory) const {
    for (const auto& pattern : config_.exclude_patterns) {
      if (matches_path(pattern, rel, directory)) return true;
    }
    return false;
  }

  // For a name whose type cannot be known (it cannot be read): left out
  // when a pattern names it as a file or as a folder.
  bool excluded_either(const std::string& rel) const { return excluded(rel, false) || excluded(rel, true); }

  // No stored time is later than SOURCE_DATE_EPOCH, to the nanosecond.
  void clamp_time(Entry& e) const {
    if (config_.source_date_epoch && e.mtime >= *config_.source_date_epoch) {
      e.mtime = *config_.source_date_epoch;
      e.mtime_nanos = 0;
    }
  }

  Entry make_entry(const std::string& host, const std::string& rel, const struct stat& st, bool follow) const {
    Entry e;
    e.stored = to_dos(rel);
    e.host = host;
    e.follow = follow;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.ctime = st.st_ctim;
    e.directory = S_ISDIR(st.st_mode);
    e.size = e.directory ? 0 : static_cast<uint64_t>(st.st_size);
    e.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    e.mtime_nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    clamp_time(e);
    e.mode = static_cast<uint16_t>(st.st_mode & 07777);
    e.read_only = !e.directory && (st.st_mode & 0222) == 0;
    if (!e.directory) {
      for (const auto& pattern : config_.text_patterns) {
        if (pattern_matches(pattern, e.stored, false)) e.text = true;
      }
    }
    for (const auto& [pattern, text] : config_.entry_comments) {
      if (pattern_matches(pattern, e.stored, e.directory)) e.comment = text;
    }
    return e;
  }

  bool length_ok(const std::string& rel, const std::string& host) {
    if (rel.size() > kiv::kMaxPath) {
      refuse("cannot store " + quoted(host) + ": its stored path is longer than " + std::to_string(kiv::kMaxPath) +
             " characters");
      return false;
    }
    return true;
  }

  void add_link(const std::string& host, const std::string& rel, const struct stat& st) {
    if (!length_ok(rel, host)) return;
    char buf[kiv::kMaxLinkTarget + 1];
    ssize_t n = readlink(host.c_str(), buf, sizeof buf);
    if (n < 0) {
      refuse("cannot read " + quoted(host) + ": " + strerror(errno));
      return;
    }
    if (n == 0 || n > static_cast<ssize_t>(kiv::kMaxLinkTarget)) {
      warn_data("leaving out symbolic link " + quoted(host) + ": its target is empty or longer than " +
                std::to_string(kiv::kMaxLinkTarget) + " characters");
      return;
    }
    std::string target(buf, static_cast<size_t>(n));
    if (!config_.keep_unsafe_links && !link_stays_inside(rel, root_depth_, target)) {
      warn_data("leaving out symbolic link " + quoted(host) + " -> " + quoted(target) +
                ": it is absolute or leads out of the packed folder (--keep-unsafe-links keeps it)");
      return;
    }
    Entry e = make_entry(host, rel, st, false);
    e.link = true;
    e.link_target = target;
    e.size = target.size();
    e.text = false;
    e.read_only = false;
    out_.push_back(std::move(e));
  }

  // follow: host may be a symbolic link, followed on purpose.
  void visit(const std::string& host, const std::string& rel, const struct stat& st, bool follow) {
    if (S_ISREG(st.st_mode)) {
      if (have_output_ && st.st_dev == output_dev_ && st.st_ino == output_ino_) {
        refuse("cannot store " + quoted(host) + ": it is OUTPUT, the file being written");
        return;
      }
      if (!length_ok(rel, host)) return;
      // Readable now; opened the way the writer will open it, so that a
      // pipe put in its place cannot hold the walk.
      std::string problem;
      Entry e = make_entry(host, rel, st, follow);
      int fd = open_input(e, problem);
      if (fd < 0) {
        refuse(problem);
        return;
      }
      close(fd);
      out_.push_back(std::move(e));
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      warn_data("skipping special file " + quoted(host));
      return;
    }
    if (!rel.empty()) {
      if (!length_ok(rel, host)) return;
      out_.push_back(make_entry(host, rel, st, follow));
    }
    for (const auto& [dev, ino] : ancestors_) {
      if (dev == st.st_dev && ino == st.st_ino) {
        refuse("cannot store " + quoted(host) + ": it is a folder that contains itself through a link");
        return;
      }
    }
    DIR* dir = opendir(host.c_str());
    if (!dir) {
      refuse("cannot read folder " + quoted(host) + ": " + strerror(errno));
      return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* d = readdir(dir)) {
      if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
      names.emplace_back(d->d_name);
    }
    bool read_failed = errno != 0;
    closedir(dir);
    if (read_failed) {
      refuse("cannot read folder " + quoted(host) + ": " + strerror(errno));
      return;
    }
    std::sort(names.begin(), names.end());

    ancestors_.emplace_back(st.st_dev, st.st_ino);
    const bool spread = spread_ && names.size() > 1;
    spread_ = false;
    if (spread) {
      visit_spread(host, rel, names);
    } else {
      for (const auto& name : names) visit_child(host, rel, name);
    }
    ancestors_.pop_back();
  }

  // The names of a folder on several threads, each walked on its own; then
  // their entries and messages in the order of the names.
  void visit_spread(const std::string& host, const std::string& rel, const std::vector<std::string>& names) {
    struct Part {
      std::vector<Entry> out;
      std::vector<HeldMessage> held;
      bool ok = true;
    };
    std::vector<Part> parts(names.size());
    std::atomic<size_t> next{0};
    auto walk = [&] {
      for (size_t k; (k = next++) < names.size();) {
        Walker w(*this, parts[k].out, parts[k].held);
        w.visit_child(host, rel, names[k]);
        parts[k].ok = w.ok_;
      }
    };
    const size_t count = std::min<size_t>(config_.threads, names.size());
    std::vector<std::thread> pool;
    for (size_t t = 1; t < count; ++t) pool.emplace_back(walk);
    walk();
    for (std::thread& t : pool) t.join();
    for (Part& part : parts) {
      for (const HeldMessage& m : part.held) m.warning ? warn_data(m.text) : refuse(m.text);
      ok_ = ok_ && part.ok;
      for (Entry& e : part.out) out_.push_back(std::move(e));
    }
  }

  void visit_child(const std::string& host, const std::string& rel, const std::string& name) {
    std::string child_host = join(host, name);
    std::string child_rel = join(rel, name);
    // Whether a pattern leaves the name out is settled before anything
    // is said about it.
    struct stat cst;
    if (lstat(child_host.c_str(), &cst) != 0) {
      if (excluded_either(child_rel)) return;
      refuse("cannot read " + quoted(child_host) + ": " + strerror(errno));
      return;
    }
    bool link = S_ISLNK(cst.st_mode);
    if (link && !config_.follow_symlinks) {
      if (excluded(child_rel, false)) return;
      if (name_ok(name, child_host)) add_link(child_host, child_rel, cst);
      return;
    }
    if (link && stat(child_host.c_str(), &cst) != 0) {
      if (excluded_either(child_rel)) return;
      refuse("cannot follow " + quoted(child_host) + ": " + strerror(errno));
      return;
    }
    if (excluded(child_rel, S_ISDIR(cst.st_mode))) return;
    if (!name_ok(name, child_host)) return;
    visit(child_host, child_rel, cst, link);
  }

  const Config& config_;
  std::vector<Entry>& out_;
  std::vector<HeldMessage>* held_ = nullptr;  // messages kept for the parent walker, if any
  bool spread_ = false;                       // the next folder's names go to several threads
  bool ok_ = true;
  bool have_output_ = false;
  dev_t output_dev_ = 0;
  ino_t output_ino_ = 0;
  std::vector<std::pair<dev_t, ino_t>> ancestors_;
  int root_depth_ = 0;  // components of the current input's own stored name
};

}  // namespace

int open_input(const Entry& e, std::string& problem) {
  const std::string& path = e.host;
  // O_NONBLOCK: opening a pipe or a device must not wait.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (e.follow ? 0 : O_NOFOLLOW));
  struct stat st;
  if (fd < 0) {
    // ELOOP: a link where a file was; ENXIO: a socket.
    if (errno == ELOOP || errno == ENXIO) {
      problem = "cannot store " + quoted(path) + ": it changed while being packed";
    } else {
      problem = "cannot read " + quoted(path) + ": " + strerror(errno);
    }
    return -1;
  }
  const bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == e.dev && st.st_ino == e.ino;
  const bool same_change = same && st.st_ctim.tv_sec == e.ctime.tv_sec && st.st_ctim.tv_nsec == e.ctime.tv_nsec;
  if (!same || (static_cast<uint64_t>(st.st_size) == e.size && !same_change)) {
    close(fd);
    problem = "cannot store " + quoted(path) + ": it changed while being packed";
    return -1;
  }
  return fd;
}

bool collect_entries(const Config& config, std::vector<Entry>& entries) {
  entries.clear();
  Walker walker(config, entries);
  for (const auto& input : config.inputs) walker.walk_input(input);
  bool ok = walker.ok();

  std::stable_sort(entries.begin(), entries.end(), stored_before);
  // The same folder named twice (a/. and b/. both holding docs) is one
  // entry; the same file twice, or a file and a folder of one name, cannot
  // both be extracted.
  std::vector<Entry> unique;
  unique.reserve(entries.size());
  for (auto& e : entries) {
    if (!unique.empty() && unique.back().stored == e.stored) {
      if (unique.back().directory && e.directory) continue;
      error("cannot store both " + quoted(unique.back().host) + " and " + quoted(e.host) + " as " + quoted(e.stored));
      ok = false;
      continue;
    }
    unique.push_back(std::move(e));
  }
  entries = std::move(unique);
  return ok;
}

}  // namespace kivpack
