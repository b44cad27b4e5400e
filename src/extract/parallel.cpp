// Testing and extracting on several cores.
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
//
// Decoding carries over from one entry to the next (the window and the
// code tables), and damaged or crafted data can read what an earlier entry
// left there, which a worker's decoder has not seen. The decoder says when
// an entry did (tables.earlier), and such an entry is decoded again in its
// turn in the run's own context (shadow), as a serial run decodes it: the
// shadow is first brought up to the entry by decoding, into nothing, every
// entry before it that it has not seen. So every entry decoded in the run
// is noted, in archive order, with what decoding it again needs.
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "common/text.h"
#include "console/console.h"
#include "console/messages.h"
#include "decode/decode.h"
#include "extract/extract.h"
#include "platform/platform.h"
#include "session/session.h"

namespace {

constexpr unsigned kRing = 256;  // entries under way at most
constexpr unsigned kRuns = 128;  // progress runs kept per entry

enum JobState { kWaiting, kDone };

struct Job {
  EntryHeader header;
  int64_t data_offset;
  int state;
  DecodeVerdict verdict;
  // Extracting: the entry's lines up to its data (or all of them, for an
  // entry done on the main thread: text_only), and for a file handed to a
  // worker, the file and where it goes, for the placing in its turn.
  bool text_only;
  ConsoleCapture capture;
  FILE* file;
  bool write_failed;
  bool finished;      // the worker closed the file, with its time and mode
  PlatFolder folder;  // a handle of its own on the entry's folder
  int found;
  char destination[kiv::kMaxPath + 1];
  const char* leaf;  // in destination
  char partial[kiv::kMaxPath + 1];
  unsigned runs;
  bool overflow;   // more runs than kept: the main thread decodes it again
  int earlier;     // its decoding read what an earlier entry left
  uint64_t noted;  // its number among the entries decoded (see Decoded)
  uint16_t percent[kRuns];
  uint32_t repeat[kRuns];
};

struct Worker {
  Sink sink;  // first: the sink's callbacks find the worker from it
  Job* job;
  FILE* stream;
  uint8_t converted[kConverted];  // a text entry's bytes with CR before LF
  DecodeContext decoder;
};

Job jobs[kRing];
// Counted from the start of the run: jobs[n % kRing]. Below head all are
// reported; from head to tail they are under way; taken counts the jobs a
// worker has begun. tail and taken change under the pool lock.
uint64_t head, tail, taken;
unsigned workers, idle;
// Entries smaller than this are decoded on the main thread at once, from
// the archive's own stream: handing them over would cost more than their
// data (a second stream's seek and read each).
constexpr uint64_t kHandOver = 512;
Worker* here;  // the main thread's own, for those

// Whether job j's data is done, read without the pool's lock.
bool done(const Job* j) { return __atomic_load_n(&j->state, __ATOMIC_ACQUIRE) == kDone; }

// An entry decoded in the run, as decoding it again needs it; kept in
// blocks of kNotes, one after the other, for the run.
struct Decoded {
  int64_t data_offset;
  unsigned char header[kDecodedPart];  // the first part of its header
};
constexpr unsigned kNotes = 4096;
struct Notes {
  Notes* next;
  Decoded entries[kNotes];
};
Notes* first_notes;
Notes* last_notes;
uint64_t noted;         // entries noted so far
uint64_t room;          // notes the blocks hold
uint64_t seen;          // the first of them that shadow has not decoded
DecodeContext* shadow;  // the run's own context, where the serial run decodes

void keep_progress(Sink* sink, int64_t produced) {
  Job* j = reinterpret_cast<Worker*>(sink)->job;
  // A serial run ends at the failed write: nothing of the entry shows after.
  if (j->write_failed || options.sw_no_progress) return;
  const uint16_t percent =
      static_cast<uint16_t>(ratio_of_sizes(produced, entry_count(j->header, j->header.original_size)) / 10u);
  const unsigned r = j->runs;
  if (r != 0 && j->percent[r - 1] == percent) {
    j->repeat[r - 1]++;
  } else if (r < kRuns) {
    j->percent[r] = percent;
    j->repeat[r] = 1;
    // (The main thread may be waiting for the first one.)
    __atomic_store_n(&j->runs, r + 1, __ATOMIC_RELEASE);
  } else {
    // Only an entry whose header understates its size by far: its line
    // is made again, on the main thread, in its turn.
    j->overflow = true;
  }
}

// The job's file, as the serial file sink writes it (a failed write is kept
// for the entry's turn, where it ends the run); testing writes nowhere.
void write_job_file(Sink* sink, const uint8_t* bytes, size_t count) {
  Worker* w = reinterpret_cast<Worker*>(sink);
  Job* j = w->job;
  if (j->file != nullptr && !j->write_failed && !write_piece(j->header, j->file, w->converted, bytes, count)) {
    j->write_failed = true;
  }
}

// The first progress of an entry decoded again that its wait showed already.
bool first_shown;

void show_here(Sink*, int64_t produced) {
  if (first_shown) {
    first_shown = false;
    return;
  }
  show_progress(produced);
}

// Job j's data in context c, through w's sink, from stream (the archive's
// own stands on the data already; any other is put there).
DecodeVerdict decode_job(Worker* w, Job* j, DecodeContext* c, FILE* stream) {
  w->job = j;
  if (stream != archive.stream && plat_seek(stream, j->data_offset, SEEK_SET) != 0) return kDecodeReadFailed;
  c->stream = stream;
  c->password = run.password;
  const DecodeVerdict verdict = decode_entry_data(c, j->header, &w->sink);
  j->earlier = c->tables.earlier;
  return verdict;
}

// Room for one more note; false when none can be made (the entry is then
// done serially).
bool make_room() {
  if (noted < room) return true;
  Notes* more = static_cast<Notes*>(malloc(sizeof(Notes)));
  if (more == nullptr) return false;
  more->next = nullptr;
  (last_notes != nullptr ? last_notes->next : first_notes) = more;
  last_notes = more;
  room += kNotes;
  return true;
}

// Notes the entry in entry, its data at offset, as decoded next, for its
// job j (after make_room).
void note_decoded(Job* j, int64_t offset) {
  j->noted = noted;
  if (entry.file_type == kiv::kTypeDirectory) return;  // nothing to decode
  Decoded& d = last_notes->entries[noted++ % kNotes];
  d.data_offset = offset;
  memcpy(d.header, &entry, kDecodedPart);
}

// Brings shadow up to the n-th entry decoded: decodes those it has not
// seen before it, into nothing (what they showed and wrote is done).
void catch_up(uint64_t n) {
  static Notes* at;  // the block of note seen, base its first
  static uint64_t base;
  static Job again;  // no file, its progress dropped (what is kept is never read)
  if (at == nullptr) at = first_notes;
  for (; seen < n; seen++) {
    while (seen - base >= kNotes) {
      at = at->next;
      base += kNotes;
    }
    const Decoded& d = at->entries[seen - base];
    again.data_offset = d.data_offset;
    memcpy(&again.header, d.header, kDecodedPart);
    decode_job(here, &again, shadow, here->stream);
  }
}

// Before an entry is decoded here in the run's own context, out of the
// pool: every entry before it reported (one that must be decoded again is
// decoded before), and every one noted decoded.
[[gnu::noinline]] void finish_and_catch_up() {
  finish_parallel();
  catch_up(noted);
}

// A file's time, mode and close, as place_output gives them, done by the
// worker for an entry with a Unix item (the rest is left to the turn).
void finish_file(Job* j, DecodeVerdict verdict) {
  FILE* file = j->file;
  if (file == nullptr) return;
  bool failed = j->write_failed || fflush(file) != 0;
  const EntryHeader& h = j->header;
  if (!failed && h.unix_item == 1 && (verdict == kDecodeOk || verdict == kDecodeDataError)) {
    date_unix_file(file, h, verdict == kDecodeOk);
    j->file = nullptr;
    j->finished = true;
    if (fclose(file) != 0) failed = true;
  }
  if (failed) j->write_failed = true;
}

void work(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  plat_pool_lock();
  for (;;) {
    idle++;
    while (taken == tail) plat_pool_wait(0);
    idle--;
    Job* j = &jobs[taken++ % kRing];
    // (Each job is taken once: the main thread does those it has marked
    // done.)
    if (j->state != kWaiting) continue;
    plat_pool_unlock();
    const DecodeVerdict verdict = decode_job(w, j, &w->decoder, w->stream);
    // (One that is decoded again in its turn keeps its file open for it.)
    if (!j->earlier && !j->overflow) finish_file(j, verdict);
    plat_pool_lock();
    j->verdict = verdict;
    // (Read without the lock too: what the worker wrote comes before.)
    __atomic_store_n(&j->state, kDone, __ATOMIC_RELEASE);
    plat_pool_wake(1);  // (the main thread may be waiting for it)
  }
}

// A worker's record (the main thread's own as well, for the entries it
// decodes in their turn).
Worker* new_worker() {
  FILE* stream = plat_reopen(archive.stream);
  if (stream == nullptr) return nullptr;
  // The decoder reads in blocks of its own: no second buffer.
  setvbuf(stream, nullptr, _IONBF, 0);
  Worker* w = static_cast<Worker*>(malloc(sizeof(Worker)));
  if (w == nullptr) {
    fclose(stream);
    return nullptr;
  }
  memset(w, 0, sizeof(Worker));
  w->decoder.watch = 1;  // its entries may need the run's own context
  w->sink = Sink{write_job_file, keep_progress};
  w->stream = stream;
  return w;
}

// A new worker, when every one there is busy and there may be more. (A
// worker whose thread could not be started is kept for the next try.)
void start_worker() {
  static Worker* spare;
  if (idle != 0 || workers >= (options.jobs != 0 ? options.jobs : plat_processors())) return;
  Worker* w = spare != nullptr ? spare : new_worker();
  spare = w;
  if (w == nullptr || !plat_start_thread(work, w)) return;
  spare = nullptr;
  workers++;
}

// The file of an extracted entry, placed in its turn as the serial run
// places it, through a record of its own (the run's is the next entry's).
Extraction turn;

void place_in_turn(Job* j) {
  turn.output.file = j->file;
  turn.output.finished = j->finished;
  memcpy(turn.partial_name, j->partial, sizeof turn.partial_name);
  memcpy(turn.destination_path, j->destination, sizeof turn.destination_path);
  turn.folder = j->folder;
  turn.leaf = j->leaf;
  turn.found = j->found;
  j->file = nullptr;
  j->partial[0] = '\0';
  if (!end_in_place(turn, j->verdict)) counters.files_done--;
  plat_close_folder(j->folder);
}

// Small job j decoded at once, from the archive's stream, which then stands
// behind its data; its lines wait for its turn as a worker's do.
void decode_now(Job* j) {
  j->verdict = decode_job(here, j, &here->decoder, archive.stream);
  j->state = kDone;
}

// Job j decoded again, in its turn, as the serial run decodes it: in the
// run's own context, once that has decoded every entry before it, and
// with its progress shown as it comes. An extracted entry's file (still
// open) is written afresh.
void decode_again(Job* j) {
  catch_up(j->noted);
  j->write_failed = j->file != nullptr && !plat_empty_file(j->file);
  here->sink.progress = show_here;
  j->verdict = decode_job(here, j, shadow, here->stream);
  here->sink.progress = keep_progress;
  seen = j->noted + 1;
  if (j->file != nullptr && fflush(j->file) != 0) j->write_failed = true;
}

// The lines of the oldest entry under way, once its data is done: what a
// serial run prints for it. (It is the entry for the time, as in a serial
// run; the one being prepared meanwhile comes back after.)
void report_head() {
  static EntryHeader next;
  next = entry;
  Job* j = &jobs[head % kRing];
  entry = j->header;
  // Printed as they come, whatever is being kept for a later entry.
  ConsoleCapture* const kept = con_capture;
  con_capture = nullptr;
  plat_write(j->capture.text, j->capture.length);
  if (!j->text_only) {
    announce_size();
    // The entry waited for shows its first progress once its data has
    // begun, as a serial run shows it (a break then ends the run inside it).
    first_shown = false;
    plat_pool_lock();
    while (j->state != kDone) {
      plat_pool_unlock();
      if (!first_shown && __atomic_load_n(&j->runs, __ATOMIC_ACQUIRE) != 0) {
        first_shown = true;
        show_percent(j->percent[0]);
      }
      plat_check_break();
      plat_pool_lock();
      if (j->state != kDone) plat_pool_wait(1);
    }
    plat_pool_unlock();
    if (j->earlier || j->overflow) {
      decode_again(j);
    } else {
      for (unsigned r = 0; r < j->runs; r++) {
        for (uint32_t n = r == 0 && first_shown; n < j->repeat[r]; n++) show_percent(j->percent[r]);
      }
    }
    // (Nothing after this entry is reported before a failure.)
    if (j->write_failed || j->verdict >= kDecodeBadTable) con_before_fatal = nullptr;
    if (j->write_failed) fatal_error(MSG_WRITE_FAILED);
    end_if_unusable(j->verdict, entry.garbled);
    // (Until here the exit clean-up still finds the entry's temporary
    // file among those under way.)
    head++;
    place_in_turn(j);
  } else {
    head++;
  }
  con_capture = kept;
  entry = next;
}

// What an entry in preparation prints when its kept text is full, or
// before fatal_error's message: every entry before it, then what it kept
// so far; the rest of its lines go out directly.
void capture_full() {
  ConsoleCapture* c = con_capture;
  con_capture = nullptr;
  while (head != tail) report_head();
  if (c != nullptr) {
    plat_write(c->text, c->length);
    c->length = 0;
  }
}

// A small entry with nothing under way, while the run's own context has
// seen every entry decoded: it is done here, serially, as a run on one
// core does it (in a tree of small files, every entry).
bool alone_now() { return head == tail && seen == noted && entry.compressed_size < kHandOver; }

}  // namespace

