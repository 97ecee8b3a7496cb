// SPDX-License-Identifier: Apache-2.0
// Keys written by SavePrivateKeyPEM, judged by three independent readers:
// the openssl program, Python's cryptography package and GnuTLS' certtool.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "auth/cert.h"
#include "support/der.h"
#include "support/keys.h"
#include "support/tempdir.h"

namespace orvane::auth {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

struct RunResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line built from test-controlled paths only.
RunResult run(const std::string& cmd) {
  RunResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed: " << cmd;
    return r;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    r.output.append(buf, n);
  }
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string publicKeyPem(EVP_PKEY* key) {
  platform::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// certtool prints "pin-sha256:" and the base64 SHA-256 of the SubjectPublicKeyInfo.
std::string publicKeyPin(EVP_PKEY* key) {
  const std::string spki = testing::SpkiDer(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return "pin-sha256:" + std::string(reinterpret_cast<char*>(b64));
}

constexpr const char* kPythonReader = R"(import sys
from cryptography.hazmat.primitives import serialization as s
pw = open(sys.argv[2], 'rb').read() if len(sys.argv) > 2 else None
key = s.load_pem_private_key(open(sys.argv[1], 'rb').read(), pw)
sys.stdout.write(key.public_key().public_bytes(
    s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo).decode())
)";

class WrittenKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileOrDie(dir_.File("read_key.py"), kPythonReader);
    WriteFileOrDie(dir_.File("pass"), kPass, 0600);
    WriteFileOrDie(dir_.File("wrong"), "wrong", 0600);
  }

  // A passphrase of the current scheme: 43 characters of its alphabet.
  static constexpr const char* kPass = "Ab+/Cd9zQ1w2e3r4t5y6u7i8o9p0aSdFgHjKlZxCvBn";
  TempDir dir_;
};

TEST_F(WrittenKeyTest, PeersReadOurKeysAndAgreeOnThePublicKey) {
  const struct {
    const char* name;
    EVP_PKEY* key;
  } kKeys[] = {{"rsa1024", testing::SharedRsaKey()},
               {"p256", testing::SharedEcKey()},
               {"ed25519", testing::SharedEd25519Key()}};

  for (const auto& k : kKeys) {
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (encrypted ? " encrypted" : " plain"));
      const std::string path = dir_.File(std::string(k.name) + (encrypted ? ".enc" : ".pem"));
      auto saved = SavePrivateKeyPEM(path, k.key, encrypted ? Secret(kPass) : Secret());
      ASSERT_TRUE(saved.has_value()) << saved.error().Text();
      const std::string want_pub = publicKeyPem(k.key);
      const std::string pass_file = dir_.File("pass");

      // openssl, password from a file.
      RunResult o = run("openssl pkey -in " + path + " -pubout" +
                        (encrypted ? " -passin file:" + pass_file : std::string()));
      EXPECT_EQ(o.status, 0) << o.output;
      EXPECT_EQ(o.output, want_pub);

      // Python cryptography, password read from the same file.
      RunResult py = run("/usr/bin/python3 " + dir_.File("read_key.py") + " " + path +
                         (encrypted ? " " + pass_file : std::string()));
      EXPECT_EQ(py.status, 0) << py.output;
      EXPECT_EQ(py.output, want_pub);

      // certtool takes the password only as an argument. Its key report
      // leaves out the public key of an encrypted Ed25519 key, so the public
      // key is compared through --pubkey-info as well.
      const std::string gt_pass =
          encrypted ? std::string(" --password '") + kPass + "'" : std::string();
      RunResult gt = run("certtool -k --infile " + path + gt_pass);
      EXPECT_EQ(gt.status, 0) << gt.output;
      if (EVP_PKEY_get_base_id(k.key) != EVP_PKEY_ED25519 || !encrypted) {
        EXPECT_NE(gt.output.find(publicKeyPin(k.key)), std::string::npos) << gt.output;
      }
      RunResult gt_pub = run("certtool --pubkey-info --load-privkey " + path + gt_pass);
      EXPECT_EQ(gt_pub.status, 0) << gt_pub.output;
      EXPECT_TRUE(gt_pub.output.ends_with(want_pub)) << gt_pub.output;
      if (encrypted) {
        EXPECT_NE(gt.output.find("PBES2-AES256-CBC (2.16.840.1.101.3.4.1.42)"), std::string::npos);
        EXPECT_NE(gt.output.find("Salt size: 8\n"), std::string::npos);
        EXPECT_NE(gt.output.find("Iteration count: 10000\n"), std::string::npos);

        // And none of them takes a wrong password.
        EXPECT_NE(run("openssl pkey -in " + path + " -passin file:" + dir_.File("wrong")).status,
                  0);
        EXPECT_NE(run("/usr/bin/python3 " + dir_.File("read_key.py") + " " + path + " " +
                      dir_.File("wrong"))
                      .status,
                  0);
        EXPECT_NE(run("certtool -k --infile " + path + " --password wrong").status, 0);
      }
    }
  }
}

TEST_F(WrittenKeyTest, OpensslSeesTheExactEncryptionParameters) {
  const std::string path = dir_.File("k.enc");
  ASSERT_TRUE(SavePrivateKeyPEM(path, testing::SharedEcKey(), Secret(kPass)).has_value());
  RunResult r = run("openssl asn1parse -in " + path);
  ASSERT_EQ(r.status, 0) << r.output;
  // PBES2, PBKDF2 with an 8-byte salt, 10000 iterations (0x2710),
  // hmacWithSHA256 with NULL parameters, AES-256-CBC with a 16-byte IV.
  for (const char* want :
       {":PBES2", ":PBKDF2", "l=   8 prim: OCTET STRING", "prim: INTEGER           :2710",
        ":hmacWithSHA256", "prim: NULL", ":aes-256-cbc", "l=  16 prim: OCTET STRING"}) {
    EXPECT_NE(r.output.find(want), std::string::npos) << want << "\n" << r.output;
  }
}

}  // namespace
}  // namespace orvane::auth
