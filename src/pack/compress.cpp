// pack::compress: picks the parser for the level and writes the blocks.
//
// Levels 1 to 6 parse with hash chains (greedy up to 3, lazy from 4; 6, the
// builder's default, looks two positions ahead) and let the block splitter
// place the headers. Levels 7 to 9 run the near-optimal parser, which
// chooses blocks and tokens together. Segments of 1 MiB are compressed
// independently (so that they can run on several threads), each looking
// back into the window before it; the parsers size their tables by where a
// segment ends in the whole input, so a segment held with just its window
// gives the same tokens as the whole input in memory, and an input of any
// size can be read a few segments at a time. The stream ends with the last block's last
// bit, padded with zero bits to a whole byte: the decoder fetches no byte
// beyond that.
#include "pack/compress.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "common/garble.h"
#include "pack/encoder.h"
#include "pack/lz.h"

namespace pack {

namespace {

// Inputs are compressed in segments of this size, each on its own if
// threads are at hand; matches reach across segment ends all the same.
constexpr size_t kSegment = size_t{1} << 20;

const ChainParams kChainLevels[] = {
    // max_chain, nice, lazy, good, block splitting
    {4, 16, 0, 0, kSplitFast},        // 1
    {8, 32, 0, 0, kSplitFast},        // 2
    {24, 64, 0, 0, kSplitFast},       // 3
    {16, 64, 1, 16, kSplitMedium},    // 4
    {48, 128, 1, 32, kSplitMedium},   // 5
    {256, 256, 2, 64, kSplitMedium},  // 6
};

const OptimalParams kOptimalLevels[] = {
    // max_depth, nice, passes, block_passes, rounds
    {16, 128, 1, 1, 1},  // 7
    {32, 256, 2, 1, 1},  // 8
    {48, 256, 3, 2, 2},  // 9
};

// One segment's stream and its exact length in bits.
struct Piece {
  std::vector<uint8_t> bytes;
  uint64_t bits = 0;
};

// One segment with the window before it: input[0, history) is what the
// segment's matches may reach back into, input[history, end) the segment,
// which begins at position origin + history of the whole input.
struct Job {
  std::vector<uint8_t> input;
  size_t history = 0;
  size_t origin = 0;
  Piece piece;
  bool done = false;
};

// Compresses data[from, to), data[0, from) being the window before it and
// data[0] the position origin of the whole input. With a bit_limit, a
// stream that would take more bits is not written: the result is then
// empty, with too_big set.
Piece compress_piece(const uint8_t* data, size_t from, size_t to, size_t origin, int level,
                     uint64_t bit_limit = UINT64_MAX, bool* too_big = nullptr) {
  BitWriter out;
  bool over = false;
  if (level <= 6) {
    const ChainParams& c = kChainLevels[level - 1];
    parse_chain(
        data, from, to, c,
        [&](const std::vector<Token>& tokens) {
          if (bit_limit == UINT64_MAX) {
            write_split_blocks(tokens.data(), tokens.size(), c.split, out);
          } else if (!over && !write_split_blocks_within(tokens.data(), tokens.size(), c.split, out, bit_limit)) {
            over = true;
          }
        },
        origin);
  } else {
    compress_optimal(data, from, to, kOptimalLevels[level - 7], out, origin);
    over = out.bit_count() > bit_limit;
  }
  if (too_big) *too_big = over;
  Piece piece;
  if (over) return piece;
  piece.bits = out.bit_count();
  piece.bytes = out.finish();
  return piece;
}

void compress_job(Job& job, int level) {
  job.piece = compress_piece(job.input.data(), job.history, job.input.size(), job.origin, level);
}

// Joins the segments' bit streams and hands on each whole byte as soon as
// it is known; the last partial byte is padded with zero bits.
class BitJoiner {
 public:
  explicit BitJoiner(const StreamWrite& write) : write_(write) {}

  bool append(const Piece& p) {
    const size_t whole = static_cast<size_t>(p.bits / 8);
    const unsigned rest = static_cast<unsigned>(p.bits % 8);
    buffer_.clear();
    if (pending_ == 0) {
      buffer_.assign(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(whole));
    } else {
      buffer_.reserve(whole + 1);
      for (size_t i = 0; i < whole; ++i) {
        buffer_.push_back(static_cast<uint8_t>(carry_ | (p.bytes[i] >> pending_)));
        carry_ = static_cast<uint8_t>(p.bytes[i] << (8 - pending_));
      }
    }
    if (rest != 0) {
      const uint8_t last = static_cast<uint8_t>(p.bytes[whole] & (0xFF00u >> rest));
      carry_ = static_cast<uint8_t>(carry_ | (last >> pending_));
      if (pending_ + rest >= 8) {
        buffer_.push_back(carry_);
        carry_ = static_cast<uint8_t>(last << (8 - pending_));
      }
      pending_ = (pending_ + rest) % 8;
    }
    return buffer_.empty() || write_(buffer_.data(), buffer_.size());
  }

