// Writing the output: the module's image, the main header, every entry's
// header and data in the sorted order, and the end marker.
//
// Files up to 2 MiB (1 MiB with one thread) are compressed in parallel by a
// pool of workers, each file on one thread, but the one the writer waits
// for next on a thread for each of its 1 MiB segments: files of a few MiB
// in a row then keep every core busy, where streaming them one after the
// other gave each only its two segments' threads. Each worker takes the
// next entry in order, reads the file, computes its CRC, compresses it
// (keeping the stored form when compression does not make it smaller),
// garbles it when a password is set and builds its header block; the main
// thread writes the finished entries strictly in order. Workers may run ahead of the writer only while the entries
// taken but not yet written hold at most a few MiB of input for each worker, so memory stays bounded however large the
// tree is.
//
// A larger file is left to the main thread when its turn comes: it reads
// the file a segment at a time, has the compressor share the segments among
// the threads and writes the stream into the output as it is made, then
// fills in the entry's header, whose length does not depend on the sizes
// and CRC it holds. Memory stays a few segments per thread, whatever the
// file's size; the bytes are those that compressing the whole file at once
// gives. Every choice depends on the entry alone (the garble modifier comes
// from a hash of the stored path), so the output is the same byte for byte
// whatever the thread count.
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
#include <ctime>
#include <mutex>
#include <thread>

#include "common/dos_time.h"
#include "common/image_end.h"
#include "common/kiv.h"
#include "common/shown_text.h"
#include "kivpack/kivpack.h"
#include "pack/archive_writer.h"
#include "pack/compress.h"
#include "pack/encoder.h"

namespace kivpack {

namespace {

// Packed DOS date-time (local time) of a file time, clamped to the years
// 1980 to 2107 that the packed form holds.
uint32_t packed_dos_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (static_cast<int64_t>(t) != seconds || !localtime_r(&t, &tm)) return seconds < 0 ? kDosTimeFirst : kDosTimeLast;
  return dos_time_pack(tm);
}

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

// The compression library stops the run when a check of its own fails (a
// fault in kivpack, never the input's), and says nothing itself: kivpack
// says so and leaves no temporary output behind.
void on_internal_error(int sig) {
  static const char kMessage[] = "kivpack: internal error; nothing was written\n";
  ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)written;
  on_break_signal(sig);
}

sigset_t break_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kBreakSignals) sigaddset(&set, sig);
  return set;
}

// Files up to this size are read whole and compressed by a worker; larger
// ones are read and compressed a segment at a time by the writer, straight
// into the output, so that memory does not grow with the largest file. With
// one thread the line stays at one segment, so that the writer streams the
// files of 1 to 2 MiB beside the one worker, as it always did.
constexpr uint64_t kInMemoryMax = uint64_t{2} << 20;
constexpr uint64_t kInMemoryMaxOneThread = uint64_t{1} << 20;
// Input bytes that workers may hold ahead of the writer, per worker.
constexpr uint64_t kInFlightPerWorker = uint64_t{4} << 20;

struct Slot {
  bool ready = false;
  bool stream = false;                // too large to hold: the writer streams it
  std::vector<std::string> warnings;  // shown when the entry is written
  std::vector<uint8_t> header;
  std::vector<uint8_t> payload;
  uint64_t original_size = 0;
  uint64_t stored_size = 0;
  bool compressed = false;
};

// Names are stored as their bytes. Those that are UTF-8 beyond ASCII (as
// Unix names are in practice) are marked so in the item, so that a reader
// on a host whose names are not bytes (Windows) reads them as UTF-8 rather
// than in the DOS code page. Plain ASCII reads alike either way and stays
// unmarked, so an ASCII archive is the same bytes whichever reader it is
// made for.
bool names_are_utf8(const Entry& e) {
  auto ascii = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  return !(ascii(e.stored) && ascii(e.comment)) && is_utf8(e.stored) && is_utf8(e.comment);
}

// The header fields of an entry, all but those its data decides.
bool wide(const Entry& e) { return !e.directory && !e.link && e.size >= kiv::kWideSize; }

