// In-memory decoding benchmark: the module's decoder beside libdeflate's.
//
// Whole-process timings of `vuvodo -t` carry the loader, the archive scan
// and the file reads, and those of libdeflate-gunzip its page faults on a
// fresh output buffer; neither says how fast the decoding itself is. Here
// both decoders run inside this one process on data already in memory:
//
//   vuvodo      the module's decoder (decode_entry_data) on the stream
//               that pack::compress makes at the given level (9 by
//               default), read through a memory stream with the module's
//               stream buffer (8 KiB), into a sink that
//               drops the bytes: the CRC and nothing else, as when testing.
//   libdeflate  libdeflate_deflate_decompress of the same bytes compressed
//               as raw deflate at libdeflate's level 12, into an output
//               buffer that was touched beforehand, then libdeflate_crc32
//               over the output, checked against the input's CRC.
//
// The two take turns, the order swapped each round, so that a change of the
// machine's load meets both; the time is the thread's CPU time, so it is
// the throughput of one core. Each result is checked (sizes and CRC) every
// run; a wrong result ends the program.
//
// Usage: decode_mem_bench [--runs N] [--level L] [--threads T]
//                         [--each] [--repeat-to BYTES] NAME FILE...
//   The FILEs are concatenated into one input (repeated up to BYTES with
//   --repeat-to); with --each every FILE is an input of its own and a round
//   decodes all of them in turn, as an archive of many entries would.
// One line of results goes to standard output:
//   NAME out_bytes vuvodo_in deflate_in v_best v_median d_best d_median
//   ratio_q1 ratio_median ratio_q3
// (times in seconds; ratio = vuvodo throughput / libdeflate throughput,
// per round).
#include <libdeflate.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "common/crc32.h"
#include "console/console.h"
#include "decode/decode.h"
#include "pack/encoder.h"

namespace {

struct Input {
  std::vector<uint8_t> data;
  uint32_t crc;
  std::vector<uint8_t> ours;     // the module's stream
  std::vector<uint8_t> deflate;  // raw deflate, libdeflate level 12
  FILE* stream;                  // reads ours
};

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what, const std::string& name) {
  fprintf(stderr, "decode_mem_bench: %s: %s\n", name.c_str(), what);
  exit(1);
}

std::vector<uint8_t> read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) fail("cannot open", path);
  std::vector<uint8_t> data;
  uint8_t chunk[1 << 16];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + got);
  fclose(f);
  return data;
}

void prepare(Input& in, int level, unsigned threads, libdeflate_compressor* c, const std::string& name) {
  if (in.data.size() >= 0x80000000u) fail("input of 2 GiB or more", name);
  in.crc = crc32_feed(0xFFFFFFFFu, in.data.data(), in.data.size()) ^ 0xFFFFFFFFu;
  in.ours = pack::compress_parallel(in.data.data(), in.data.size(), level, threads);
  in.deflate.resize(libdeflate_deflate_compress_bound(c, in.data.size()));
  size_t n = libdeflate_deflate_compress(c, in.data.data(), in.data.size(), in.deflate.data(), in.deflate.size());
  if (n == 0) fail("libdeflate could not compress", name);
  in.deflate.resize(n);
  // fmemopen needs a non-empty buffer.
  if (in.ours.empty()) in.ours.push_back(0);
  in.stream = fmemopen(in.ours.data(), in.ours.size(), "rb");
  if (in.stream == nullptr) fail("fmemopen failed", name);
  // The buffer the module gives its archive stream, so that the stream is
  // refilled in blocks of its size as the module's is. (glibc passes every
  // read of a memory stream through that buffer, where a file's stream
  // reads one of 8 KiB or more straight into the decoder's input buffer:
  // here each byte is copied once more, from a buffer still in the cache.)
  setvbuf(in.stream, nullptr, _IOFBF, kiv::kArchiveBufferSize);
}

void decode_ours(Input& in, const std::string& name) {
  rewind(in.stream);
  archive.stream = in.stream;
  memset(&entry, 0, sizeof entry);
  entry.method = kiv::kMethodCompressed;
  entry.file_type = kiv::kTypeBinary;
  entry.original_size = static_cast<uint32_t>(in.data.size());
  entry.compressed_size = static_cast<uint32_t>(in.ours.size());
  entry.file_crc = in.crc;
  static Sink discard = {[](Sink*, const uint8_t*, size_t) {}, nullptr};
  static DecodeContext context;
  context.stream = in.stream;
  context.password = "";
  if (decode_entry_data(&context, entry, &discard) != kDecodeOk ||
      context.window.produced != static_cast<int64_t>(in.data.size())) {
    fail("the module's decoder gave wrong bytes", name);
  }
}

