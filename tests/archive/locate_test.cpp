// The scan for the archive inside a file, on synthetic files: where a main
// header is found and where not, false candidates, the size limit, and the
// ends of the file. Each scan runs in a child process, since a scan that
// finds nothing ends the run.
#include <gtest/gtest.h>

#include <cstdio>

#include "archive/archive.h"
#include "archive_test_util.h"
#include "support/archive_writer.h"

namespace {

using archive_test::Bytes;
using archive_test::ChildResult;
using archive_test::fatal_text;
using archive_test::kCantRead;
using archive_test::kReturned;

constexpr long kFirst = kiv::kLegacyScanFirst;  // 14,000
constexpr long kEnd = kiv::kLegacyScanEnd;      // 25,000

// A small well-formed archive: main header, one stored entry, end marker.
Bytes small_archive() {
  Bytes out;
  testsupport::ArchiveWriter w(out);
  pack::HeaderFields main;
  main.path = "SFX.KIV";
  main.comment = "archive comment";
  w.main_header(main);
  pack::HeaderFields f;
  f.path = "A.TXT";
  w.add_stored(f, Bytes{'h', 'i', '\n'});
  w.end_marker();
  return out;
}

// size bytes of filler, then what is placed at the given positions.
struct FileImage {
  Bytes bytes;
  explicit FileImage(size_t size, uint8_t filler = 0x00) : bytes(size, filler) {}
  FileImage& put(size_t at, const Bytes& what) {
    if (bytes.size() < at + what.size()) bytes.resize(at + what.size(), 0);
    std::copy(what.begin(), what.end(), bytes.begin() + static_cast<long>(at));
    return *this;
  }
};

// Scans the file in a child; on success the child prints where the stream
// stands and the result of reading the main header from there.
ChildResult scan(const Bytes& file, long first = kFirst, long end = kEnd) {
  return archive_test::run_in_child([&] {
    crc32_make_table();
    archive_test::open_stream(file);
    locate_archive(first, end);
    long at = ftell(archive.stream);
    int got = read_header(1);
    printf("at %ld read %d\n", at, got);
  });
}

std::string found_at(long position, int read = 1) {
  return "at " + std::to_string(position) + " read " + std::to_string(read) + "\n";
}

void expect_found(const ChildResult& r, long position) {
  EXPECT_EQ(r.exit_code, kReturned);
  EXPECT_EQ(r.out, found_at(position));
}

void expect_fatal(const ChildResult& r, const std::string& message) {
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, fatal_text(message));
}

TEST(LocateArchive, FoundAnywhereInsideTheWindow) {
  for (long at : {kFirst, kFirst + 1, 21042L, kEnd - 2, kEnd - 1}) {
    SCOPED_TRACE(at);
    FileImage img(static_cast<size_t>(at));
    img.put(static_cast<size_t>(at), small_archive());
    expect_found(scan(img.bytes), at);
  }
}

TEST(LocateArchive, HeaderAtTheWindowEndIsNotFound) {
  FileImage img(static_cast<size_t>(kEnd));
  img.put(static_cast<size_t>(kEnd), small_archive());
  expect_fatal(scan(img.bytes), "Bad archive header");
}

TEST(LocateArchive, NothingBeforeTheWindowIsLookedAt) {
  // A valid header at first - 1 has its 0xEA at first; the scan passes it
  // and takes the next one.
  // (A lone main header block: the rest of an archive would hold further
  // headers that pass the test.)
  pack::HeaderFields main;
  main.path = "BEFORE";
  Bytes before = pack::header_block(main);
  FileImage img(30000);
  img.put(static_cast<size_t>(kFirst - 1), before).put(20000, small_archive());
  expect_found(scan(img.bytes), 20000);

  FileImage only_before(30000);
  only_before.put(static_cast<size_t>(kFirst - 1), before);
  expect_fatal(scan(only_before.bytes), "Bad archive header");
}

TEST(LocateArchive, WindowBoundsAreTheParameters) {
  for (long at : {100L, 150L, 199L}) {
    FileImage img(static_cast<size_t>(at));
    img.put(static_cast<size_t>(at), small_archive());
    expect_found(scan(img.bytes, 100, 200), at);
  }
  FileImage img(200);
  img.put(200, small_archive()).put(1000, Bytes(10, 0));
  expect_fatal(scan(img.bytes, 100, 200), "Bad archive header");
}

TEST(LocateArchive, SecondOfTwoIdBytesStartsTheCandidate) {
  FileImage img(16000);
  img.put(15999, Bytes{0x60}).put(16000, small_archive());
  expect_found(scan(img.bytes), 16000);
}