pack::HeaderFields fields_of(const Entry& e, const Config& config) {
  pack::HeaderFields f;
  f.host_os = kiv::kHostMsDos;
  f.timestamp = packed_dos_time(e.mtime);
  f.path = e.stored;
  f.comment = e.comment;
  size_t slash = e.stored.rfind('\\');
  f.base_offset = static_cast<uint16_t>(slash == std::string::npos ? 0 : slash + 1);
  // Every entry carries its Unix mode and precise time; the DOS fields are
  // filled all the same, for the listing and for readers that skip the item.
  // A file of 2 GiB or more (at the walk) also has its sizes there in full:
  // the basic header's fields hold 32 bits, read as signed numbers by
  // readers that do not know the item, which then fail that entry.
  const uint8_t flags = (e.link ? kiv::kUnixFlagLink : 0) | (names_are_utf8(e) ? kiv::kUnixFlagUtf8 : 0) |
                        (wide(e) ? kiv::kUnixFlagSizes : 0);
  f.extended.push_back(pack::unix_item(flags, e.mode, e.mtime, e.mtime_nanos, e.link_target));
  if (e.directory) {
    f.file_type = kiv::kTypeDirectory;
    f.attributes = kiv::kAttrDirectory;
    return f;
  }
  f.file_type = static_cast<uint8_t>(e.text ? kiv::kTypeText : kiv::kTypeBinary);
  f.attributes = e.read_only ? kiv::kAttrReadOnly : 0;
  f.method = kiv::kMethodStored;
  if (config.garble) {
    f.flags |= kiv::kFlagGarbled;
    f.garble_modifier = static_cast<uint8_t>(pack::crc32_of(e.stored.data(), e.stored.size()));
  }
  return f;
}

std::string size_changed(const Entry& e, uint64_t read) {
  return "'" + e.host + "' changed size while being packed; stored as read (" + std::to_string(read) + " bytes)";
}

// Garbles a stream handed on in pieces: the password's cycle runs on from
// one piece to the next.
class StreamGarbler {
 public:
  StreamGarbler(const Config& config, uint8_t modifier)
      : on_(config.garble), password_(config.password), modifier_(modifier) {}

  void apply(uint8_t* bytes, size_t count) {
    if (!on_ || count == 0) return;
    const size_t k = static_cast<size_t>(offset_ % password_.size());
    pack::garble(bytes, count, password_.substr(k) + password_.substr(0, k), modifier_);
    offset_ += count;
  }

 private:
  bool on_;
  std::string password_;
  uint8_t modifier_;
  uint64_t offset_ = 0;
};

// Compresses and writes; one object per run.
class Writer {
 public:
  Writer(const Config& config, const std::vector<Entry>& entries)
      : config_(config),
        entries_(entries),
        slots_(entries.size()),
        in_memory_max_(config.threads > 1 ? kInMemoryMax : kInMemoryMaxOneThread) {
    for (const auto& e : entries_) total_bytes_ += e.size;
  }