  bool finish() { return pending_ == 0 || write_(&carry_, 1); }

 private:
  const StreamWrite& write_;
  std::vector<uint8_t> buffer_;
  uint8_t carry_ = 0;     // the pending bits, at the top
  unsigned pending_ = 0;  // 0 to 7
};

// Reads the next segment behind prev's into job; false after a failed read.
// job.input is left holding only the history when the input has ended.
bool read_segment(const Job* prev, size_t position, const StreamRead& read, Job& job) {
  job.input.clear();
  job.history = 0;
  if (prev) {
    const std::vector<uint8_t>& p = prev->input;
    job.history = std::min<size_t>(p.size() - prev->history, kMaxOffset);
    job.input.assign(p.end() - static_cast<std::ptrdiff_t>(job.history), p.end());
  }
  job.origin = position - job.history;
  job.input.resize(job.history + kSegment);
  long long got = read(job.input.data() + job.history, kSegment);
  if (got < 0) return false;
  job.input.resize(job.history + static_cast<size_t>(got));
  job.piece = Piece{};
  job.done = false;
  return true;
}

// Whether the first segment's piece, of got input bytes, is no smaller
// than those bytes: as compress_if_smaller judges a whole input.
bool not_smaller(const Piece& piece, size_t got) { return piece.bits > 8 * uint64_t{got - 1}; }

}  // namespace

bool may_give_up(uint64_t size, const SampleRead& read) {
  if (size <= kSegment) return false;
  // A sample of 16 KiB at the start of every 256 KiB of the rest: a
  // compressible stretch of that length anywhere is seen.
  constexpr size_t kSample = size_t{16} << 10;
  constexpr uint64_t kStep = uint64_t{256} << 10;
  std::vector<uint8_t> sample(kSample);
  for (uint64_t offset = kSegment; offset < size; offset += kStep) {
    const long long got = read(offset, sample.data(), static_cast<size_t>(std::min<uint64_t>(kSample, size - offset)));
    if (got < 0) return false;
    if (got < 3) continue;
    const size_t n = static_cast<size_t>(got);
    // Compressible: the trial's stream is at most 31/32 of the sample.
    bool too_big = false;
    compress_piece(sample.data(), 0, n, 0, 1, 8 * uint64_t{n} * 31 / 32, &too_big);
    if (!too_big) return false;
  }
  return true;
}

bool compress_stream(int level, unsigned threads, const StreamRead& read, const StreamWrite& write, bool give_up,
                     bool* gave_up) {
  level = std::clamp(level, 1, 9);
  threads = std::max(threads, 1u);
  if (gave_up) *gave_up = false;
  BitJoiner joiner(write);
  size_t position = 0;  // where the next segment begins in the input

  if (threads == 1) {
    // One segment at a time, each written and dropped at once. The history
    // is carried over from the segment before.
    Job jobs[2];
    for (int k = 0;; k ^= 1) {
      Job& job = jobs[k];
      if (!read_segment(position ? &jobs[k ^ 1] : nullptr, position, read, job)) return false;
      const size_t got = job.input.size() - job.history;
      if (got == 0) break;
      const bool first = position == 0;
      position += got;
      compress_job(job, level);
      if (first && give_up && got == kSegment && not_smaller(job.piece, got)) {
        if (gave_up) *gave_up = true;
        return true;
      }
      if (!joiner.append(job.piece)) return false;
      job.piece = Piece{};
      if (got < kSegment) break;
    }
    return joiner.finish();
  }

  // Several threads: the segments are read ahead, at most two for each
  // thread, compressed by a pool in any order and written strictly in turn.
  std::mutex mutex;
  std::condition_variable work_ready, job_done;
  std::deque<std::unique_ptr<Job>> queue;  // in input order, the oldest first
  size_t next_work = 0;                    // index into queue of the next job to take
  bool stop = false;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::unique_lock lock(mutex);
      for (;;) {
        work_ready.wait(lock, [&] { return stop || next_work < queue.size(); });
        if (next_work >= queue.size()) return;
        Job* job = queue[next_work++].get();
        lock.unlock();
        compress_job(*job, level);
        lock.lock();
        job->done = true;
        job_done.notify_all();
      }
    });
  }
  bool ok = true, input_done = false, first = true, stopped = false;
  std::unique_ptr<Job> last;  // the segment read most recently, for its history
  const size_t ahead = size_t{2} * threads;
  for (;;) {
    // Read ahead while there is room.
    while (!input_done) {
      {
        std::lock_guard lock(mutex);
        // Input that may be given up reads no further than its first
        // segment until that has decided.
        if (queue.size() >= (give_up && first ? 1 : ahead)) break;
      }
      auto job = std::make_unique<Job>();
      if (!read_segment(last.get(), position, read, *job)) {
        ok = false;
        input_done = true;
        break;
      }
      const size_t got = job->input.size() - job->history;
      position += got;
      if (got < kSegment) input_done = true;
      if (got == 0) break;
      // The next segment's history is copied from this one's input, which
      // stays alive in the queue until it is written; keep a copy of its end.
      auto tail = std::make_unique<Job>();
      tail->input.assign(job->input.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(got, kMaxOffset)),
                         job->input.end());
      last = std::move(tail);
      std::lock_guard lock(mutex);
      queue.push_back(std::move(job));
      work_ready.notify_one();
    }
    std::unique_ptr<Job> front;
    {
      std::unique_lock lock(mutex);
      if (queue.empty()) break;
      job_done.wait(lock, [&] { return queue.front()->done; });
      front = std::move(queue.front());
      queue.pop_front();
      --next_work;
    }
    // A whole first segment decides whether the rest is worth it.
    const size_t got = front->input.size() - front->history;
    if (first && give_up && got == kSegment && not_smaller(front->piece, got)) {
      stopped = true;
      break;
    }
    first = false;
    if (ok && !joiner.append(front->piece)) ok = false;
    if (!ok) break;
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
    // Jobs not yet taken are dropped; those being compressed finish first.
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(next_work), queue.end());
  }
  work_ready.notify_all();
  for (std::thread& t : pool) t.join();
  if (gave_up) *gave_up = stopped;
  if (stopped) return ok;
  return ok && joiner.finish();
}

