// SPDX-License-Identifier: Apache-2.0
// Subject alternative names: IP address or DNS name, decided by the text alone.

#include "x509/san.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

namespace orvane::x509 {
namespace {

// Four dot-separated decimal fields 0-255, none with a leading zero.
std::optional<IPAddress> parseIPv4(std::string_view text) {
  IPAddress ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (text.empty() || text[0] != '.') {
        return std::nullopt;
      }
      text.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    while (n < text.size() && n < 3 && text[n] >= '0' && text[n] <= '9') {
      value = value * 10 + (text[n] - '0');
      ++n;
    }
    if (n == 0 || (n > 1 && text[0] == '0') || value > 255) {
      return std::nullopt;
    }
    ip[12 + field] = static_cast<uint8_t>(value);
    text.remove_prefix(n);
  }
  if (!text.empty()) {
    return std::nullopt;
  }
  return ip;
}

}  // namespace

bool IsHostName(std::string_view name) {
  if (name.starts_with("*.")) {
    name.remove_prefix(2);
  }
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::string FormatIPAddress(const IPAddress& ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buf[INET6_ADDRSTRLEN] = {};
  if (std::equal(std::begin(kMapped), std::end(kMapped), ip.begin())) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  if (auto v4 = parseIPv4(text)) {
    return v4;
  }
  // inet_pton knows no zone suffix ("%eth0"), so such an entry stays a name.
  if (text.find(':') == std::string_view::npos) {
    return std::nullopt;
  }
  IPAddress ip{};
  const std::string nul_terminated(text);
  if (text.find('\0') != std::string_view::npos ||
      inet_pton(AF_INET6, nul_terminated.c_str(), ip.data()) != 1) {
    return std::nullopt;
  }
  return ip;
}

void ClassifyAltNames(const std::vector<std::string>& san, std::vector<std::string>& dns_names,
                      std::vector<IPAddress>& ip_addresses) {
  for (const std::string& entry : san) {
    if (entry.empty()) {
      continue;
    }
    if (auto ip = ParseIPAddress(entry)) {
      ip_addresses.push_back(*ip);
    } else {
      dns_names.push_back(entry);
    }
  }
}

void AddSubjectAltNames(const std::vector<std::string>& san, CertificateTemplate& tmpl) {
  ClassifyAltNames(san, tmpl.DNSNames, tmpl.IPAddresses);
}

}  // namespace orvane::x509
