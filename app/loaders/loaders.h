#pragma once
// The loader images the PC uploads into a box's boot monitor, and the second-stage
// boot-loader record the Flash 2nd Stage button writes. They are the box's firmware;
// the build generates deterministic stand-ins of the right sizes and kinds
// (app/loaders/gen_loaders.cpp) and embeds them here as constant data.
//
// Image kinds:
//   LoaderNV310, LoaderNV9100   boot-ROM loader programs (raw code, not ELF); the first
//                               word is a PowerPC branch to the code after the marker
//   LoaderNV9120, LoaderNV310Plus, LoaderNV380PVR
//                               ELF32 ET_EXEC, EM_PPC (20), big-endian
//   LoaderNV9125                ELF32 ET_EXEC, EM_MIPS (8), little-endian
// The ELF images have one PT_LOAD program header covering the whole file and no
// section headers.
//
// Marker: every image carries, at byte offset kLoaderMarkerOffset, the 16 ASCII bytes
//   "TAVRIX-LOADER:" followed by a 2-character tag  (kLoaderMarkerPrefix + tag)
// The tag's first character says what the loader speaks once it runs:
//   'L'  the box link protocol (announces itself with OP_DISCOVER on the serial line)
//   'H'  an HTTP-mode second stage ("2ND STAGE", "entering serial loop...", PUT on port 80)
//   'S'  the second-stage boot-loader record's payload (not an uploaded loader)
// and the second character the model group:
//   "L1" LoaderNV310     ("NV310", "NV42xx", "KESTO 480")
//   "L2" LoaderNV9100    ("NV9100")
//   "L3" LoaderNV9120    ("NV9120")
//   "H4" LoaderNV9125    ("NV9125")
//   "H5" LoaderNV310Plus ("NV310+")
//   "H6" LoaderNV380PVR  ("NV380PVR")
//   "S0" the payload of SecondStageRecord's gzip member, at offset kLoaderMarkerOffset
//        of the decompressed data (the member uses stored deflate blocks, so the marker
//        is also plainly visible at record offset kRecordMarkerOffset)
// The filler bytes never contain 'T' (0x54) or '<' (0x3C), so neither the marker nor
// the placeholder below can occur anywhere by accident.
//
// Placeholder: the three second-stage images (tags 'H') hold the 27 ASCII bytes
// "<-- hardcoded KCA goes here" exactly once, at kPlaceholderOffset<Name>; the other
// three images don't hold it at all. The PC writes its 16-byte LoaderConfig over the
// placeholder's first 16 bytes before the upload.
//
// CRC: LoaderNV310's CRC-32/JAMCRC (Crc32Update from 0xFFFFFFFF, not inverted) is below
// 0x10000000, so its trailer's first byte is below 0x10 (the generator picks its filler so).
//
// Raw copies: the build also writes each image as <build>/app/loaders/bin/<Name>.bin
// (LoaderNV310.bin, ..., SecondStageRecord.bin); CMake exposes the folder as the cache
// variable TAVRIX_LOADER_BIN_DIR and the target tavrix_loader_bins produces them.
#include <cstdint>

extern const uint8_t LoaderNV310[];
extern const uint8_t LoaderNV9100[];
extern const uint8_t LoaderNV9120[];
extern const uint8_t LoaderNV9125[];
extern const uint8_t LoaderNV310Plus[];
extern const uint8_t LoaderNV380PVR[];
extern const uint8_t SecondStageRecord[];

constexpr int32_t kLoaderNV310Size = 43040;
constexpr int32_t kLoaderNV9100Size = 65568;
constexpr int32_t kLoaderNV9120Size = 103128;
constexpr int32_t kLoaderNV9125Size = 369880;
constexpr int32_t kLoaderNV310PlusSize = 301080;
constexpr int32_t kLoaderNV380PVRSize = 304352;
constexpr int32_t kSecondStageRecordSize = 86624;

// The marker.
constexpr const char kLoaderMarkerPrefix[] = "TAVRIX-LOADER:";  // 14 bytes, then the tag
constexpr int kLoaderMarkerSize = 16;
constexpr int kLoaderMarkerOffset = 256;
constexpr const char kLoaderTagNV310[] = "L1";
constexpr const char kLoaderTagNV9100[] = "L2";
constexpr const char kLoaderTagNV9120[] = "L3";
constexpr const char kLoaderTagNV9125[] = "H4";
constexpr const char kLoaderTagNV310Plus[] = "H5";
constexpr const char kLoaderTagNV380PVR[] = "H6";
constexpr const char kLoaderTagSecondStage[] = "S0";

// The placeholder and where it lies in the three second-stage images.
constexpr const char kKcaPlaceholder[] = "<-- hardcoded KCA goes here";  // 27 bytes
constexpr int kKcaPlaceholderSize = 27;
constexpr int32_t kPlaceholderOffsetNV9125 = 200001;
constexpr int32_t kPlaceholderOffsetNV310Plus = 150011;
constexpr int32_t kPlaceholderOffsetNV380PVR = 123457;

// SecondStageRecord: six big-endian header words, a gzip member, eight zero bytes.
constexpr int32_t kRecordHeaderSize = 24;
constexpr int32_t kRecordGzipOffset = 24;
constexpr int32_t kRecordGzipSize = 86592;
constexpr int32_t kRecordTrailerZeros = 8;
constexpr const char kRecordGzipName[] = "secondstage-28-r0.bin";
// Gzip header (10) + name with NUL (22) + first stored block's header (5).
constexpr int32_t kRecordPayloadOffset = kRecordGzipOffset + 10 + 22 + 5;
constexpr int32_t kRecordMarkerOffset = kRecordPayloadOffset + kLoaderMarkerOffset;