  // Runs the workers and writes every entry to out. False on failure,
  // with the reason reported.
  bool write_entries(FILE* out, const std::string& out_name) {
    unsigned workers = std::max(1u, std::min<unsigned>(config_.threads, static_cast<unsigned>(entries_.size())));
    budget_ = kInFlightPerWorker * workers;
    std::vector<std::thread> pool;
    if (!entries_.empty()) {
      for (unsigned i = 0; i < workers; ++i) pool.emplace_back([this] { work(); });
    }

    bool ok = true;
    show_progress_ = !config_.quiet && isatty(STDERR_FILENO);
    last_progress_ = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    for (size_t i = 0; i < entries_.size() && ok; ++i) {
      Slot slot;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return slots_[i].ready || !failure_.empty(); });
        if (!slots_[i].ready) break;
        slot = std::move(slots_[i]);
        slots_[i] = Slot{};
      }
      const Entry& e = entries_[i];
      if (slot.stream) {
        std::string problem;
        if (!stream_entry(e, i, out, out_name, slot, problem)) {
          fail(problem);
          ok = false;
          break;
        }
      } else if (fwrite(slot.header.data(), 1, slot.header.size(), out) != slot.header.size() ||
                 (!slot.payload.empty() &&
                  fwrite(slot.payload.data(), 1, slot.payload.size(), out) != slot.payload.size())) {
        fail("cannot write '" + out_name + "': " + strerror(errno));
        ok = false;
        break;
      }
      for (const std::string& w : slot.warnings) {
        clear_progress();
        data_warning(w);
      }
      if (config_.verbose) {
        if (e.directory) {
          printf("  folder: %s\n", shown(e.stored).c_str());
        } else {
          printf("  %s: %s (%llu -> %llu bytes)\n", slot.compressed ? "compressed" : "stored", shown(e.stored).c_str(),
                 static_cast<unsigned long long>(slot.original_size),
                 static_cast<unsigned long long>(slot.stored_size));
        }
        fflush(stdout);
      }
      done_bytes_ += e.size;
      {
        std::lock_guard lock(mutex_);
        written_ = i + 1;
        in_flight_bytes_ -= held_size(e);
      }
      room_.notify_all();
      progress(i + 1, 0);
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
  // What an entry's slot holds of its input while it waits to be written:
  // nothing for a file the writer streams.
  uint64_t held_size(const Entry& e) const { return e.size > in_memory_max_ ? 0 : e.size; }

  // The progress line, at most ten times a second: entries written, and
  // the share of all input bytes done (extra: of the entry being streamed).
  void progress(size_t entries_done, uint64_t extra) {
    if (!show_progress_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_progress_ < std::chrono::milliseconds(100)) return;
    last_progress_ = now;
    uint64_t done = std::min(total_bytes_, done_bytes_ + extra);
    unsigned percent = total_bytes_ ? static_cast<unsigned>(done * 100 / total_bytes_) : 100;
    fprintf(stderr, "\rkivpack: %zu/%zu entries, %3u%%", entries_done, entries_.size(), percent);
    progress_shown_ = true;
  }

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
      bool head;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] {
          if (stop_ || !failure_.empty() || next_take_ >= entries_.size()) return true;
          size_t k = next_take_;
          if (k == written_) return true;  // the writer waits for this one
          return in_flight_bytes_ + held_size(entries_[k]) <= budget_;
        });
        if (stop_ || !failure_.empty() || next_take_ >= entries_.size()) return;
        i = next_take_++;
        // The entry the writer waits for next may use a thread for each of
        // its segments; the others take one thread each, beside the other
        // workers.
        head = i == written_;
        in_flight_bytes_ += held_size(entries_[i]);
      }
      Slot slot;
      std::string problem;
      if (!prepare(entries_[i], head ? config_.threads : 1, slot, problem)) {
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

  // Reads the file the walk found, as it is now, up to in_memory_max_ bytes.
  // A file that grew or shrank meanwhile is stored as read, with a warning,
  // as tar does; one that grew beyond what is held is left to the writer to
  // stream (false with slot.stream set).
  bool read_whole(const Entry& e, std::vector<uint8_t>& data, Slot& slot, std::string& problem) const {
    int fd = open_input(e, problem);
    if (fd < 0) return false;
    // Read straight into data, sized for the file as the walk saw it and
    // one byte more, so that a file that grew shows at once.
    size_t have = 0;
    data.resize(static_cast<size_t>(e.size) + 1);
    for (;;) {
      if (have == data.size()) data.resize(std::min<size_t>(2 * have, in_memory_max_ + 1));
      ssize_t n = read(fd, data.data() + have, data.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = "cannot read '" + e.host + "': " + strerror(errno);
        close(fd);
        return false;
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
      if (have > in_memory_max_) {
        close(fd);
        slot.stream = true;
        return false;
      }
    }
    close(fd);
    data.resize(have);
    if (data.size() != e.size) slot.warnings.push_back(size_changed(e, data.size()));
    return true;
  }

  bool prepare(const Entry& e, unsigned threads, Slot& slot, std::string& problem) {
    pack::HeaderFields f = fields_of(e, config_);
    if (e.directory) {
      slot.header = pack::header_block(f);
      return true;
    }
    if (e.size > in_memory_max_) {
      slot.stream = true;
      return true;
    }
    // A link's data is its target, so that a reader that knows nothing of
    // links makes a small file naming it.
    std::vector<uint8_t> data(e.link_target.begin(), e.link_target.end());
    if (!e.link && !read_whole(e, data, slot, problem)) return slot.stream;
    f.file_crc = pack::crc32_of(data.data(), data.size());
    slot.original_size = data.size();
    if (config_.level > 0 && !data.empty()) {
      std::optional<std::vector<uint8_t>> packed =
          pack::compress_if_smaller(data.data(), data.size(), config_.level, threads);
      if (packed) {
        slot.payload = std::move(*packed);
        slot.compressed = true;
      }
    }
    if (slot.compressed) {
      f.method = kiv::kMethodCompressed;
    } else {
      slot.payload = std::move(data);
    }
    StreamGarbler(config_, f.garble_modifier).apply(slot.payload.data(), slot.payload.size());
    pack::set_sizes(f, slot.payload.size(), slot.original_size);
    slot.stored_size = slot.payload.size();
    slot.header = pack::header_block(f);
    return true;
  }

  // Writes a large file's entry: its header (filled in at the end, when the
  // sizes and the CRC are known; its length does not depend on them), then
  // its data as it is made. When compression does not make the file
  // smaller, the compressed data is dropped and the file read again to be
  // stored as it is; should it have changed in between, what the second
  // reading found is stored, with a warning. A file that samples show to be
  // incompressible and whose first segment does not compress is stored so
  // before any compressed byte is written (pack::may_give_up).
  bool stream_entry(const Entry& e, size_t index, FILE* out, const std::string& out_name, Slot& slot,
                    std::string& problem) {
    int fd = open_input(e, problem);
    if (fd < 0) return false;
    struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{fd};
    auto write_failed = [&] {
      problem = "cannot write '" + out_name + "': " + strerror(errno);
      return false;
    };
    pack::HeaderFields f = fields_of(e, config_);
    const off_t header_at = ftello(out);
    const size_t header_size = pack::header_block(f).size();
    if (header_at < 0 || fseeko(out, header_at + static_cast<off_t>(header_size), SEEK_SET) != 0) return write_failed();

    // One pass over the file: its bytes through read, with their CRC.
    uint64_t read_bytes = 0;
    uint32_t crc = 0;
    auto reader = [&](uint8_t* buffer, size_t count) -> long long {
      size_t got = 0;
      while (got < count) {
        ssize_t n = read(fd, buffer + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          problem = "cannot read '" + e.host + "': " + strerror(errno);
          return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      crc = pack::crc32_continue(crc, buffer, got);
      read_bytes += got;
      // The header's length was fixed before the data: only a file that
      // was 2 GiB or more at the walk has room for sizes of 2 GiB or more.
      if (!wide(e) && read_bytes >= kiv::kWideSize) {
        problem = "cannot store '" + e.host + "': it grew to 2 GiB or more while being packed";
        return -1;
      }
      progress(index, read_bytes);
      return static_cast<long long>(got);
    };
    uint64_t stored = 0;
    // Whole steps of zero bytes are passed over with a seek, so that the
    // holes of a sparse file stored as it is stay holes in OUTPUT (what
    // follows, the next header at the latest, ends each one).
    auto writer = [&](StreamGarbler& garbler, const uint8_t* bytes, size_t count) {
      chunk_.assign(bytes, bytes + count);
      garbler.apply(chunk_.data(), count);
      constexpr size_t kHoleStep = 64 << 10;
      for (size_t at = 0; at < count;) {
        const size_t n = std::min(count - at, kHoleStep);
        const uint8_t* p = chunk_.data() + at;
        const bool hole = n == kHoleStep && p[0] == 0 && memcmp(p, p + 1, n - 1) == 0;
        if (hole ? fseeko(out, static_cast<off_t>(n), SEEK_CUR) != 0 : fwrite(p, 1, n, out) != n) return write_failed();
        at += n;
      }
      stored += count;
      return true;
    };

    bool compressed = false, gave_up = false;
    if (config_.level > 0) {
      // Samples of the file decide, before anything is written, whether
      // compression may stop after the first segment (as for a file held
      // in memory, so the choice is the same for every thread count).
      const bool give_up = pack::may_give_up(e.size, [&](uint64_t offset, uint8_t* buffer, size_t count) {
        size_t got = 0;
        while (got < count) {
          ssize_t n = pread(fd, buffer + got, count - got, static_cast<off_t>(offset + got));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return -1LL;
          if (n == 0) break;
          got += static_cast<size_t>(n);
        }
        return static_cast<long long>(got);
      });
      StreamGarbler garbler(config_, f.garble_modifier);
      if (!pack::compress_stream(
              config_.level, config_.threads, reader, [&](const uint8_t* b, size_t n) { return writer(garbler, b, n); },
              give_up, &gave_up)) {
        if (problem.empty()) problem = "cannot compress '" + e.host + "'";
        return false;
      }
      compressed = !gave_up && stored < read_bytes;
    }
    if (!compressed) {
      // What the first reading saw, to be found again at the start of the
      // second (all of it, unless compression stopped early).
      const uint64_t first_size = read_bytes;
      const uint32_t first_crc = crc;
      uint32_t crc_at_first_size = ~first_crc;
      const bool again = config_.level > 0;
      if (again) {
        if (fflush(out) != 0 || ftruncate(fileno(out), header_at + static_cast<off_t>(header_size)) != 0 ||
            fseeko(out, header_at + static_cast<off_t>(header_size), SEEK_SET) != 0)
          return write_failed();
        if (lseek(fd, 0, SEEK_SET) != 0) {
          problem = "cannot read '" + e.host + "': " + strerror(errno);
          return false;
        }
      }
      read_bytes = 0;
      crc = 0;
      stored = 0;
      StreamGarbler garbler(config_, f.garble_modifier);
      for (;;) {
        long long got = reader(copy_.data(), copy_.size());
        if (got < 0) return false;
        if (got > 0 && !writer(garbler, copy_.data(), static_cast<size_t>(got))) return false;
        if (read_bytes == first_size) crc_at_first_size = crc;
        if (static_cast<size_t>(got) < copy_.size()) break;
      }
      const bool same = gave_up ? read_bytes >= first_size && crc_at_first_size == first_crc
                                : read_bytes == first_size && crc == first_crc;
      if (again && !same) {
        slot.warnings.push_back("'" + e.host + "' changed while being packed; stored as read the second time (" +
                                std::to_string(read_bytes) + " bytes)");
      }
    }
    if (read_bytes != e.size && slot.warnings.empty()) slot.warnings.push_back(size_changed(e, read_bytes));

    f.method = compressed ? kiv::kMethodCompressed : kiv::kMethodStored;
    pack::set_sizes(f, stored, read_bytes);
    f.file_crc = crc;
    std::vector<uint8_t> header = pack::header_block(f);
    const off_t end = ftello(out);
    if (end < 0 || fseeko(out, header_at, SEEK_SET) != 0 ||
        fwrite(header.data(), 1, header.size(), out) != header.size() || fseeko(out, end, SEEK_SET) != 0)
      return write_failed();
    slot.original_size = read_bytes;
    slot.stored_size = stored;
    slot.compressed = compressed;
    return true;
  }

  const Config& config_;
  const std::vector<Entry>& entries_;
  std::vector<Slot> slots_;
  const uint64_t in_memory_max_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  size_t next_take_ = 0;
  size_t written_ = 0;
  uint64_t in_flight_bytes_ = 0;
  uint64_t budget_ = 0;
  bool stop_ = false;
  std::string failure_;
  // The writer's own: progress, and buffers for streamed files.
  uint64_t total_bytes_ = 0, done_bytes_ = 0;
  bool show_progress_ = false, progress_shown_ = false;
  std::chrono::steady_clock::time_point last_progress_;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> copy_ = std::vector<uint8_t>(size_t{1} << 20);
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

std::string module_machine(const std::vector<uint8_t>& file) {
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | (at + i < file.size() ? file[at + i] : 0);
    return v;
  };
  if (file.size() >= 20 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F') {
    // 64-bit, little-endian: e_machine 62 (x86-64) or 183 (AArch64).
    if (file[4] != 2 || file[5] != 1) return "";
    const uint64_t machine = le(18, 2);
    return machine == 62 ? "linux-x86_64" : machine == 183 ? "linux-aarch64" : "";
  }
  if (file.size() >= 0x40 && file[0] == 'M' && file[1] == 'Z') {
    const size_t pe = static_cast<size_t>(le(0x3C, 4));
    if (le(pe, 4) == 0x00004550 && le(pe + 4, 2) == 0x8664) return "windows-x86_64";
  }
  return "";
}

bool has_module_banner(const std::vector<uint8_t>& file) {
  static const char kBanner[] = " - KIV Archive Self-Extractor. ";
  return std::search(file.begin(), file.end(), kBanner, kBanner + sizeof kBanner - 1) != file.end();
}

bool drop_signature(std::vector<uint8_t>& module) {
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | (at + i < module.size() ? module[at + i] : 0);
    return v;
  };
  const size_t optional_at = static_cast<size_t>(le(0x3C, 4)) + 24;
  const uint64_t optional_size = le(optional_at - 4, 2);
  const uint64_t kind = le(optional_at, 2);
  const size_t directories_at = optional_at + (kind == 0x20B ? 112 : 96);
  const size_t security = directories_at + 8 * 4;
  if ((kind != 0x20B && kind != 0x10B) || le(directories_at - 4, 4) <= 4 ||
      security + 8 > optional_at + optional_size || security + 8 > module.size() || le(security, 8) == 0) {
    return false;
  }
  std::fill(module.begin() + static_cast<long>(security), module.begin() + static_cast<long>(security + 8), 0);
  return true;
}

// Whether text is well-formed UTF-8 (shortest forms only, no surrogates,
// nothing beyond U+10FFFF: what a reader converting it strictly accepts),
// by the terminal filter's own reading: there a byte beyond ASCII that
// starts no such character is a unit of one.
bool is_utf8(const std::string& text) {
  for (const auto* p = reinterpret_cast<const unsigned char*>(text.c_str()); *p != 0;) {
    const int unit = shown_unit(p, true);
    const int length = unit < 0 ? -unit : unit;
    if (*p >= 0x80 && length < 2) return false;
    p += length;
  }
  return true;
}

int write_output(const Config& config, const std::vector<uint8_t>& module, const std::vector<Entry>& entries) {
  mode_t mask = umask(0);
  umask(mask);

  // The main header: the archive's date is SOURCE_DATE_EPOCH when given,
  // else the newest entry's.
  pack::HeaderFields main_fields;
  // The archive's own name: OUTPUT's file name (its folder is no part of
  // the bytes written).
  main_fields.path = base_name(config.output);
  if (main_fields.path.size() > kiv::kMaxPath) main_fields.path.resize(kiv::kMaxPath);
  main_fields.comment = config.comment;
  if (!config.run_path.empty()) main_fields.extended.push_back(installer_item(config));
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
  sa.sa_handler = on_internal_error;
  sigaction(SIGABRT, &sa, nullptr);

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
  // A Windows file's checksum covers all of it, the archive too.
  const size_t checksum_at = config.archive_only ? 0 : pe_checksum_offset(module);
  if (checksum_at != 0 && !write_pe_checksum(fd, checksum_at)) return give_up(write_failed());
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
  if (config.verbose) {
    if (!config.run_path.empty()) printf("%s\n", describe_installer(installer_item(config)).c_str());
    printf("wrote %s: %zu entries\n", shown(config.output).c_str(), entries.size());
  }
  return kExitOk;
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
  bool pe = false;
  const int64_t end = image_end(read_held, &file, nullptr, &pe);
  if (windows) *windows = pe;
  if (end < 0 || static_cast<uint64_t>(end) > file.size()) return 0;
  return static_cast<uint64_t>(end);
}

}  // namespace kivpack
