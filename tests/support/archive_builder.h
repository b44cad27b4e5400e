// The one archive builder of the tests: archives made with the project's
// own writer (support/archive_writer.h), entry by entry, with the dates and
// header fields the end-to-end tests take as their defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/kiv.h"
#include "pack/archive_writer.h"
#include "support/archive_writer.h"
#include "support/sfx.h"

namespace testsupport {

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A packed DOS date-time from its fields, written out here rather than
// taken from the code under test.
constexpr uint32_t pack_time(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<uint32_t>(year - 1980) << 25 | static_cast<uint32_t>(month) << 21 |
         static_cast<uint32_t>(day) << 16 | static_cast<uint32_t>(hour) << 11 | static_cast<uint32_t>(minute) << 5 |
         static_cast<uint32_t>(second / 2);
}

inline constexpr uint32_t kArchiveTime = pack_time(1993, 6, 15, 12, 30, 44);
inline constexpr uint32_t kEntryTime = pack_time(2009, 4, 14, 11, 33, 10);

// A header for an entry at this stored path, its base name after the last
// backslash.
inline pack::HeaderFields entry_fields(const std::string& path, uint32_t timestamp = kEntryTime) {
  pack::HeaderFields f;
  f.path = path;
  f.timestamp = timestamp;
  size_t slash = path.find_last_of('\\');
  f.base_offset = static_cast<uint16_t>(slash == std::string::npos ? 0 : slash + 1);
  return f;
}

// An archive being written: the main header first, the end marker last.
class ArchiveBuilder {
 public:
  // main_items: the contents of the main header's extended headers.
  explicit ArchiveBuilder(const std::string& comment = "", uint32_t archive_time = kArchiveTime,
                          const std::string& name = "TEST.KIV", const std::vector<Bytes>& main_items = {}) {
    pack::HeaderFields main;
    main.timestamp = archive_time;
    main.path = name;
    main.comment = comment;
    main.extended = main_items;
    writer_.main_header(main);
  }
  ArchiveBuilder(const ArchiveBuilder&) = delete;
  ArchiveBuilder& operator=(const ArchiveBuilder&) = delete;

  ArchiveBuilder& stored(const pack::HeaderFields& fields, const Bytes& content) {
    writer_.add_stored(fields, content);
    return *this;
  }
  ArchiveBuilder& stored(const std::string& path, std::string_view content) {
    return stored(entry_fields(path), bytes_of(content));
  }
  // A header as given (sizes and CRC the caller's) and these data bytes.
  ArchiveBuilder& raw(const pack::HeaderFields& fields, const Bytes& data) {
    writer_.local_header(fields);
    writer_.data(data.data(), data.size());
    return *this;
  }
  ArchiveBuilder& directory(const std::string& path) {
    pack::HeaderFields f = entry_fields(path);
    f.file_type = kiv::kTypeDirectory;
    writer_.add_stored(f, {});
    return *this;
  }
  Bytes finish() {
    writer_.end_marker();
    return data_;
  }

 private:
  Bytes data_;
  testsupport::ArchiveWriter writer_{data_};
};

}  // namespace testsupport
