// SPDX-License-Identifier: Apache-2.0
// Every key type the tool generates, issued self-signed, by an RSA CA and by a
// P-384 CA, in and outside FIPS mode, judged by peers: the key opens under the
// passphrase with openssl and python cryptography and is of the asked type,
// the certificate carries its public key and verifies, the chain file is the
// certificate and its issuer, and a real TLS handshake on 127.0.0.1 completes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"
#include "support/tls_server.h"

namespace orvane {
namespace {

using testing::FileMode;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::RunTool;
using testing::TempDir;
using testing::TlsServer;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr char kTimeout[] = "/usr/bin/timeout";
// 1024-bit RSA keys keep the table quick; the handshake then needs the
// lowest security level on both ends.
constexpr char kSecLevel[] = "DEFAULT:@SECLEVEL=0";

ToolRun Openssl(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), kOpenssl);
  return RunProgram(args, {.cwd = cwd});
}

// What python cryptography sees: the key's kind, whether the certificate
// carries its public key, and the certificate's signature algorithm.
constexpr char kKeyPy[] = R"PY(
import sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
key = s.load_pem_private_key(open(sys.argv[1], "rb").read(), password=open(sys.argv[3], "rb").read())
cert = x509.load_pem_x509_certificate(open(sys.argv[2], "rb").read())
if isinstance(key, rsa.RSAPrivateKey):
    kind = f"rsa {key.key_size}"
elif isinstance(key, ec.EllipticCurvePrivateKey):
    kind = f"ec {key.curve.name}"
elif isinstance(key, ed25519.Ed25519PrivateKey):
    kind = "ed25519"
else:
    kind = type(key).__name__
spki = lambda k: k.public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo)
same = spki(key.public_key()) == spki(cert.public_key())
print(kind, "matches" if same else "DIFFERS", cert.signature_algorithm_oid._name)
)PY";

enum class Signer { kSelf, kRsaCa, kP384Ca };

struct KeyType {
  const char* name;         // the keytype value
  const char* pkey_text;    // a line `openssl pkey -text` prints for it
  const char* python_kind;  // what kKeyPy reports
  const char* self_sigalg;  // a self-signed certificate's signature algorithm
};

constexpr KeyType kKeyTypes[] = {
    {"rsa", "Private-Key: (1024 bit, 2 primes)", "rsa 1024", "sha256WithRSAEncryption"},
    {"ecdsa-p256", "NIST CURVE: P-256", "ec secp256r1", "ecdsa-with-SHA256"},
    {"ecdsa-p384", "NIST CURVE: P-384", "ec secp384r1", "ecdsa-with-SHA384"},
    {"ed25519", "ED25519 Private-Key:", "ed25519", "ed25519"},
};

// Two CAs made once (outside FIPS mode) for the whole table.
class KeyTypesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cas_ = std::make_unique<TempDir>();
    WriteFileOrDie(cas_->File("enc.key"), testing::kTestEncKeyFile, 0600);
    for (const char* ca : {"rsa", "p384"}) {
      const std::string type =
          ca == std::string("rsa") ? "keysize: 1024\n" : "keytype: ecdsa-p384\n";
      const std::string yaml =
          "enckeyfile: enc.key\npassphrasefile: passphrase\nkey: " + std::string(ca) +
          "-ca.key\ncert: " + ca + "-ca.pem\n" + type +
          "isca: yes\nexpiry: 48h\nsubject: {O: Test, CN: " + ca + " CA}\n";
      ca_runs_.push_back(RunTool({}, {.stdin_data = yaml, .cwd = cas_->path()}));
    }
  }
  static void TearDownTestSuite() { cas_.reset(); }

  void SetUp() override {
    for (const ToolRun& run : ca_runs_) {
      ASSERT_EQ(run.exit_status, 0) << run.err;
    }
  }

  static std::string CaPrefix(Signer s) {
    return cas_->File(s == Signer::kRsaCa ? "rsa-ca" : "p384-ca");
  }

  static std::unique_ptr<TempDir> cas_;
  static std::vector<ToolRun> ca_runs_;
};
std::unique_ptr<TempDir> KeyTypesTest::cas_;
std::vector<ToolRun> KeyTypesTest::ca_runs_;

