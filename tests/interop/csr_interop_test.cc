// SPDX-License-Identifier: Apache-2.0
// Peers judge the certificate requests and the exported keys: `openssl req
// -verify`, python cryptography (structure, string types, signature) with a
// small DER walk for the version and the attribute, and `openssl pkey`.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "auth/cert.h"
#include "run/export.h"
#include "support/keys.h"
#include "support/log_capture.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane::run {
using config::Config;
using x509::kAPIServerServiceDNSName;

namespace {

using auth::pemutil::FilePath;
using platform::Secret;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFileOrDie;

// Prints "name<TAB>field<TAB>value" lines for every *.der request in the directory.
constexpr const char* kInspectPy = R"PY(
import ipaddress, os, sys
from cryptography import x509
from cryptography.x509.oid import ExtensionOID

def tlv(b, i):
    tag = b[i]; n = b[i + 1]; j = i + 2
    if n & 0x80:
        k = n & 0x7F; n = int.from_bytes(b[j:j + k], "big"); j += k
    return tag, i, j, j + n

def kids(b, t):
    out = []; i = t[2]
    while i < t[3]:
        c = tlv(b, i); out.append(c); i = c[3]
    return out

d = sys.argv[1]
for fn in sorted(os.listdir(d)):
    if not fn.endswith(".der"):
        continue
    name = fn[:-4]
    raw = open(os.path.join(d, fn), "rb").read()
    def emit(key, value):
        print(f"{name}\t{key}\t{value}")
    try:
        r = x509.load_der_x509_csr(raw)
        exts = list(r.extensions)
    except Exception as e:
        emit("parse_error", repr(e)); continue
    info = kids(raw, tlv(raw, 0))[0]
    f = kids(raw, info)
    emit("version_der", raw[f[0][1]:f[0][3]].hex())
    attrs = kids(raw, f[3]) if len(f) > 3 and f[3][0] == 0xA0 else []
    emit("attributes", ",".join(raw[kids(raw, a)[0][2]:kids(raw, a)[0][3]].hex() for a in attrs))
    emit("sigalg", r.signature_algorithm_oid.dotted_string)
    emit("valid", r.is_signature_valid)
    emit("subject", "|".join(
        "+".join(f"{a.oid.dotted_string}/{a._type.name}/{a.value}" for a in rdn)
        for rdn in r.subject.rdns))
    emit("extensions", ",".join(
        f"{e.oid.dotted_string}:{'critical' if e.critical else '-'}" for e in exts))
    san = r.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_ALTERNATIVE_NAME).value
    emit("dns", ",".join(san.get_values_for_type(x509.DNSName)))
    emit("ip", ",".join(str(i) for i in san.get_values_for_type(x509.IPAddress)))
    eku = r.extensions.get_extension_for_oid(ExtensionOID.EXTENDED_KEY_USAGE)
    emit("eku", ",".join(o.dotted_string for o in eku.value))
    emit("eku_der", eku.value.public_bytes().hex())
)PY";

using Report = std::map<std::string, std::map<std::string, std::string>>;

Report ParseReport(const std::string& out) {
  Report report;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t a = line.find('\t');
    const size_t b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      ADD_FAILURE() << "unexpected line: " << line;
      continue;
    }
    report[line.substr(0, a)][line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
  }
  return report;
}

// The workflow's log lines are not the point here: they are collected and dropped.
class CSRInteropTest : public ::testing::Test {
 protected:
  testing::LogCapture log_;
};

