// Writing the output: the module's image, the main header, every entry's
// header and data in the sorted order, and the end marker.
//
// Entries are compressed in parallel by a pool of workers. Each worker takes
// the next entry in order, reads the file, computes its CRC, compresses it
// (keeping the stored form when compression does not make it smaller),
// garbles it when a password is set and builds its header block; the main
// thread writes the finished entries strictly in order. Workers may run
// ahead of the writer only while the entries taken but not yet written hold
// at most kInFlightBudget bytes of input, so memory stays bounded however
// large the tree is, while one large file being compressed does not hold
// the others back. Every choice depends on
// the entry alone (the garble modifier comes from a hash of the stored
// path), so the output is the same byte for byte whatever the thread count.
//
// The file is written to a temporary name beside the output and renamed
// over it only when complete. Until then a break signal (SIGINT, SIGTERM,
// SIGHUP, SIGPIPE) or any failure removes the temporary file, so an interrupted run
// leaves nothing behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/image_end.h"
#include "common/kiv.h"
#include "kivpack/kivpack.h"
#include "pack/archive_writer.h"
#include "pack/compress.h"
#include "pack/encoder.h"

namespace kivpack {

namespace {

// The temporary output, for the signal handler. Set and cleared with the
// break signals blocked.
char g_partial_name[4096];
volatile sig_atomic_t g_partial_set = 0;

// SIGPIPE too: -v output into a pipe that closes ends the run like a break.
constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void on_break_signal(int sig) {
  remove_partial_output();
  signal(sig, SIG_DFL);
  raise(sig);
}

sigset_t break_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kBreakSignals) sigaddset(&set, sig);
  return set;
}

struct Slot {
  bool ready = false;
  std::vector<std::string> warnings;  // shown when the entry is written
  std::vector<uint8_t> header;
  std::vector<uint8_t> payload;
  uint64_t original_size = 0;
  bool compressed = false;
};

// Compresses and writes; one object per run.
class Writer {
 public:
  Writer(const Config& config, const std::vector<Entry>& entries)
      : config_(config), entries_(entries), slots_(entries.size()) {}