TEST_F(KeyTypesTest, EveryTypeBySignerAndModeIsUsableByPeers) {
  const struct {
    const char* name;
    Signer signer;
    const char* ca_sigalg;  // the signature algorithm of a CA-signed certificate
  } kSigners[] = {
      {"self-signed", Signer::kSelf, nullptr},
      {"by RSA CA", Signer::kRsaCa, "sha256WithRSAEncryption"},
      {"by P-384 CA", Signer::kP384Ca, "ecdsa-with-SHA384"},
  };
  for (const KeyType& type : kKeyTypes) {
    for (const auto& signer : kSigners) {
      for (bool fips : {false, true}) {
        if (fips && type.name == std::string("ed25519")) {
          continue;  // refused in FIPS mode; see the refusal tests
        }
        SCOPED_TRACE(std::string(type.name) + " " + signer.name + (fips ? " FIPS" : ""));
        TempDir dir;
        const std::string d = dir.path();
        std::string yaml = "enckeyfile: " + cas_->File("enc.key") +
                           "\npassphrasefile: passphrase\nkey: leaf.key\ncert: leaf.pem\n"
                           "chain: chain.pem\nkeytype: " +
                           type.name + "\nexpiry: 24\nsubject: {O: Test, CN: localhost}\n" +
                           "san: [localhost, 127.0.0.1]\n";
        if (type.name == std::string("rsa")) {
          yaml += "keysize: 1024\n";
        }
        if (signer.signer != Signer::kSelf) {
          const std::string ca = CaPrefix(signer.signer);
          yaml += "signer: {cert: " + ca + ".pem, key: " + ca + ".key, encrypted: yes}\n";
        }
        std::map<std::string, std::string> env;
        if (fips) {
          env["ORVANE_ENABLE_FIPS"] = "1";
        }
        auto run = RunTool({}, {.stdin_data = yaml, .cwd = d, .env = env});
        ASSERT_EQ(run.exit_status, 0) << run.err;

        // The key: encrypted PKCS#8 of the asked type, opened by openssl.
        const std::string key = ReadFileOrDie(dir.File("leaf.key"));
        EXPECT_TRUE(key.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n")) << key;
        EXPECT_EQ(FileMode(dir.File("leaf.key")), 0400);
        auto text = Openssl(
            d, {"pkey", "-in", "leaf.key", "-passin", "file:passphrase", "-noout", "-text"});
        ASSERT_EQ(text.exit_status, 0) << text.err;
        EXPECT_NE(text.out.find(type.pkey_text), std::string::npos) << text.out;

        // python cryptography: the same type, the certificate's public key,
        // and the signature algorithm the signer's kind gives.
        auto py = testing::RunPython(
            kKeyPy, {dir.File("leaf.key"), dir.File("leaf.pem"), dir.File("passphrase")});
        ASSERT_EQ(py.exit_status, 0) << py.err;
        std::string want = std::string(type.python_kind) + " matches ";
        EXPECT_TRUE(py.out.starts_with(want)) << py.out;
        if (!fips) {
          // The openssl program picks its own digests in FIPS mode.
          const char* sigalg = signer.ca_sigalg != nullptr ? signer.ca_sigalg : type.self_sigalg;
          EXPECT_EQ(py.out, want + sigalg + "\n");
        }

        // Verification, and the chain file: the certificate, then the CA's.
        const std::string trust = signer.signer == Signer::kSelf ? dir.File("leaf.pem")
                                                                 : CaPrefix(signer.signer) + ".pem";
        auto verify = Openssl(d, {"verify", "-CAfile", trust, "leaf.pem"});
        EXPECT_EQ(verify.out, "leaf.pem: OK\n") << verify.err;
        const std::string issuer = signer.signer == Signer::kSelf ? "" : ReadFileOrDie(trust);
        EXPECT_EQ(ReadFileOrDie(dir.File("chain.pem")),
                  ReadFileOrDie(dir.File("leaf.pem")) + issuer);
        EXPECT_EQ(FileMode(dir.File("chain.pem")), 0400);

        // A TLS server with this key and certificate, a client that insists
        // on a verified peer named localhost.
        TlsServer server(d, {"-cipher", kSecLevel, "-cert", "leaf.pem", "-key", "leaf.key", "-pass",
                             "file:passphrase"});
        const std::string port = server.Port();
        ASSERT_FALSE(port.empty()) << server.Output();
        auto client = RunProgram({kTimeout, "10", kOpenssl, "s_client", "-connect",
                                  "127.0.0.1:" + port, "-CAfile", trust, "-verify_return_error",
                                  "-verify_hostname", "localhost", "-cipher", kSecLevel, "-brief"});
        EXPECT_EQ(client.exit_status, 0) << client.out << client.err << server.Output();
        EXPECT_NE(client.err.find("Verification: OK"), std::string::npos) << client.err;
      }
    }
  }
}

}  // namespace
}  // namespace orvane
