#pragma once
// The PC's own IPv4 addresses.
#include <string>
#include <vector>

// Empties list, then fills it with the PC's IPv4 addresses; true when at least one was found.
// netDevPath is the interface table (the real one by default; tests pass fixtures).
bool GetLocalIPs(std::vector<std::string>& list, const std::string& netDevPath = "/proc/net/dev");
// Every interface name not starting with "lo", then its aliases ":0" to ":9".
bool EnumInterfaces(std::vector<std::string>& list, const std::string& netDevPath = "/proc/net/dev");
// Box address proposed for a PC address: last octet + 10, above 255 becomes 11.
std::string DeriveBoxIP(const std::string& pcIp);