TEST(LocateArchive, FalseCandidateCoveringTheRealHeader) {
  // 0x60 0xEA with a claimed 200-byte basic header whose stored CRC is wrong;
  // the real main header lies inside that claimed block.
  Bytes false_id{0x60, 0xEA, 200, 0};
  FileImage img(15000);
  img.put(15000, false_id).put(15010, small_archive()).put(16000, Bytes(100, 0));
  expect_found(scan(img.bytes), 15010);
}

TEST(LocateArchive, FailedCandidatesAloneGiveBadHeader) {
  FileImage img(30000);
  img.put(15000, Bytes{0x60, 0xEA, 10, 0});       // CRC wrong
  img.put(16000, Bytes{0x60, 0xEA, 0x29, 0x0A});  // 2601: too large
  img.put(17000, Bytes{0x60, 0xEA, 0xFF, 0xFF});  // 65535: too large
  expect_fatal(scan(img.bytes), "Bad archive header");
}

TEST(LocateArchive, LargestBasicHeaderIsTested) {
  pack::HeaderFields main;
  main.path = std::string(600, 'P');
  main.comment = std::string(kiv::kMaxBasicSize - kiv::kFirstSizeWritten - 2 - 600, 'C');
  Bytes archive_bytes = pack::header_block(main);
  ASSERT_EQ(archive_bytes[2] | archive_bytes[3] << 8, kiv::kMaxBasicSize);
  archive_test::append(archive_bytes, archive_test::end_marker());
  FileImage img(18000);
  img.put(18000, archive_bytes);
  expect_found(scan(img.bytes), 18000);
}

TEST(LocateArchive, OversizedCandidateIsRejectedWithoutReadingItsBlock) {
  // The file ends long before 2601 bytes would; reading the claimed block and
  // its CRC would run out of the file. The real header right behind the
  // size word is found instead.
  FileImage img(20000);
  img.put(20000, Bytes{0x60, 0xEA, 0x29, 0x0A}).put(20004, small_archive());
  expect_found(scan(img.bytes), 20004);
}

TEST(LocateArchive, EmptyCandidatePassesAndReadsAsEndMarker) {
  FileImage img(19000);
  img.put(19000, Bytes{0x60, 0xEA, 0, 0, 0, 0, 0, 0});
  ChildResult r = scan(img.bytes);
  EXPECT_EQ(r.exit_code, kReturned);
  EXPECT_EQ(r.out, found_at(19000, 0));
}

TEST(LocateArchive, ByteFFIsDataNotTheEndOfTheFile) {
  FileImage img(22000, 0xFF);
  img.put(22000, small_archive());
  img.bytes.resize(img.bytes.size() + 3000, 0xFF);
  expect_found(scan(img.bytes), 22000);
}

TEST(LocateArchive, ShortFilesCannotBeRead) {
  // Not even the first byte of the window, then a file that ends inside it,
  // then one that ends inside a candidate's claimed block.
  expect_fatal(scan(Bytes(static_cast<size_t>(kFirst), 0)), kCantRead);
  expect_fatal(scan(Bytes(20000, 0)), kCantRead);
  FileImage cut(21000);
  cut.put(21000, Bytes{0x60, 0xEA, 100, 0, 1, 2, 3});
  expect_fatal(scan(cut.bytes), kCantRead);
}

TEST(LocateArchive, WindowWithoutCandidateInALongFile) {
  // The scan looks at the byte behind the window's last position too, so a
  // file needs one byte past the window end to be searched to the end.
  expect_fatal(scan(Bytes(static_cast<size_t>(kEnd) + 1, 0)), "Bad archive header");
  expect_fatal(scan(Bytes(100000, 0x60)), "Bad archive header");
}

TEST(ArchiveReaders, LittleEndianValuesAndTheFileEnd) {
  ChildResult r = archive_test::run_in_child([] {
    archive_test::open_stream(Bytes{0xFF, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAB});
    int b = arc_read_byte();
    unsigned w = arc_read_word();
    unsigned long d = arc_read_dword();
    printf("%d %04X %08lX\n", b, w, d);
    arc_read_word();  // one byte left: the second one is past the end
    printf("not reached\n");
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "255 1234 12345678\n" + fatal_text(kCantRead));
}

TEST(ArchiveReaders, BlockReadFeedsTheBytesReadIntoTheCrc) {
  ChildResult r = archive_test::run_in_child([] {
    crc32_make_table();
    archive_test::open_stream(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    unsigned char buf[32];
    running_crc = 0xFFFFFFFFu;
    size_t got = arc_read_block(buf, 20);  // a short read is not an error here
    printf("%zu %08X\n", got, static_cast<unsigned>(running_crc ^ 0xFFFFFFFFu));
  });
  EXPECT_EQ(r.exit_code, kReturned);
  EXPECT_EQ(r.out, "9 CBF43926\n");
}

}  // namespace
