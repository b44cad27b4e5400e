// The packed DOS date-time of the KIV format: 32 bits, the date in the high
// half (years from 1980 in bits 25-31, month 21-24, day 16-20) and the time
// in the low half (hour 11-15, minute 5-10, seconds / 2 in 0-4), always a
// local time. Two packed times compare as unsigned numbers. The module
// (reading file times) and kivpack (storing them) pack through this one
// function, so the same file time always gives the same packed value.
//
// Only the packing lives here; turning seconds into local time is the
// host's business (localtime_r, mktime), and its callers hand the broken-
// down time over.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr uint32_t kDosTimeFirst = (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
inline constexpr uint32_t kDosTimeLast =
    (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;  // 2107-12-31 23:59:58

// The packed form of a broken-down local time. A year before 1980 gives
// kDosTimeFirst, one after 2107 kDosTimeLast; a leap second counts as 59,
// and odd seconds round down to the form's two-second steps.
uint32_t dos_time_pack(const struct tm& local);

// The broken-down form of a packed date-time, ready for mktime (which is
// left to decide whether summer time applies).
struct tm dos_time_unpack(uint32_t packed);

// Whether the packed fields name a real date-time: month 1-12, a day that
// month has in that year, hour 0-23, minute 0-59, seconds 0-58. One that
// does not (month 13, 30 February, minute 60) is no time to give a file,
// on any host: the file keeps the time it was written.
bool dos_time_holds(uint32_t packed);
