// The numbers of the KIV format and of the module's fixed buffers, in one
// place. Both halves of the product (the module that reads archives and the
// builder that writes them) take their limits from here, so that a limit can
// never differ between the writer and the reader.
#pragma once

#include <cstdint>

namespace kiv {

// Header blocks.
inline constexpr uint16_t kHeaderId = 0xEA60;      // stored as 0x60, 0xEA
inline constexpr uint16_t kMaxBasicSize = 2600;    // also the size of header_buffer
inline constexpr unsigned kFixedFieldsRead = 28;   // offsets 0..27 of the basic header
inline constexpr unsigned kFirstSizeWritten = 30;  // 28 fields + the 2-byte extra_word
inline constexpr unsigned kMaxPath = 511;          // characters, terminator not counted
inline constexpr unsigned kMaxComment = 2047;      // characters, terminator not counted

// Basic header offsets.
inline constexpr unsigned kOffFirstSize = 0;
inline constexpr unsigned kOffArchiverVersion = 1;
inline constexpr unsigned kOffMinVersion = 2;
inline constexpr unsigned kOffHostOs = 3;
inline constexpr unsigned kOffFlags = 4;
inline constexpr unsigned kOffMethod = 5;
inline constexpr unsigned kOffFileType = 6;
inline constexpr unsigned kOffGarbleModifier = 7;
inline constexpr unsigned kOffTimestamp = 8;
inline constexpr unsigned kOffCompressedSize = 12;
inline constexpr unsigned kOffOriginalSize = 16;
inline constexpr unsigned kOffFileCrc = 20;
inline constexpr unsigned kOffBaseOffset = 24;
inline constexpr unsigned kOffAttributes = 26;
inline constexpr unsigned kOffExtraWord = 28;

// flags bits.
inline constexpr uint8_t kFlagGarbled = 0x01;
inline constexpr uint8_t kFlagSlashSeparator = 0x10;
inline constexpr uint8_t kFlagSecured = 0x40;

// file_type values.
inline constexpr int kTypeBinary = 0;
inline constexpr int kTypeText = 1;
inline constexpr int kTypeMainHeader = 2;
inline constexpr int kTypeDirectory = 3;

// host_os values.
inline constexpr uint8_t kHostMsDos = 0;
inline constexpr uint8_t kHostPrimos = 1;
inline constexpr uint8_t kHostUnix = 2;
inline constexpr uint8_t kHostAmiga = 3;
inline constexpr uint8_t kHostMacOs = 4;

// method values: 0 stored, anything else compressed.
inline constexpr int kMethodStored = 0;
inline constexpr int kMethodCompressed = 1;

// DOS attribute bits.
inline constexpr uint16_t kAttrReadOnly = 0x01;
inline constexpr uint16_t kAttrHidden = 0x02;
inline constexpr uint16_t kAttrSystem = 0x04;
inline constexpr uint16_t kAttrDirectory = 0x10;
inline constexpr uint16_t kAttrArchive = 0x20;
inline constexpr uint16_t kAttrSettableMask = 0x27;  // never the directory or volume bits

// Where the main header may start: the module scans kScanSpan bytes from the
// end of its own executable image; should its own headers not tell where the
// image ends, it scans a fixed window, from kLegacyScanFirst up to
// kLegacyScanEnd, set for a module of 21,040 bytes with its archive two
// bytes behind it.
inline constexpr long kLegacyScanFirst = 14000;
inline constexpr long kLegacyScanEnd = 25000;  // first position that starts no candidate
inline constexpr long kScanSpan = 11000;

// Compressed data.
inline constexpr unsigned kWindowSize = 26624;  // 0x6800
inline constexpr unsigned kMaxDistance = kWindowSize - 1;
inline constexpr unsigned kMinMatch = 3;
inline constexpr unsigned kMaxMatch = 256;
inline constexpr unsigned kMainSymbols = 510;  // 256 literals + 254 lengths
inline constexpr unsigned kCodeLengthSymbols = 19;
inline constexpr unsigned kDistanceSymbols = 17;
inline constexpr unsigned kMainTableBits = 12;
inline constexpr unsigned kSmallTableBits = 8;
inline constexpr unsigned kMaxCodeLength = 16;
inline constexpr unsigned kTreeLinks = 2 * kMainSymbols - 1;  // 1,019
inline constexpr unsigned kMaxBlockSymbols = 65536;           // block size field 0
inline constexpr unsigned kCodeLengthSpecialIndex = 3;

// The Unix item: an extended header of our own that carries what a Unix
// tree needs beyond the DOS fields. Its content, little-endian:
//   0  4  tag "VUnx"
//   4  1  flags (kUnixFlag...; other bits are written 0 and ignored)
//   5  2  permission bits, st_mode & 07777
//   7  8  modification time, signed seconds since 1970-01-01 00:00 UTC
//  15  4  nanoseconds of that time, below 1,000,000,000
//  19  2  length of the link target (0 unless the entry is a link)
//  21     the link target, without a terminator
// With kUnixFlagSizes, right behind the target (at 21 + t):
//          8  compressed size, 8  original size: the entry's true sizes,
//          unsigned. The basic header's 32-bit size fields then hold each
//          size where it fits and 0xFFFFFFFF where it does not.
// Bytes behind the known fields are room for later fields and are ignored.
// Readers pass over items whose first four bytes are not a tag they know.
inline constexpr unsigned char kUnixTag[4] = {'V', 'U', 'n', 'x'};
inline constexpr unsigned kUnixItemFixed = 21;
inline constexpr unsigned kUnixOffFlags = 4;
inline constexpr unsigned kUnixOffMode = 5;
inline constexpr unsigned kUnixOffSeconds = 7;
inline constexpr unsigned kUnixOffNanos = 15;
inline constexpr unsigned kUnixOffTargetLength = 19;
// The entry is a symbolic link; its data is the target text as well.
inline constexpr uint8_t kUnixFlagLink = 0x01;
// The entry's path and comment are UTF-8.
inline constexpr uint8_t kUnixFlagUtf8 = 0x02;
// The item carries the entry's 64-bit sizes; kivpack sets it for a file of
// kWideSize bytes or more, which readers of the 32-bit fields alone
// (reading them as signed numbers) cannot take.
inline constexpr uint8_t kUnixFlagSizes = 0x04;
inline constexpr unsigned kUnixSizesLength = 16;
inline constexpr uint64_t kWideSize = uint64_t{1} << 31;
// What a basic header's 32-bit size field holds for a size it cannot.
inline constexpr uint32_t kSizeTooWide = 0xFFFFFFFFu;
// The longest link target either side handles, as long as a stored path.
inline constexpr unsigned kMaxLinkTarget = kMaxPath;

// Stream buffers.
inline constexpr unsigned kArchiveBufferSize = 8192;

// Run limits.
inline constexpr unsigned kMaxSpecs = 64;
// Folder entries whose times one extraction keeps, one bit each (1 MiB,
// touched only as far as folders come): more than any archive of 4 GiB of
// headers can name.
inline constexpr uint32_t kMaxDatedFolders = 1u << 23;
inline constexpr unsigned kAnswerBuffer = 40;
// The longest password kivpack garbles with, and the module's prompt takes.
inline constexpr unsigned kMaxPassword = 511;

}  // namespace kiv
