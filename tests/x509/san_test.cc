// SPDX-License-Identifier: Apache-2.0
#include "x509/san.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::x509 {
namespace {

// Checks how a list of names is split into DNS names and IP addresses, and which texts count as an
// address at all. V4 builds the expected value for IPv4: ten zero bytes, two 0xff, then the four
// octets, the IPv4-mapped form in 16 bytes.
IPAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(SanTest, SplitsEntriesIntoIPAddressesAndDNSNamesInOrder) {
  CertificateTemplate tmpl;
  // The empty entry vanishes and the repeated "node1" is kept twice. An address with a zone or a
  // leading zero in an octet lands among the DNS names.
  AddSubjectAltNames({"", "10.1.2.3", "::1", "node1", "fe80::1%eth0", "node1", "010.1.2.3"}, tmpl);
  EXPECT_EQ(tmpl.DNSNames,
            (std::vector<std::string>{"node1", "fe80::1%eth0", "node1", "010.1.2.3"}));
  IPAddress loopback6{};
  loopback6[15] = 1;
  EXPECT_EQ(tmpl.IPAddresses, (std::vector<IPAddress>{V4(10, 1, 2, 3), loopback6}));
}

TEST(SanTest, ClassifiesEachEntry) {
  IPAddress mapped = V4(10, 0, 0, 6);
  IPAddress doc6{0x20, 0x01, 0x0d, 0xb8};
  doc6[15] = 1;
  const struct {
    const char* text;
    std::optional<IPAddress> want;
  } kCases[] = {
      {"0.0.0.0", V4(0, 0, 0, 0)},
      {"255.255.255.255", V4(255, 255, 255, 255)},
      {"192.168.0.10", V4(192, 168, 0, 10)},
      {"::ffff:10.0.0.6", mapped},
      {"2001:DB8::1", doc6},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.04", std::nullopt},
      {"00.1.2.3", std::nullopt},
      {"1..2.3", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1000.1.2.3", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"fe80::1%1", std::nullopt},
      {"1::2::3", std::nullopt},
      {"[::1]", std::nullopt},
      {"::ffff:010.0.0.6", std::nullopt},
      {"node1.example.com", std::nullopt},
      {"12345", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIPAddress(c.text), c.want);
  }
  // The explicit length 5 keeps the NUL and the "x" in the view. As a plain C string, as in the
  // table, the text would end at "::1", a valid address.
  EXPECT_EQ(ParseIPAddress(std::string_view("::1\0x", 5)), std::nullopt);
}

}  // namespace
}  // namespace orvane::x509
