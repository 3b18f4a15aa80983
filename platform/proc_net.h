#pragma once
// Readers of the kernel's network tables; the path is a parameter so tests feed fixtures.
#include <stdexcept>
#include <string>

class ProcNetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Interface names of /proc/net/dev joined with ":" in file order. Throws ProcNetError
// when the file cannot be opened or read.
std::string ReadNetDevNames(const std::string& path = "/proc/net/dev");
// The hardware address of ip from /proc/net/arp ("0a-1b-2c-3d-4e-5f"), or "".
std::string ArpLookup(const std::string& ip, const std::string& path = "/proc/net/arp");
// IPv4 address of an interface via SIOCGIFADDR, or "0.0.0.0".
std::string GetInterfaceIP(const std::string& name);
