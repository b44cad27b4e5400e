// CRC-32/ISO-HDLC, the checksum of every KIV header and of every entry's
// data. The module and the builder share this one implementation, so a
// table or folding fault cannot make them disagree about an archive.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32/ISO-HDLC. running_crc is the one accumulator of the module; each
// user sets it to all ones, feeds one stretch and compares its complement.
extern uint32_t running_crc;
// Makes the tables and chooses how the CRC is computed: folding with
// carry-less multiplication on 256-bit registers (2), on 128-bit ones (1),
// or the portable table method (0), the highest that the processor offers
// and most allows. All give the same results.
void crc32_make_table(int most = 2);
// The method chosen.
int crc32_method();
void crc32_update(const void* bytes, size_t count);
// The same CRC as a pure function, for callers that keep their own state
// (the builder). crc is the running value, all ones at the start.
uint32_t crc32_feed(uint32_t crc, const void* bytes, size_t count);
// The folding multipliers, reflected: x^543 and x^479 mod P for 128-bit
// folding, x^1055 and x^991 for 256-bit (32-bit values, kept in 64 bits).
extern const uint64_t crc32_fold_constants[4];
