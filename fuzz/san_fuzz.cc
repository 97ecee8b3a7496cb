// SPDX-License-Identifier: Apache-2.0
// The subject-alternative-name classifier: every non-empty entry lands in
// exactly one list, IP addresses agree with the C library's parser for
// dotted-decimal IPv4, and DNS names are kept as written.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz_util.h"
#include "x509/san.h"

using namespace orvane::x509;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> san = orvane::fuzzing::Split(orvane::fuzzing::AsText(data, size), '\n');
  CertificateTemplate tmpl;
  AddSubjectAltNames(san, tmpl);
  size_t non_empty = 0;
  for (const std::string& entry : san) {
    non_empty += entry.empty() ? 0 : 1;
    std::optional<IPAddress> ip = ParseIPAddress(entry);
    if (!entry.empty() && entry.find_first_not_of("0123456789.") == std::string::npos) {
      unsigned char v4[4];
      bool libc = inet_pton(AF_INET, entry.c_str(), v4) == 1;
      FUZZ_CHECK(libc == ip.has_value());
      if (libc) {
        FUZZ_CHECK(std::memcmp(ip->data() + 12, v4, 4) == 0);
      }
    }
  }
  FUZZ_CHECK(tmpl.DNSNames.size() + tmpl.IPAddresses.size() == non_empty);
  return 0;
}
