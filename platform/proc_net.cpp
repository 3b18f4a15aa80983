#include "platform/proc_net.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/sys_error.h"

namespace {

// Of each line only the first 255 characters count, as the kernel's tables fit in them.
constexpr size_t kLineMax = 255;

[[noreturn]] void fileFault(const std::string& path, int err) {
  throw ProcNetError(path + ": " + SysErrorFromErrno(err ? err : EIO).text);
}

// Calls each(line) for every line of the file, each cut to kLineMax characters.
void forEachLine(const std::string& path, const std::function<void(const std::string&)>& each) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (!f) fileFault(path, errno);
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  errno = 0;
  while ((n = ::getline(&buf, &cap, f)) >= 0) {
    std::string line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() > kLineMax) line.resize(kLineMax);
    each(line);
    errno = 0;
  }
  const int err = errno;
  const bool failed = std::ferror(f) != 0;
  std::free(buf);
  std::fclose(f);
  if (failed) fileFault(path, err);
}

}  // namespace

std::string ReadNetDevNames(const std::string& path) {
  std::string names;
  forEachLine(path, [&names](const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return;  // the two header lines
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));  // blanks only; other white space stays
    if (!names.empty()) names += ':';
    names += name;
  });
  return names;
}

std::string ArpLookup(const std::string& ip, const std::string& path) {
  std::string mac;
  forEachLine(path, [&ip, &mac](const std::string& line) {
    // The address column must equal ip: 192.168.1.10 must not take 192.168.1.100's line.
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return;
    const size_t end = line.find_first_of(" \t", start);
    if (line.compare(start, end == std::string::npos ? std::string::npos : end - start, ip) != 0)
      return;
    // The hardware address begins two characters before the line's first ":".
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon < 2) return;
    mac = line.substr(colon - 2, 17);
  });
  for (char& c : mac)
    if (c == ':') c = '-';
  return mac;
}

std::string GetInterfaceIP(const std::string& name) {
  std::string result = "0.0.0.0";
  ifreq req;
  std::memset(&req, 0, sizeof req);
  // The kernel's name field holds IFNAMSIZ bytes with the terminating zero.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  req.ifr_addr.sa_family = AF_INET;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return result;
  if (::ioctl(s, SIOCGIFADDR, &req) == 0) {
    sockaddr_in sin;
    std::memcpy(&sin, &req.ifr_addr, sizeof sin);
    if (const char* text = ::inet_ntoa(sin.sin_addr)) result = text;
  }
  ::close(s);
  return result;
}
