// Writes the deterministic stand-ins for the box's loader images and the second-stage
// record (see loaders.h for their layout), as raw .bin files, plus a .cpp that embeds
// them with .incbin so the compiler never has to parse a megabyte of initialisers.
//
// Usage: tavrix_gen_loaders <bin-dir> <generated.cpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/loaders/loaders.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Kind { BootRom, ElfPpcBE, ElfMipsLE };

struct ImageSpec {
  const char* name;
  int32_t size;
  Kind kind;
  const char* tag;
  int32_t placeholderOffset;  // -1: none
  uint32_t seed;
};

// CRC-32 (reflected, polynomial 0xEDB88320), bitwise: the generator runs once per build.
uint32_t crc32Raw(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

// Filler that can never spell the marker or the placeholder: it holds neither of their
// first characters.
void fill(Bytes& b, size_t from, uint32_t seed) {
  uint32_t x = seed ? seed : 0x9E3779B9u;
  for (size_t i = from; i < b.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    uint8_t v = static_cast<uint8_t>(x >> 24);
    if (v == 'T' || v == '<') v ^= 0x80;
    b[i] = v;
  }
}

void put16(Bytes& b, size_t at, uint16_t v, bool big) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(v >> (big ? 8 * (1 - i) : 8 * i));
}
void put32(Bytes& b, size_t at, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (big ? 8 * (3 - i) : 8 * i));
}

void putMarker(Bytes& b, size_t at, const char* tag) {
  std::memcpy(&b[at], kLoaderMarkerPrefix, 14);
  std::memcpy(&b[at + 14], tag, 2);
}

size_t countOf(const Bytes& b, const char* text, size_t len) {
  size_t n = 0;
  for (size_t i = 0; i + len <= b.size(); ++i)
    if (std::memcmp(&b[i], text, len) == 0) ++n;
  return n;
}

constexpr uint32_t kEntryOffset = kLoaderMarkerOffset + kLoaderMarkerSize;  // code after the marker

void writeElfHeaders(Bytes& b, Kind kind) {
  const bool big = kind == Kind::ElfPpcBE;
  const uint32_t vaddr = big ? 0x00400000u : 0x80400000u;
  const uint8_t ident[16] = {
      0x7F, 'E', 'L', 'F', 1 /*ELFCLASS32*/, uint8_t(big ? 2 : 1), 1 /*EV_CURRENT*/,
      0 /*System V ABI*/};
  std::memcpy(&b[0], ident, 16);
  put16(b, 16, 2, big);                      // e_type ET_EXEC
  put16(b, 18, big ? 20 : 8, big);           // e_machine EM_PPC / EM_MIPS
  put32(b, 20, 1, big);                      // e_version
  put32(b, 24, vaddr + kEntryOffset, big);   // e_entry
  put32(b, 28, 52, big);                     // e_phoff
  put32(b, 32, 0, big);                      // e_shoff: no section headers
  put32(b, 36, big ? 0 : 0x50001001u, big);  // e_flags (MIPS32, o32, noreorder)
  put16(b, 40, 52, big);                     // e_ehsize
  put16(b, 42, 32, big);                     // e_phentsize
  put16(b, 44, 1, big);                      // e_phnum
  put16(b, 46, 0, big);                      // e_shentsize
  put16(b, 48, 0, big);                      // e_shnum
  put16(b, 50, 0, big);                      // e_shstrndx SHN_UNDEF
  // The one PT_LOAD: the whole file, read/write/execute.
  put32(b, 52, 1, big);
  put32(b, 56, 0, big);
  put32(b, 60, vaddr, big);
  put32(b, 64, vaddr, big);
  put32(b, 68, static_cast<uint32_t>(b.size()), big);
  put32(b, 72, static_cast<uint32_t>(b.size()), big);
  put32(b, 76, 7, big);
  put32(b, 80, 0x10000, big);
}

Bytes makeImage(const ImageSpec& s, uint32_t seed) {
  Bytes b(static_cast<size_t>(s.size));
  if (s.kind == Kind::BootRom) {
    fill(b, 4, seed);
    put32(b, 0, 0x48000000u | kEntryOffset, true);  // PowerPC "b" over the marker
  } else {
    fill(b, 84, seed);
    writeElfHeaders(b, s.kind);
  }
  putMarker(b, kLoaderMarkerOffset, s.tag);
  if (s.placeholderOffset >= 0)
    std::memcpy(&b[static_cast<size_t>(s.placeholderOffset)], kKcaPlaceholder, kKcaPlaceholderSize);
  return b;
}