void decode_deflate(libdeflate_decompressor* d, const Input& in, std::vector<uint8_t>& out, const std::string& name) {
  size_t got = 0;
  if (libdeflate_deflate_decompress(d, in.deflate.data(), in.deflate.size(), out.data(), in.data.size(), &got) !=
          LIBDEFLATE_SUCCESS ||
      got != in.data.size() || libdeflate_crc32(0, out.data(), got) != in.crc) {
    fail("libdeflate gave wrong bytes", name);
  }
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  double at = q * static_cast<double>(v.size() - 1);
  size_t i = static_cast<size_t>(at);
  if (i + 1 >= v.size()) return v.back();
  return v[i] + (v[i + 1] - v[i]) * (at - static_cast<double>(i));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  int level = 9;
  unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  bool each = false;
  size_t repeat_to = 0;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    std::string a = argv[i];
    if (a == "--each") {
      each = true;
    } else if (i + 1 < argc && a == "--runs") {
      runs = atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--level") {
      level = atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--threads") {
      threads = static_cast<unsigned>(atoi(argv[++i]));
    } else if (i + 1 < argc && a == "--repeat-to") {
      repeat_to = strtoull(argv[++i], nullptr, 10);
    } else {
      fail("unknown option", a);
    }
  }
  if (argc - i < 2 || runs < 1 || level < 1 || level > 9 || threads < 1) {
    fprintf(stderr,
            "usage: decode_mem_bench [--runs N] [--level L] [--threads T] [--each] [--repeat-to BYTES] "
            "NAME FILE...\n");
    return 2;
  }
  std::string name = argv[i++];

  std::vector<Input> inputs;
  if (each) {
    for (; i < argc; i++) inputs.push_back(Input{read_file(argv[i]), 0, {}, {}, nullptr});
  } else {
    Input in{};
    for (int k = i; k < argc; k++) {
      std::vector<uint8_t> part = read_file(argv[k]);
      in.data.insert(in.data.end(), part.begin(), part.end());
    }
    if (repeat_to > in.data.size() && !in.data.empty()) {
      size_t once = in.data.size();
      while (in.data.size() < repeat_to) {
        size_t take = std::min(once, repeat_to - in.data.size());
        in.data.insert(in.data.end(), in.data.begin(), in.data.begin() + static_cast<ptrdiff_t>(take));
      }
    }
    inputs.push_back(std::move(in));
  }

  crc32_make_table();
  options = Options{};
  options.command = 'T';
  options.sw_no_progress = 1;

  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (c == nullptr || d == nullptr) fail("libdeflate could not allocate", name);
  size_t out_bytes = 0, ours_bytes = 0, deflate_bytes = 0, largest = 0;
  for (Input& in : inputs) {
    prepare(in, level, threads, c, name);
    out_bytes += in.data.size();
    ours_bytes += in.ours.size();
    deflate_bytes += in.deflate.size();
    largest = std::max(largest, in.data.size());
  }
  // Touched once here, so that no run pays for faulting the pages in.
  std::vector<uint8_t> out(largest + 1, 1);

  auto time_ours = [&] {
    double t0 = cpu_seconds();
    for (Input& in : inputs) decode_ours(in, name);
    return cpu_seconds() - t0;
  };
  auto time_deflate = [&] {
    double t0 = cpu_seconds();
    for (const Input& in : inputs) decode_deflate(d, in, out, name);
    return cpu_seconds() - t0;
  };
  time_ours();  // warm-up: caches, branch predictors, the CRC tables
  time_deflate();
  std::vector<double> ours_t, deflate_t, ratio;
  for (int r = 0; r < runs; r++) {
    double a, b;
    if (r % 2 == 0) {
      a = time_ours();
      b = time_deflate();
    } else {
      b = time_deflate();
      a = time_ours();
    }
    ours_t.push_back(a);
    deflate_t.push_back(b);
    ratio.push_back(b / a);
  }
  printf("%s %zu %zu %zu %.6f %.6f %.6f %.6f %.4f %.4f %.4f\n", name.c_str(), out_bytes, ours_bytes, deflate_bytes,
         quantile(ours_t, 0), quantile(ours_t, 0.5), quantile(deflate_t, 0), quantile(deflate_t, 0.5),
         quantile(ratio, 0.25), quantile(ratio, 0.5), quantile(ratio, 0.75));
  for (Input& in : inputs) fclose(in.stream);
  libdeflate_free_compressor(c);
  libdeflate_free_decompressor(d);
  return 0;
}
