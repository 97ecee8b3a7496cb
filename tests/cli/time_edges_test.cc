// SPDX-License-Identifier: Apache-2.0
// Certificates issued with the clock set to the edges of the time encodings:
// just past the 32-bit time_t rollover (2038-01-19 03:14:07 UTC) and around
// 2050, where X.509 validity switches from UTCTime to GeneralizedTime. The
// executable runs under faketime; every certificate must be accepted by the
// python cryptography package, `openssl x509` and `certtool -i`, carry the
// intended dates and use the right DER time type for each bound.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::RunProgram;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kFaketime[] = "/usr/bin/faketime";
constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr char kCerttool[] = "/usr/bin/certtool";

// Loads the certificate with cryptography, checks its self-signature and walks
// the DER of the TBSCertificate to the validity's two times. Prints
// "<notBefore tag> <notAfter tag> <notBefore> <notAfter> <seconds between>",
// tags in hex and times as "YYYY-MM-DDTHH:MM:SS".
constexpr char kInspect[] = R"py(
import sys
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import padding

cert = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                         padding.PKCS1v15(), cert.signature_hash_algorithm)

def tlv(b, i):
    tag, n = b[i], b[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(b[i:i + k], "big")
        i += k
    return tag, i, n

tbs = cert.tbs_certificate_bytes
_, pos, _ = tlv(tbs, 0)
fields = []
while len(fields) < 5:
    tag, start, n = tlv(tbs, pos)
    if tag != 0xA0:  # the explicit version is not one of the counted fields
        fields.append((tag, start, n))
    pos = start + n
# serial, signature algorithm, issuer, validity, subject
tag, start, _ = fields[3]
assert tag == 0x30, hex(tag)
nb_tag, nb_start, nb_len = tlv(tbs, start)
na_tag, _, _ = tlv(tbs, nb_start + nb_len)
# Older releases have only the naive-UTC properties.
nb = getattr(cert, "not_valid_before_utc", None) or cert.not_valid_before
na = getattr(cert, "not_valid_after_utc", None) or cert.not_valid_after
fmt = "%Y-%m-%dT%H:%M:%S"
print(f"{nb_tag:02x} {na_tag:02x} {nb.strftime(fmt)} {na.strftime(fmt)} "
      f"{int((na - nb).total_seconds())}")
)py";

struct Inspected {
  std::string nb_tag, na_tag, not_before, not_after;
  long long seconds = -1;
};

Inspected Inspect(const std::string& cert) {
  ToolRun run = testing::RunPython(kInspect, {cert});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  Inspected got;
  std::istringstream(run.out) >> got.nb_tag >> got.na_tag >> got.not_before >> got.not_after >>
      got.seconds;
  return got;
}

// The value of the line of `text` that starts with `key` (after blanks), or "".
std::string LineValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find_first_not_of(" \t");
    if (at != std::string::npos && line.compare(at, key.size(), key) == 0) {
      return line.substr(at + key.size());
    }
  }
  return "";
}

constexpr char kUtcTime[] = "17";
constexpr char kGeneralizedTime[] = "18";

struct Case {
  const char* name;
  const char* now;  // the faked UTC clock at the start of the run
  int expiry;       // hours
  const char* nb_tag;
  const char* na_tag;
  const char* nb_minute;  // expected not before, to the minute
  const char* na_minute;  // expected not after, to the minute
};

constexpr Case kCases[] = {
    {"past 2038 rollover, 2 h", "2038-01-19 03:14:00", 2, kUtcTime, kUtcTime, "2038-01-19T03:14",
     "2038-01-19T05:14"},
    {"past 2038 rollover, 1 year", "2038-01-19 03:14:00", 8760, kUtcTime, kUtcTime,
     "2038-01-19T03:14", "2039-01-19T03:14"},
    {"ends just into 2050", "2049-12-31 23:00:00", 2, kUtcTime, kGeneralizedTime,
     "2049-12-31T23:00", "2050-01-01T01:00"},
    {"ends a year into 2050", "2049-12-31 23:00:00", 8760, kUtcTime, kGeneralizedTime,
     "2049-12-31T23:00", "2050-12-31T23:00"},
    {"starts in 2050, 2 h", "2050-01-01 00:00:00", 2, kGeneralizedTime, kGeneralizedTime,
     "2050-01-01T00:00", "2050-01-01T02:00"},
    {"starts in 2050, 1 year", "2050-01-01 00:00:00", 8760, kGeneralizedTime, kGeneralizedTime,
     "2050-01-01T00:00", "2051-01-01T00:00"},
};

TEST(TimeEdges, CertificatesAtEncodingEdgesAreReadEverywhere) {
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string cert = dir.File(std::string("cert-") + std::to_string(&c - kCases) + ".pem");
    WriteFileOrDie(dir.File("c.yaml"), "key: " + dir.File("key.pem") + "\ncert: " + cert +
                                           "\nkeysize: 1024\nexpiry: " + std::to_string(c.expiry) +
                                           "\nsubject:\n  CN: time-edges.example.test\n");
    ToolRun run = RunProgram({kFaketime, c.now, ORVANE_TOOL, "-config", dir.File("c.yaml")},
                             {.env = {{"TZ", "UTC"},
                                      // faketime preloads itself ahead of a sanitizer runtime
                                      {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
    ASSERT_EQ(run.exit_status, 0) << run.err;

    Inspected got = Inspect(cert);
    ASSERT_EQ(got.not_before.size(), 19u);
    ASSERT_EQ(got.not_after.size(), 19u);
    EXPECT_EQ(got.nb_tag, c.nb_tag);
    EXPECT_EQ(got.na_tag, c.na_tag);
    EXPECT_EQ(got.not_before.substr(0, 16), c.nb_minute) << got.not_before;
    EXPECT_EQ(got.not_after.substr(0, 16), c.na_minute) << got.not_after;
    EXPECT_EQ(got.seconds, c.expiry * 3600LL);

    // openssl reads the same two instants.
    ToolRun ossl = RunProgram({kOpenssl, "x509", "-in", cert, "-noout", "-startdate", "-enddate",
                               "-dateopt", "iso_8601"});
    ASSERT_EQ(ossl.exit_status, 0) << ossl.err;
    auto iso = [](std::string t) { return t.replace(10, 1, " ") + "Z"; };
    EXPECT_EQ(LineValue(ossl.out, "notBefore="), iso(got.not_before));
    EXPECT_EQ(LineValue(ossl.out, "notAfter="), iso(got.not_after));

    // certtool prints the times as "Wed Jan 19 03:14:00 UTC 2038"; the years
    // show that it decoded both encodings.
    ToolRun gnutls = RunProgram({kCerttool, "-i", "--infile", cert});
    ASSERT_EQ(gnutls.exit_status, 0) << gnutls.err;
    std::string nb = LineValue(gnutls.out, "Not Before: ");
    std::string na = LineValue(gnutls.out, "Not After: ");
    EXPECT_EQ(nb.substr(nb.size() < 4 ? 0 : nb.size() - 4), got.not_before.substr(0, 4)) << nb;
    EXPECT_EQ(na.substr(na.size() < 4 ? 0 : na.size() - 4), got.not_after.substr(0, 4)) << na;
    EXPECT_NE(nb.find(got.not_before.substr(11, 5)), std::string::npos) << nb;
    EXPECT_NE(na.find(got.not_after.substr(11, 5)), std::string::npos) << na;
  }
}

}  // namespace
}  // namespace orvane