std::vector<uint8_t> compress_parallel(const uint8_t* data, size_t size, int level, unsigned threads, bool give_up,
                                       bool* gave_up) {
  if (gave_up) *gave_up = false;
  // Input of one segment or less is compressed where it lies: the stream
  // is that one segment's, its last byte padded with zero bits as the
  // joiner pads it.
  if (size <= kSegment) {
    if (size == 0) return {};
    return compress_piece(data, 0, size, 0, std::clamp(level, 1, 9)).bytes;
  }
  threads = static_cast<unsigned>(std::min<size_t>(threads, (size + kSegment - 1) / kSegment));
  std::vector<uint8_t> out;
  size_t at = 0;
  compress_stream(
      level, threads,
      [&](uint8_t* buffer, size_t count) {
        count = std::min(count, size - at);
        if (count) std::memcpy(buffer, data + at, count);
        at += count;
        return static_cast<long long>(count);
      },
      [&](const uint8_t* bytes, size_t count) {
        out.insert(out.end(), bytes, bytes + count);
        return true;
      },
      give_up, gave_up);
  return out;
}

std::vector<uint8_t> compress(const uint8_t* data, size_t size, int level) {
  return compress_parallel(data, size, level, 1);
}

std::optional<std::vector<uint8_t>> compress_if_smaller(const uint8_t* data, size_t size, int level, unsigned threads) {
  if (size == 0) return std::nullopt;
  if (size > kSegment) {
    const bool give_up = may_give_up(size, [&](uint64_t offset, uint8_t* buffer, size_t count) {
      count = static_cast<size_t>(std::min<uint64_t>(count, size - std::min<uint64_t>(offset, size)));
      if (count) std::memcpy(buffer, data + offset, count);
      return static_cast<long long>(count);
    });
    bool gave_up = false;
    std::vector<uint8_t> packed = compress_parallel(data, size, level, threads, give_up, &gave_up);
    if (!gave_up && packed.size() < size) return packed;
    return std::nullopt;
  }
  // The stream is smaller when its last byte is at most the input's
  // size - 1: at most 8 * (size - 1) bits.
  bool too_big = false;
  Piece piece = compress_piece(data, 0, size, 0, std::clamp(level, 1, 9), 8 * uint64_t{size - 1}, &too_big);
  if (too_big) return std::nullopt;
  return std::move(piece.bytes);
}

void garble(uint8_t* data, size_t size, std::string_view password, uint8_t modifier) {
  // The module takes the password as a C string: it ends at a zero byte.
  password = password.substr(0, password.find('\0'));
  if (password.empty()) return;
  garble_block(data, size, reinterpret_cast<const unsigned char*>(password.data()), password.size(), modifier, 0);
}

}  // namespace pack
