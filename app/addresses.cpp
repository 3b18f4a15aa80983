// The PC's own IPv4 addresses, and the box address proposed for one of them.
#include "app/addresses.h"

#include <stdexcept>

#include "platform/proc_net.h"
#include "texts/convert.h"

namespace {

std::vector<std::string> splitAt(const std::string& text, char delim) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(delim, start);
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

}  // namespace

bool EnumInterfaces(std::vector<std::string>& list, const std::string& netDevPath) {
  list.clear();
  for (const std::string& name : splitAt(ReadNetDevNames(netDevPath), ':')) {
    // Loopback, and anything named like it, never carries the box link.
    if (name.compare(0, 2, "lo") == 0) continue;
    std::string ip = GetInterfaceIP(name);
    if (ip != "0.0.0.0") list.push_back(ip);
    for (int n = 0; n <= 9; ++n) {
      ip = GetInterfaceIP(name + ":" + std::to_string(n));
      if (ip != "0.0.0.0") list.push_back(ip);
    }
  }
  return !list.empty();
}

bool GetLocalIPs(std::vector<std::string>& list, const std::string& netDevPath) {
  list.clear();
  std::vector<std::string> found;
  if (!EnumInterfaces(found, netDevPath)) return false;
  list.insert(list.end(), found.begin(), found.end());
  return true;
}

std::string DeriveBoxIP(const std::string& pcIp) {
  size_t dot = std::string::npos;
  for (int i = 0; i < 3; ++i) {
    dot = pcIp.find('.', dot == std::string::npos ? 0 : dot + 1);
    if (dot == std::string::npos)
      throw std::invalid_argument("\"" + pcIp + "\" is not an IPv4 address");
  }
  int n = TextToInt(pcIp.substr(dot + 1)) + 10;
  // The proposal stays inside the same /24; past its end it wraps to .11.
  if (n > 255) n = 11;
  return pcIp.substr(0, dot + 1) + std::to_string(n);
}