  // Runs the workers and writes every entry to out. False on failure,
  // with the reason reported.
  bool write_entries(FILE* out, const std::string& out_name) {
    unsigned workers = std::max(1u, std::min<unsigned>(config_.threads, static_cast<unsigned>(entries_.size())));
    std::vector<std::thread> pool;
    if (!entries_.empty()) {
      for (unsigned i = 0; i < workers; ++i) pool.emplace_back([this] { work(); });
    }

    bool ok = true;
    uint64_t total_bytes = 0, done_bytes = 0;
    for (const auto& e : entries_) total_bytes += e.size;
    auto last_progress = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    bool show_progress = !config_.quiet && isatty(STDERR_FILENO);
    for (size_t i = 0; i < entries_.size() && ok; ++i) {
      Slot slot;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return slots_[i].ready || !failure_.empty(); });
        if (!slots_[i].ready) break;
        slot = std::move(slots_[i]);
        slots_[i] = Slot{};
      }
      for (const std::string& w : slot.warnings) {
        clear_progress();
        warning(config_, w);
      }
      if (fwrite(slot.header.data(), 1, slot.header.size(), out) != slot.header.size() ||
          (!slot.payload.empty() && fwrite(slot.payload.data(), 1, slot.payload.size(), out) != slot.payload.size())) {
        fail("cannot write '" + out_name + "': " + strerror(errno));
        ok = false;
        break;
      }
      if (config_.verbose) {
        const Entry& e = entries_[i];
        if (e.directory) {
          printf("  folder: %s\n", shown(e.stored).c_str());
        } else {
          printf("  %s: %s (%llu -> %llu bytes)\n", slot.compressed ? "compressed" : "stored", shown(e.stored).c_str(),
                 static_cast<unsigned long long>(slot.original_size),
                 static_cast<unsigned long long>(slot.payload.size()));
        }
        fflush(stdout);
      }
      done_bytes += entries_[i].size;
      {
        std::lock_guard lock(mutex_);
        written_ = i + 1;
        in_flight_bytes_ -= entries_[i].size;
      }
      room_.notify_all();
      auto now = std::chrono::steady_clock::now();
      if (show_progress && now - last_progress >= std::chrono::milliseconds(100)) {
        last_progress = now;
        unsigned percent = total_bytes ? static_cast<unsigned>(done_bytes * 100 / total_bytes) : 100;
        fprintf(stderr, "\rkivpack: %zu/%zu entries, %3u%%", i + 1, entries_.size(), percent);
        progress_shown_ = true;
      }
    }
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (auto& t : pool) t.join();
    clear_progress();
    if (!failure_.empty()) error(failure_);
    return ok && failure_.empty();
  }

 private:
  // Removes the progress line, so that a message starts a line of its own.
  void clear_progress() {
    if (progress_shown_) fprintf(stderr, "\r%*s\r", 40, "");
    progress_shown_ = false;
  }

  void fail(const std::string& message) {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = message;
    ready_.notify_all();
  }

  void work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] {
          if (stop_ || !failure_.empty() || next_take_ >= entries_.size()) return true;
          size_t k = next_take_;
          if (k == written_) return true;  // the writer waits for this one
          return in_flight_bytes_ + entries_[k].size <= kInFlightBudget;
        });
        if (stop_ || !failure_.empty() || next_take_ >= entries_.size()) return;
        i = next_take_++;
        in_flight_bytes_ += entries_[i].size;
      }
      Slot slot;
      std::string problem;
      if (!prepare(entries_[i], slot, problem)) {
        fail(problem);
        return;
      }
      {
        std::lock_guard lock(mutex_);
        slots_[i] = std::move(slot);
        slots_[i].ready = true;
      }
      ready_.notify_all();
    }
  }

  // Reads the file the walk found, as it is now: a file that grew or shrank
  // meanwhile is stored as read, with a warning, as tar does.
  static bool read_whole(const Entry& e, std::vector<uint8_t>& data, Slot& slot, std::string& problem) {
    int fd = open_input(e.host, e.follow, e.dev, e.ino, problem);
    if (fd < 0) return false;
    data.reserve(static_cast<size_t>(e.size));
    uint8_t buf[1 << 16];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = "cannot read '" + e.host + "': " + strerror(errno);
        close(fd);
        return false;
      }
      if (n == 0) break;
      data.insert(data.end(), buf, buf + n);
      if (data.size() >= kMaxFileSize) {
        problem = "cannot store '" + e.host + "': it grew to 2 GiB or more while being packed";
        close(fd);
        return false;
      }
    }
    close(fd);
    if (data.size() != e.size) {
      slot.warnings.push_back("'" + e.host + "' changed size while being packed; stored as read (" +
                              std::to_string(data.size()) + " bytes)");
    }
    return true;
  }

  bool prepare(const Entry& e, Slot& slot, std::string& problem) {
    pack::HeaderFields f;
    f.host_os = kiv::kHostMsDos;
    f.timestamp = packed_dos_time(e.mtime);
    f.path = e.stored;
    f.comment = e.comment;
    size_t slash = e.stored.rfind('\\');
    f.base_offset = static_cast<uint16_t>(slash == std::string::npos ? 0 : slash + 1);
    if (e.directory) {
      f.file_type = kiv::kTypeDirectory;
      f.attributes = kiv::kAttrDirectory;
      slot.header = pack::header_block(f);
      return true;
    }
    std::vector<uint8_t> data;
    if (!read_whole(e, data, slot, problem)) return false;
    f.file_type = static_cast<uint8_t>(e.text ? kiv::kTypeText : kiv::kTypeBinary);
    f.attributes = e.read_only ? kiv::kAttrReadOnly : 0;
    f.original_size = static_cast<uint32_t>(data.size());
    f.file_crc = pack::crc32_of(data.data(), data.size());
    slot.original_size = data.size();
    if (config_.level > 0 && !data.empty()) {
      // A large file is compressed in segments on several threads; the
      // result is the same for every thread count.
      std::vector<uint8_t> packed = pack::compress_parallel(data.data(), data.size(), config_.level, config_.threads);
      if (packed.size() < data.size()) {
        slot.payload = std::move(packed);
        slot.compressed = true;
      }
    }
    if (slot.compressed) {
      f.method = kiv::kMethodCompressed;
    } else {
      f.method = kiv::kMethodStored;
      slot.payload = std::move(data);
    }
    if (config_.garble) {
      f.flags |= kiv::kFlagGarbled;
      f.garble_modifier = static_cast<uint8_t>(pack::crc32_of(e.stored.data(), e.stored.size()));
      if (!slot.payload.empty()) {
        pack::garble(slot.payload.data(), slot.payload.size(), config_.password, f.garble_modifier);
      }
    }
    f.compressed_size = static_cast<uint32_t>(slot.payload.size());
    slot.header = pack::header_block(f);
    return true;
  }

  static constexpr uint64_t kInFlightBudget = 256ull << 20;

  const Config& config_;
  const std::vector<Entry>& entries_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  size_t next_take_ = 0;
  size_t written_ = 0;
  uint64_t in_flight_bytes_ = 0;
  bool stop_ = false;
  bool progress_shown_ = false;
  std::string failure_;
};

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void remove_partial_output() {
  if (g_partial_set) {
    unlink(g_partial_name);
    g_partial_set = 0;
  }
}