void finish_parallel() {
  while (head != tail) report_head();
}

void wait_for_same_names(Extraction& x) {
  for (uint64_t n = head; n != tail; n++) {
    const Job* j = &jobs[n % kRing];
    // (A file under way that its worker has closed already is not yet
    // placed either.)
    if (j->text_only || j->partial[0] == '\0') continue;
    // (Where names have no case, letters of either case are the same.)
    size_t k = 0;
    while (j->destination[k] != '\0' &&
           (j->destination[k] == x.destination_path[k] ||
            (!plat_case_sensitive && ((j->destination[k] ^ x.destination_path[k]) == 0x20) &&
             ((j->destination[k] | 0x20) >= 'a' && (j->destination[k] | 0x20) <= 'z')))) {
      k++;
    }
    const char next = x.destination_path[k];
    if (j->destination[k] == '\0' && (next == '\0' || next == '\\' || next == '/')) {
      ConsoleCapture* const kept = con_capture;
      con_capture = nullptr;
      while (head != n + 1) report_head();
      con_capture = kept;
      return;
    }
  }
}

void abandon_parallel() {
  abandon_output(turn);
  for (uint64_t n = head; n != tail; n++) {
    Job* j = &jobs[n % kRing];
    if (j->partial[0] != '\0') plat_remove_at(j->folder, j->partial);
  }
}