Bytes makeSecondStageRecord() {
  // Payload: what the gzip member holds once decompressed.
  const size_t payloadSize = kRecordGzipSize - 10 - 22 - 2 * 5 - 8;
  Bytes payload(payloadSize);
  fill(payload, 0, 0x5EC0DD28u);
  putMarker(payload, kLoaderMarkerOffset, kLoaderTagSecondStage);

  Bytes r(kSecondStageRecordSize, 0);
  const uint32_t words[6] = {0x0001525C, 0x0000000C, 0x00020000,
                             0x00200000, 0x02000000, 0x00015240};
  for (int i = 0; i < 6; ++i) put32(r, 4 * i, words[i], true);

  size_t at = kRecordGzipOffset;
  const uint8_t gz[10] = {0x1F, 0x8B, 8 /*deflate*/, 0x08 /*FNAME*/, 0, 0, 0, 0 /*MTIME*/,
                          0,    3 /*Unix*/};
  std::memcpy(&r[at], gz, 10);
  at += 10;
  std::memcpy(&r[at], kRecordGzipName, sizeof kRecordGzipName);  // with its NUL
  at += sizeof kRecordGzipName;
  // Stored blocks, so the member's size is ours to set exactly.
  size_t done = 0;
  while (done < payloadSize) {
    const uint16_t len = static_cast<uint16_t>(std::min<size_t>(65535, payloadSize - done));
    const bool last = done + len == payloadSize;
    r[at++] = last ? 1 : 0;  // BFINAL, BTYPE 00; the rest of the byte is padding
    put16(r, at, len, false);
    put16(r, at + 2, static_cast<uint16_t>(~len), false);
    at += 4;
    std::memcpy(&r[at], &payload[done], len);
    at += len;
    done += len;
  }
  put32(r, at, crc32Raw(0xFFFFFFFFu, payload.data(), payload.size()) ^ 0xFFFFFFFFu, false);
  put32(r, at + 4, static_cast<uint32_t>(payloadSize), false);
  at += 8;
  if (at != static_cast<size_t>(kRecordGzipOffset + kRecordGzipSize)) {
    std::cerr << "gen_loaders: gzip member is " << at - kRecordGzipOffset << " bytes\n";
    std::exit(1);
  }
  return r;
}

bool writeFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

// The path lands inside a C++ string inside an assembler string: keep it plain.
bool plainPath(const std::string& s) { return s.find_first_of("\"\\\n") == std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tavrix_gen_loaders <bin-dir> <generated.cpp>\n";
    return 2;
  }
  const std::string dir = argv[1];
  const ImageSpec specs[] = {
      {"LoaderNV310", kLoaderNV310Size, Kind::BootRom, kLoaderTagNV310, -1, 0x31000001u},
      {"LoaderNV9100", kLoaderNV9100Size, Kind::BootRom, kLoaderTagNV9100, -1, 0x91000001u},
      {"LoaderNV9120", kLoaderNV9120Size, Kind::ElfPpcBE, kLoaderTagNV9120, -1, 0x91200001u},
      {"LoaderNV9125", kLoaderNV9125Size, Kind::ElfMipsLE, kLoaderTagNV9125,
       kPlaceholderOffsetNV9125, 0x91250001u},
      {"LoaderNV310Plus", kLoaderNV310PlusSize, Kind::ElfPpcBE, kLoaderTagNV310Plus,
       kPlaceholderOffsetNV310Plus, 0x31050001u},
      {"LoaderNV380PVR", kLoaderNV380PVRSize, Kind::ElfPpcBE, kLoaderTagNV380PVR,
       kPlaceholderOffsetNV380PVR, 0x38000001u},
  };

  struct Out {
    std::string name;
    Bytes bytes;
  };
  std::vector<Out> outs;
  for (const ImageSpec& s : specs) {
    uint32_t seed = s.seed;
    Bytes b = makeImage(s, seed);
    // LoaderNV310's trailer starts with a byte below 0x10: its CRC register is below
    // 0x10000000, so the trailer writer's leading zero nibble is exercised by real data.
    if (std::strcmp(s.tag, kLoaderTagNV310) == 0) {
      while (crc32Raw(0xFFFFFFFFu, b.data(), b.size()) >= 0x10000000u) b = makeImage(s, ++seed);
    }
    const size_t markers = countOf(b, kLoaderMarkerPrefix, 14);
    const size_t holders = countOf(b, kKcaPlaceholder, kKcaPlaceholderSize);
    if (markers != 1 || holders != (s.placeholderOffset >= 0 ? 1u : 0u)) {
      std::cerr << "gen_loaders: " << s.name << " has " << markers << " markers and " << holders
                << " placeholders\n";
      return 1;
    }
    outs.push_back({s.name, std::move(b)});
  }
  outs.push_back({"SecondStageRecord", makeSecondStageRecord()});

  std::string cpp =
      "// Generated by tavrix_gen_loaders from app/loaders/gen_loaders.cpp; do not edit.\n"
      "// The symbols are declared in app/loaders/loaders.h.\n\n"
      "__asm__(\n"
      "    \".pushsection .rodata\\n\"\n";
  for (const Out& o : outs) {
    const std::string path = dir + "/" + o.name + ".bin";
    if (!plainPath(path)) {
      std::cerr << "gen_loaders: the build path must not hold quotes or backslashes\n";
      return 1;
    }
    if (!writeFile(path, o.bytes)) {
      std::cerr << "gen_loaders: cannot write " << path << "\n";
      return 1;
    }
    const std::string n = o.name;
    cpp += "    \".balign 16\\n\"\n";
    cpp += "    \".globl " + n + "\\n\"\n";
    cpp += "    \".type " + n + ", @object\\n\"\n";
    cpp += "    \"" + n + ":\\n\"\n";
    cpp += "    \".incbin \\\"" + path + "\\\"\\n\"\n";
    cpp += "    \".size " + n + ", " + std::to_string(o.bytes.size()) + "\\n\"\n";
  }
  cpp += "    \".popsection\\n\");\n";

  std::ofstream f(argv[2], std::ios::trunc);
  f << cpp;
  if (!f) {
    std::cerr << "gen_loaders: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