namespace {

bool read_held(const void* source, uint64_t offset, void* buf, size_t n) {
  const auto& bytes = *static_cast<const std::vector<uint8_t>*>(source);
  if (offset > bytes.size() || n > bytes.size() - offset) return false;
  memcpy(buf, bytes.data() + offset, n);
  return true;
}

}  // namespace

uint64_t module_image_end(const std::vector<uint8_t>& file, bool* windows) {
  // An image that claims more bytes than the file holds is cut short or no
  // image at all: nothing can be cut from it safely.
  const int64_t elf = ::elf_image_end(read_held, &file);
  const int64_t end = elf >= 0 ? elf : ::pe_image_end(read_held, &file);
  if (windows) *windows = elf < 0 && end >= 0;
  if (end < 0 || static_cast<uint64_t>(end) > file.size()) return 0;
  return static_cast<uint64_t>(end);
}

int write_output(const Config& config, const std::vector<uint8_t>& module, const std::vector<Entry>& entries) {
  mode_t mask = umask(0);
  umask(mask);

  // The main header: the archive's date is SOURCE_DATE_EPOCH when given,
  // else the newest entry's.
  pack::HeaderFields main_fields;
  main_fields.path = base_name(config.output);
  if (main_fields.path.size() > kiv::kMaxPath) main_fields.path.resize(kiv::kMaxPath);
  main_fields.comment = config.comment;
  if (config.source_date_epoch) {
    main_fields.timestamp = packed_dos_time(*config.source_date_epoch);
  } else {
    main_fields.timestamp = packed_dos_time(0);
    for (const auto& e : entries) main_fields.timestamp = std::max(main_fields.timestamp, packed_dos_time(e.mtime));
  }
  std::vector<uint8_t> head = module;
  pack::ArchiveWriter(head).main_header(main_fields);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_break_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kBreakSignals) sigaction(sig, &sa, nullptr);

  std::string tmpl = dir_name(config.output) + "/." + base_name(config.output) + ".kivpack-XXXXXX";
  if (tmpl.size() >= sizeof g_partial_name) {
    error("cannot write '" + config.output + "': the name is too long");
    return kExitFailure;
  }
  sigset_t breaks = break_signal_set(), old;
  pthread_sigmask(SIG_BLOCK, &breaks, &old);
  memcpy(g_partial_name, tmpl.c_str(), tmpl.size() + 1);
  int fd = mkstemp(g_partial_name);
  if (fd >= 0) g_partial_set = 1;
  int saved = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) {
    error("cannot write '" + config.output + "': " + strerror(saved));
    return kExitFailure;
  }
  FILE* out = fdopen(fd, "wb");
  if (!out) {
    close(fd);
    remove_partial_output();
    error("cannot write '" + config.output + "': " + strerror(errno));
    return kExitFailure;
  }
  static char buffer[1 << 20];
  setvbuf(out, buffer, _IOFBF, sizeof buffer);

  auto give_up = [&](const std::string& message) {
    if (!message.empty()) error(message);
    fclose(out);
    pthread_sigmask(SIG_BLOCK, &breaks, &old);
    remove_partial_output();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return kExitFailure;
  };
  auto write_failed = [&]() { return "cannot write '" + config.output + "': " + strerror(errno); };

  if (fwrite(head.data(), 1, head.size(), out) != head.size()) return give_up(write_failed());
  Writer writer(config, entries);
  if (!writer.write_entries(out, config.output)) return give_up("");
  std::vector<uint8_t> tail;
  pack::ArchiveWriter(tail).end_marker();
  if (fwrite(tail.data(), 1, tail.size(), out) != tail.size() || fflush(out) != 0) return give_up(write_failed());
  mode_t mode = (config.archive_only ? 0644 : 0755) & ~mask;
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) return give_up(write_failed());
  if (fclose(out) != 0) {
    std::string message = write_failed();
    pthread_sigmask(SIG_BLOCK, &breaks, &old);
    remove_partial_output();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    error(message);
    return kExitFailure;
  }

  pthread_sigmask(SIG_BLOCK, &breaks, &old);
  bool renamed = rename(g_partial_name, config.output.c_str()) == 0;
  saved = errno;
  if (renamed) g_partial_set = 0;
  remove_partial_output();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!renamed) {
    error("cannot write '" + config.output + "': " + strerror(saved));
    return kExitFailure;
  }
  if (config.verbose) printf("wrote %s: %zu entries\n", shown(config.output).c_str(), entries.size());
  return kExitOk;
}

}  // namespace kivpack