int entry_in_parallel(Extraction& x) {
  const bool testing = options.command == 'T';
  shadow = &x.decoder;
  if (here == nullptr) here = new_worker();
  if (here == nullptr) options.jobs = 1;  // nothing could be made: all as ever
  if (here == nullptr || !make_room()) {
    finish_and_catch_up();
    return extract_entry(x);
  }
  while (head != tail && done(&jobs[head % kRing])) report_head();
  if (alone_now()) return extract_entry(x);
  if (tail - head == kRing) report_head();
  con_before_fatal = capture_full;
  con_capture_full = capture_full;
  Job* j = &jobs[tail % kRing];
  j->capture.length = 0;
  j->file = nullptr;
  j->folder = kNoFolder;
  j->partial[0] = '\0';
  j->write_failed = false;
  j->finished = false;
  j->runs = 0;
  j->overflow = false;
  con_capture = &j->capture;
  bool handed = false;
  int counted;
  if (!testing && entry_is_link()) {
    counted = extract_entry(x);
  } else {
    x.folders_read += entry.file_type == kiv::kTypeDirectory;
    if (!begin_in_place(x)) {
      counted = 0;
    } else if (testing) {
      handed = true;
    } else if (x.output.file != nullptr && x.partial_name[0] != '\0' &&
               (j->folder = plat_copy_folder(x.folder)) != kNoFolder) {
      // Its data goes to a worker (a small one is decoded here in its
      // turn); its file is placed in its turn, as every file is.
      j->file = x.output.file;
      setvbuf(j->file, nullptr, _IONBF, 0);  // the record's buffer serves the next entry
      x.output.file = nullptr;
      memcpy(j->partial, x.partial_name, sizeof j->partial);
      x.partial_name[0] = '\0';
      memcpy(j->destination, x.destination_path, sizeof j->destination);
      // (The name in the folder ends the destination: the walk cut a copy
      // of it into names.)
      j->leaf = j->destination + (x.leaf - x.walk_path);
      j->found = x.found;
      // (As the entry's end would leave the run's record: after a question
      // the next entry walks afresh.)
      x.folder = kNoFolder;
      if (!x.way.keep) drop_held_folders(x);
      handed = true;
    } else {
      // Decoded here and now, in the run's own context (a folder decodes
      // nothing).
      if (entry.file_type != kiv::kTypeDirectory) finish_and_catch_up();
      counted = end_in_place(x, write_entry_data(x));
    }
  }
  con_capture = nullptr;
  j->text_only = !handed;
  j->header = entry;
  j->data_offset = plat_tell(archive.stream);
  const bool big = handed && entry.compressed_size >= kHandOver;
  j->state = big ? kWaiting : kDone;
  if (handed) {
    note_decoded(j, j->data_offset);
    counted = 1;
    if (!big) decode_now(j);
  }
  plat_pool_lock();
  if (big) start_worker();
  tail++;
  if (big && idle != 0) plat_pool_wake(0);
  plat_pool_unlock();
  if (big) {
    // With no worker at all (none could be started) nobody else would.
    if (workers == 0) {
      decode_now(j);
    } else {
      skip_entry_data();
    }
  }
  return counted;
}
