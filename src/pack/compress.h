// The builder's compressor: turns one entry's bytes into the bit stream the
// module's window decoder reads (method 1), and garbles entry data with a
// password. Stateless and thread-safe: the builder compresses entries in
// parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace pack {

// Levels 1 (fastest) to 9 (smallest). Level 0 is the builder's "store" and
// never reaches here.
std::vector<uint8_t> compress(const uint8_t* data, size_t size, int level);

// compress() when its stream is smaller than the input, else nothing. That
// is known before the stream's bits are written, so input that does not
// compress costs the search and the block plans alone (the blocks' exact
// sizes), not the writing: the builder stores such input.
// Input of more than one segment has its segments shared by up to threads
// threads, as in compress_stream; the bytes are the same. Such input is
// given up after its first segment as compress_stream gives it up (see
// may_give_up), and then nothing is returned either.
std::optional<std::vector<uint8_t>> compress_if_smaller(const uint8_t* data, size_t size, int level,
                                                        unsigned threads = 1);

// Fills the buffer with the next count bytes of the input and returns how
// many it placed there: fewer only where the input ends, -1 after a failure.
using StreamRead = std::function<long long(uint8_t* buffer, size_t count)>;
// Takes the next bytes of the compressed stream; false stops the work.
using StreamWrite = std::function<bool(const uint8_t* bytes, size_t count)>;
// Reads count bytes of the input from offset on into buffer, as StreamRead.
using SampleRead = std::function<long long(uint64_t offset, uint8_t* buffer, size_t count)>;

// Whether compressing input of size bytes may stop after its first segment
// when that segment does not come out smaller: a trial at the fastest level
// on samples spread over the rest of the input (16 KiB of every 256 KiB)
// finds none that the trial makes 1/32 smaller. Input that compresses
// nowhere (files already compressed) then costs one segment's work and the
// trial, not the whole input's; input with a compressible stretch of a
// quarter MiB or more beyond its first segment is compressed in full. False
// for input of one segment or less, and when a read fails. The answer
// depends on the input's bytes alone.
bool may_give_up(uint64_t size, const SampleRead& read);

// compress() for an input read piece by piece: the input is taken in 1 MiB
// segments as they are needed, shared among up to threads threads, and the
// stream is handed to write in order as it is made, so that memory does not
// grow with the input (a few segments for each thread). The bytes written
// are those compress() gives for the whole input, whatever the thread
// count. False when read or write failed.
// With give_up (may_give_up's answer for this input), input whose first
// segment does not come out smaller is compressed no further: nothing is
// written, *gave_up is set and the result is true; the caller stores the
// input as it is.
bool compress_stream(int level, unsigned threads, const StreamRead& read, const StreamWrite& write,
                     bool give_up = false, bool* gave_up = nullptr);

// XORs each byte with (modifier + password[i mod length]) mod 256, the
// password's characters taken in a cycle from the first. Applying it twice
// restores the data. password must not be empty.
void garble(uint8_t* data, size_t size, std::string_view password, uint8_t modifier);

}  // namespace pack
