#include "texts/lang.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>

TMyLocales LangTable;
uint8_t CurLang = 0;

void InitLangUnit() { LangTable.clear(); }

void DoneLangUnit() {
  // The cells point at constant texts; only the rows and the outer array are ours to free.
  TMyLocales().swap(LangTable);
}

namespace {

// One conversion with iconv. The descriptor is opened per call because the locale (and so
// the target encoding) may change between calls; opening one is cheap next to a message box.
// Bytes iconv cannot take (a letter the target lacks, or broken input) are skipped, so one
// odd letter never loses the rest of the text. An unknown encoding leaves the text as it is.
std::string convert(const std::string& in, const std::string& to, const char* from) {
  if (in.empty()) return in;
  iconv_t cd = iconv_open(to.c_str(), from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;

  std::string out;
  char buf[256];
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    int err = errno;
    out.append(buf, static_cast<size_t>(dst - buf));
    if (rc != static_cast<size_t>(-1)) break;
    if (err == E2BIG) continue;  // buffer full: flush and go on
    if (err == EILSEQ) {
      // Skip the whole UTF-8 sequence when the input is UTF-8, else one byte.
      size_t skip = 1;
      if (std::strcmp(from, "UTF-8") == 0) {
        unsigned char lead = static_cast<unsigned char>(*src);
        if (lead >= 0xC0) {
          while (skip < srcLeft && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80) ++skip;
        }
      }
      src += skip;
      srcLeft -= skip;
      continue;
    }
    break;  // EINVAL: the input ends inside a sequence; drop the rest
  }
  // Flush any shift state of stateful encodings.
  char* dst = buf;
  size_t dstLeft = sizeof buf;
  if (iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<size_t>(-1)) {
    out.append(buf, static_cast<size_t>(dst - buf));
  }
  iconv_close(cd);
  return out;
}

bool isUtf8(const char* codeset) {
  return std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0;
}

}  // namespace

std::string Utf8ToLocale(const std::string& utf8) {
  const char* codeset = nl_langinfo(CODESET);
  if (isUtf8(codeset)) return utf8;
  return convert(utf8, std::string(codeset) + "//TRANSLIT", "UTF-8");
}

std::string LocaleToUtf8(const std::string& local) {
  const char* codeset = nl_langinfo(CODESET);
  if (isUtf8(codeset)) return local;
  return convert(local, "UTF-8", codeset);
}

std::string Lang(int32_t id, const std::string& def) {
  std::string result;
  // Out-of-range ids, rows and an empty table all give the default, like an empty cell.
  if (CurLang < LangTable.size() && id >= 0) {
    const auto& row = LangTable[CurLang];
    if (static_cast<size_t>(id) < row.size() && row[static_cast<size_t>(id)] != nullptr) {
      result = Utf8ToLocale(row[static_cast<size_t>(id)]);
    }
  }
  if (result.empty()) return def;
  return result;
}
