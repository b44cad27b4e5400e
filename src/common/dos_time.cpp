// Packing and unpacking DOS date-times; see dos_time.h.
#include "common/dos_time.h"

uint32_t dos_time_pack(const struct tm& local) {
  // Widened before adding, so a tm_year near INT_MAX cannot overflow.
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  if (year < 1980) return kDosTimeFirst;
  if (year > 2107) return kDosTimeLast;
  // A second of 60 would otherwise store 30, above the 29 in kDosTimeLast.
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  // The year checks leave year - 1980 within 0 to 127, which fits bits 25-31.
  return static_cast<uint32_t>(year - 1980) << 25 | static_cast<uint32_t>(local.tm_mon + 1) << 21 |
         static_cast<uint32_t>(local.tm_mday) << 16 | static_cast<uint32_t>(local.tm_hour) << 11 |
         static_cast<uint32_t>(local.tm_min) << 5 | static_cast<uint32_t>(second / 2);
}

struct tm dos_time_unpack(uint32_t packed) {
  struct tm tm = {};
  tm.tm_year = static_cast<int>(packed >> 25) + 80;
  // A month field of 0 gives -1, which mktime takes as December of the previous year.
  tm.tm_mon = static_cast<int>((packed >> 21) & 0x0F) - 1;
  tm.tm_mday = static_cast<int>((packed >> 16) & 0x1F);
  tm.tm_hour = static_cast<int>((packed >> 11) & 0x1F);
  tm.tm_min = static_cast<int>((packed >> 5) & 0x3F);
  tm.tm_sec = static_cast<int>(packed & 0x1F) * 2;
  tm.tm_isdst = -1;
  return tm;
}

bool dos_time_holds(uint32_t packed) {
  const unsigned year = 1980 + (packed >> 25), month = (packed >> 21) & 0x0F, day = (packed >> 16) & 0x1F;
  const unsigned hour = (packed >> 11) & 0x1F, minute = (packed >> 5) & 0x3F, halves = packed & 0x1F;
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || halves > 29) return false;
  // 31 days in the odd months up to July and the even ones from August on.
  // Of the years the form holds (1980 to 2107), every fourth is a leap year
  // but 2100 (2000 is one).
  const bool leap = year % 4 == 0 && year != 2100;
  const unsigned last = month == 2 ? 28 + leap : 30 + ((month ^ month >> 3) & 1);
  return day <= last;
}