TEST_F(CSRInteropTest, PeersAcceptRequestsForEveryKeyKind) {
  const struct {
    const char* name;
    const char* key_file;
    const char* sigalg;
  } kCases[] = {
      {"rsa", "rsa_pkcs8.pem", "1.2.840.113549.1.1.11"},
      {"p256", "ec_p256_pkcs8.pem", "1.2.840.10045.4.3.2"},
      {"p384", "ec_p384_pkcs8.pem", "1.2.840.10045.4.3.2"},
      {"ed25519", "ed25519_pkcs8.pem", "1.3.101.112"},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key =
        auth::LoadKeyPem(FilePath{std::string(ORVANE_TESTDATA) + "/keys/" + c.key_file}, Secret());
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    Config config;
    config.Subject = {"US", "Ops_Team", "Edge", "", "CA", "ignored"};
    auto der = GenerateCSR(config, key->get(), "node1.zone1", {"node1.zone1", "", "api"},
                           {"10.0.0.5", "2001:db8::5"});
    ASSERT_TRUE(der.has_value()) << der.error().Text();
    const std::string path = dir.File(std::string(c.name) + ".der");
    WriteFileOrDie(path, std::string(der->begin(), der->end()));

    auto run =
        RunProgram({"/usr/bin/openssl", "req", "-verify", "-noout", "-inform", "DER", "-in", path});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("verify OK"), std::string::npos) << run.out << run.err;
  }

  auto run = testing::RunPython(kInspectPy, {dir.path()});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const Report report = ParseReport(run.out);
  const std::string api(kAPIServerServiceDNSName);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(report.count(c.name), 1u) << run.out;
    const auto& r = report.at(c.name);
    EXPECT_EQ(r.count("parse_error"), 0u) << r.at("parse_error");
    EXPECT_EQ(r.at("version_der"), "020100");
    EXPECT_EQ(r.at("attributes"), "2a864886f70d01090e");  // extensionRequest only
    EXPECT_EQ(r.at("sigalg"), c.sigalg);
    EXPECT_EQ(r.at("valid"), "True");
    EXPECT_EQ(r.at("subject"),
              "2.5.4.6/PrintableString/US|2.5.4.8/PrintableString/CA|"
              "2.5.4.7/PrintableString/|2.5.4.10/UTF8String/Ops_Team|"
              "2.5.4.11/PrintableString/Edge|2.5.4.3/PrintableString/node1.zone1");
    EXPECT_EQ(r.at("extensions"), "2.5.29.17:-,2.5.29.37:-");
    EXPECT_EQ(r.at("dns"), "localhost," + api + ",node1.zone1,node1,api,api");
    EXPECT_EQ(r.at("ip"), "127.0.0.1,10.0.0.5,2001:db8::5");
    EXPECT_EQ(r.at("eku"), "1.3.6.1.5.5.7.3.1");
    EXPECT_EQ(r.at("eku_der"), "300a06082b06010505070301");
  }
}

TEST_F(CSRInteropTest, OpensslOpensExportedKeys) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile);
  EVP_PKEY* key = testing::SharedEcKey();

  Config config;
  config.PassphraseFile = dir.File("pass");
  auto pem = GenerateEncryptedPEMKey(config, key, dir.File("enc.key"));
  ASSERT_TRUE(pem.has_value()) << pem.error().Text();
  WriteFileOrDie(dir.File("key.pem"), std::string(pem->view()), 0600);

  // The passphrase reaches openssl through the file, never the command line.
  auto run = RunProgram({"/usr/bin/openssl", "pkey", "-in", dir.File("key.pem"), "-passin",
                         "file:" + dir.File("pass"), "-pubout"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  auto want = RunProgram(
      {"/usr/bin/openssl", "pkey", "-in", dir.File("key.pem"), "-passin", "pass:wrong", "-pubout"});
  EXPECT_NE(want.exit_status, 0) << "a wrong passphrase opened the key";

  // Python's loader agrees on the format (PKCS#8, encrypted).
  auto py = testing::RunPython(R"PY(
import sys
from cryptography.hazmat.primitives.serialization import load_pem_private_key
pw = open(sys.argv[2], "rb").read()
k = load_pem_private_key(open(sys.argv[1], "rb").read(), password=pw)
print(k.curve.name)
)PY",
                               {dir.File("key.pem"), dir.File("pass")});
  EXPECT_EQ(py.exit_status, 0) << py.err;
  EXPECT_EQ(py.out, "secp256r1\n");
}

}  // namespace
}  // namespace orvane::run
