#pragma once
#include <stdexcept>
#include <string>

class IcmpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One ICMP echo to a dotted IPv4 host; true when a reply came within timeoutMs.
// Throws IcmpError when no ICMP socket can be opened (no right) or the host is not an address.
bool IcmpPing(const std::string& host, int timeoutMs);
