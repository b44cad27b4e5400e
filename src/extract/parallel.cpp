// Testing on several cores.
//
// The main thread reads the headers in archive order, as ever, and hands
// each entry's data to a worker: a thread with a decoder context and a
// stream of its own on the same archive file. A worker decodes the data and
// keeps what the entry's line will show (the progress, as runs of the same
// percentage, and the verdict); the main thread prints every entry's line in
// archive order once its data is done, byte for byte what a serial run
// prints. An entry that prints or asks anything before its data (a damaged
// item, a garbled entry without a password) waits until every entry before
// it has been reported, and is then tested on the main thread as ever.
// Workers are started as entries come, one per processor at most.
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "console/console.h"
#include "console/messages.h"
#include "decode/decode.h"
#include "extract/extract.h"
#include "platform/platform.h"
#include "session/session.h"

namespace {

constexpr unsigned kRing = 256;  // entries under way at most
constexpr unsigned kRuns = 128;  // progress runs kept per entry

enum JobState { kWaiting, kTaken, kDone, kHere };  // kHere: for the main thread, at its turn

struct Job {
  EntryHeader header;
  int64_t data_offset;
  int state;
  DecodeVerdict verdict;
  unsigned runs;
  bool overflow;  // more runs than kept: the main thread decodes it again
  uint16_t percent[kRuns];
  uint32_t repeat[kRuns];
};

struct Worker {
  Sink sink;  // first: the sink's callbacks find the worker from it
  Job* job;
  FILE* stream;
  DecodeContext decoder;
};

Job jobs[kRing];
// Counted from the start of the run: jobs[n % kRing]. Below head all are
// reported; from head to tail they are under way; taken counts the jobs a
// worker has begun. tail and taken change under the pool lock.
uint64_t head, tail, taken;
unsigned workers, idle;
bool main_waits;  // the main thread waits for a job to be done
// Entries smaller than this are decoded on the main thread, in the job's
// slot, when it comes to them: handing them over would cost more than
// their data.
constexpr uint64_t kHandOver = 512;
Worker* here;  // the main thread's own, for those

void keep_progress(Sink* sink, int64_t produced) {
  Job* j = reinterpret_cast<Worker*>(sink)->job;
  const uint16_t percent =
      static_cast<uint16_t>(ratio_of_sizes(produced, entry_count(j->header, j->header.original_size)) / 10u);
  if (j->runs != 0 && j->percent[j->runs - 1] == percent) {
    j->repeat[j->runs - 1]++;
  } else if (j->runs < kRuns) {
    j->percent[j->runs] = percent;
    j->repeat[j->runs++] = 1;
  } else {
    // Only an entry whose header understates its size by far: its line
    // is made again, on the main thread, in its turn.
    j->overflow = true;
  }
}

void write_nowhere(Sink*, const uint8_t*, size_t) {}

void show_here(Sink*, int64_t produced) { show_progress(produced); }

DecodeVerdict decode_job(Worker* w, Job* j) {
  w->job = j;
  if (plat_seek(w->stream, j->data_offset, SEEK_SET) != 0) return kDecodeReadFailed;
  w->decoder.stream = w->stream;
  w->decoder.password = run.password;
  return decode_entry_data(&w->decoder, j->header, &w->sink);
}

void work(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  plat_pool_lock();
  for (;;) {
    idle++;
    while (taken == tail) plat_pool_wait(0, 1000);
    idle--;
    Job* j = &jobs[taken++ % kRing];
    if (j->state != kWaiting) continue;  // the main thread's own
    j->state = kTaken;
    plat_pool_unlock();
    const DecodeVerdict verdict = decode_job(w, j);
    plat_pool_lock();
    j->verdict = verdict;
    j->state = kDone;
    if (main_waits) plat_pool_wake(1);
  }
}

// A worker's record; the main thread's own (shows) decodes an entry in
// its turn and shows its progress as it comes.
Worker* new_worker(bool shows) {
  Worker* w = static_cast<Worker*>(calloc(1, sizeof(Worker)));
  if (w == nullptr) return nullptr;
  w->sink = Sink{write_nowhere, shows ? show_here : keep_progress};
  w->stream = plat_reopen(archive.stream);
  if (w->stream == nullptr) {
    free(w);
    return nullptr;
  }
  // The decoder reads in blocks of its own: no second buffer.
  setvbuf(w->stream, nullptr, _IONBF, 0);
  return w;
}

// A new worker, when every one there is busy and there may be more.
void start_worker() {
  if (idle != 0 || workers >= (options.jobs != 0 ? options.jobs : plat_processors())) return;
  Worker* w = new_worker(false);
  if (w == nullptr) return;
  if (!plat_start_thread(work, w)) {
    fclose(w->stream);
    free(w);
    return;
  }
  workers++;
}

// The line of the oldest entry under way, once its data is done: what a
// serial run prints for it.
void report_head() {
  Job* j = &jobs[head % kRing];
  plat_pool_lock();
  while (j->state != kDone && j->state != kHere) {
    main_waits = true;
    plat_pool_unlock();
    plat_check_break();
    plat_pool_lock();
    if (j->state != kDone) plat_pool_wait(1, 20);
  }
  main_waits = false;
  plat_pool_unlock();
  head++;
  con_printf("Testing %s\n", shown(j->header.path));
  char size[21];
  counters.progress_total = entry_count(j->header, j->header.original_size);
  con_printf("%10" SIZE_FORMAT " bytes, ", size_arg(size, counters.progress_total));
  if (j->state == kHere || j->overflow) {
    // Decoded here, now, as the serial run would.
    j->verdict = decode_job(here, j);
  } else if (!options.sw_no_progress) {
    for (unsigned r = 0; r < j->runs; r++) {
      for (uint32_t n = 0; n < j->repeat[r]; n++) con_printf("%4d%%\b\b\b\b\b", j->percent[r]);
    }
    if (plat_stdout_watched) fflush(stdout);
  }
  if (j->verdict == kDecodeBadTable || j->verdict == kDecodeReadFailed) con_before_fatal = nullptr;
  if (j->verdict == kDecodeBadTable) {
    if (j->header.garbled) plat_sleep(5);
    fatal_error("Bad file data");
  }
  if (j->verdict == kDecodeReadFailed) fatal_error(MSG_READ_FAILED);
  report_verdict(j->verdict, false);
}

}  // namespace

void finish_parallel() {
  while (head != tail) report_head();
}

int test_entry_in_parallel(Extraction& x) {
  // What prints or asks before the data waits for its turn.
  if (here == nullptr) here = new_worker(true);
  const bool big = entry.compressed_size >= kHandOver;
  if (big) {
    plat_pool_lock();
    start_worker();
    plat_pool_unlock();
  }
  if (here == nullptr) options.jobs = 1;  // nothing could be made: all as ever
  if (here == nullptr || entry.unix_item == 2 || (entry.garbled && !options.sw_garble)) {
    finish_parallel();
    return test_entry(x);
  }
  while (head != tail && jobs[head % kRing].state == kDone) report_head();
  if (tail - head == kRing) report_head();
  con_before_fatal = finish_parallel;
  Job* j = &jobs[tail % kRing];
  j->header = entry;
  j->data_offset = plat_tell(archive.stream);
  j->runs = 0;
  j->overflow = false;
  j->state = kWaiting;
  // A small entry waits for its turn on the main thread; it is never
  // offered to a worker.
  if (!big) j->state = kHere;
  plat_pool_lock();
  tail++;
  if (big && idle != 0) plat_pool_wake(0);
  plat_pool_unlock();
  skip_entry_data();
  return 1;
}
