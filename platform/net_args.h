#pragma once
// Address and port texts as the callers hold them ("192.168.1.5", "17485").
#include <arpa/inet.h>

#include <QHostAddress>
#include <cstdint>
#include <optional>
#include <string>

// A decimal port number 0..65535, or nothing.
inline std::optional<uint16_t> ParsePort(const std::string& s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// A dotted IPv4 text of four decimal parts; "" and "0.0.0.0" stand for any local address.
// Shorter or padded forms ("10.0.300", " 10.0.0.1") are refused: read the lenient way they
// name a host the user did not type (10.0.1.44).
inline std::optional<QHostAddress> ParseIPv4(const std::string& s) {
  if (s.empty()) return QHostAddress(QHostAddress::AnyIPv4);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return QHostAddress(static_cast<quint32>(ntohl(a.s_addr)));
}

// The sender of a datagram as dotted IPv4 text, also when the stack hands it over mapped.
inline std::string IPv4Text(const QHostAddress& a) {
  bool ok = false;
  const quint32 v4 = a.toIPv4Address(&ok);
  return ok ? QHostAddress(v4).toString().toStdString() : a.toString().toStdString();
}
