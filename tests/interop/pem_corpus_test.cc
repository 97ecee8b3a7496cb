// SPDX-License-Identifier: Apache-2.0
// Loads every private key of the python-cryptography test-vector corpus and
// of our openssl-made fixtures, and lets python's cryptography judge: a key we
// load must have the public key python reports; a key we refuse must be one
// we refuse on purpose, with the right error value.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/cert.h"
#include "auth/pemutil/internal.h"
#include "support/der.h"
#include "support/tempdir.h"

namespace orvane::auth {
namespace {

namespace fs = std::filesystem;
namespace pu = pemutil;
using orvane::testing::ReadFileOrDie;
using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

// The empty string comes first, so errors.front() in the test below is the outcome of an empty
// passphrase. The words go unquoted into a shell command line and must stay free of spaces and
// shell characters.
const char* const kPasswords[] = {"", "foobar", "baz", "123456", "a123456", "password", "asdf"};

// Prints one tab-separated row per path: path, password, kind and public key in hex, or three
// dashes when no password works. Each exception only moves on to the next password, so an
// unreadable key does not end the run. EC kinds carry the curve, as in "ec:secp256r1", because the
// test decides by curve.
constexpr const char* kPythonJudge = R"(
import sys
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import rsa, ec, ed25519, x25519, ed448, x448, dsa
pws = [None] + [p.encode() for p in sys.argv[2:]]
for path in open(sys.argv[1]).read().split("\n"):
    if not path:
        continue
    data = open(path, "rb").read()
    out = "-\t-\t-"
    for p in pws:
        try:
            k = s.load_pem_private_key(data, p)
        except Exception:
            continue
        if isinstance(k, rsa.RSAPrivateKey): kind = "rsa"
        elif isinstance(k, ec.EllipticCurvePrivateKey): kind = "ec:" + k.curve.name
        elif isinstance(k, ed25519.Ed25519PrivateKey): kind = "ed25519"
        elif isinstance(k, x25519.X25519PrivateKey): kind = "x25519"
        elif isinstance(k, ed448.Ed448PrivateKey): kind = "ed448"
        elif isinstance(k, x448.X448PrivateKey): kind = "x448"
        elif isinstance(k, dsa.DSAPrivateKey): kind = "dsa"
        else: kind = "other"
        spki = k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex()
        out = (p or b"").decode() + "\t" + kind + "\t" + spki
        break
    print(path + "\t" + out)
)";

// For a file Python could not load, loaded is false and both strings hold the judge's "-".
struct PyVerdict {
  bool loaded = false;
  std::string kind;
  std::string spki_hex;
};

// Takes the first path ending in cryptography_vectors from the package's file list. The result is
// empty when popen fails or nothing matches, and the test then skips.
std::string VectorsRoot() {
  FILE* p = popen(
      "dpkg -L python3-cryptography-vectors 2>/dev/null | grep -m1 'cryptography_vectors$'", "r");
  if (p == nullptr) {
    return "";
  }
  char buf[512] = {};
  std::string out = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  pclose(p);
  // The line end must go, or it would become part of every path built on this root.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

// Lowercase digits match Python's bytes.hex(), so the two strings compare directly. The unsigned
// loop variable keeps the index in range: byte 0xAB gives d[10] and d[11], "ab", where a negative
// char would index before the table.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string SpkiHex(EVP_PKEY* key) { return Hex(testing::SpkiDer(key)); }

// Runs one Python process for the whole corpus, handing over the paths in a file, and returns its
// verdicts keyed by path. The map is empty when the process cannot be started.
std::map<std::string, PyVerdict> AskPython(const std::vector<std::string>& files,
                                           const TempDir& dir) {
  std::string list;
  for (const auto& f : files) {
    list += f + "\n";
  }
  WriteFileOrDie(dir.File("files.txt"), list);
  WriteFileOrDie(dir.File("judge.py"), kPythonJudge);
  std::string cmd = "/usr/bin/python3 " + dir.File("judge.py") + " " + dir.File("files.txt");
  for (const char* pw : kPasswords) {
    // An empty unquoted word would vanish in the shell, and the judge already starts with None in
    // its place.
    if (*pw != '\0') {
      cmd += std::string(" ") + pw;
    }
  }
  std::map<std::string, PyVerdict> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  std::string all;
  char buf[4096];
  size_t n;
  // Reads to end of file before pclose, so the judge never blocks on a full pipe or loses its
  // reader midway.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    all.append(buf, n);
  }
  EXPECT_EQ(pclose(p), 0) << "python judge failed";
  std::istringstream lines(all);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream cols(line);
    std::string col;
    while (std::getline(cols, col, '\t')) {
      f.push_back(col);
    }
    // An unencrypted RSA key gives path, "", "rsa" and hex: the empty password still counts as a
    // column, so the row has four. Other output is dropped here and shows up as a size mismatch in
    // the caller.
    if (f.size() == 4) {
      out[f[0]] = PyVerdict{f[2] != "-", f[2], f[3]};
    }
  }
  return out;
}

TEST(PemCorpusTest, EveryPrivateKeyLoadsLikePythonOrIsRefusedOnPurpose) {
  const std::string root = VectorsRoot();
  if (root.empty()) {
    GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  }
  const fs::path asym = fs::path(root) / "asymmetric";
  std::vector<std::string> files;
  for (const char* sub : {"PKCS8", "PEM_Serialization", "Traditional_OpenSSL_Serialization",
                          "Ed25519", "X25519", "Ed448"}) {
    for (const auto& e : fs::recursive_directory_iterator(asym / sub)) {
      if (!e.is_regular_file()) {
        continue;
      }
      std::string text = ReadFileOrDie(e.path().string());
      // Matching the tail of the PEM header covers the plain, ENCRYPTED, RSA, EC and DSA labels
      // alike, and leaves out certificates and public keys.
      if (text.find("PRIVATE KEY-----") != std::string::npos) {
        files.push_back(e.path().string());
      }
    }
  }
  // Fixtures are picked by name, not content: a file added there is judged as a private key unless
  // its name contains "cert".
  for (const auto& e : fs::directory_iterator(fs::path(ORVANE_TESTDATA) / "keys")) {
    if (e.path().filename().string().find("cert") == std::string::npos) {
      files.push_back(e.path().string());
    }
  }
  // Keeps the test from passing on a nearly empty corpus.
  ASSERT_GE(files.size(), 70u);

  TempDir dir;
  const std::map<std::string, PyVerdict> python = AskPython(files, dir);
  // A lost row would otherwise surface as an exception from python.at(path) in the loop.
  ASSERT_EQ(python.size(), files.size());

  // Names are compared without their directory, so an entry applies to each file of that name.
  const std::set<std::string> must_load = {"enc2-rsa-pkcs8.pem",
                                           "ec_private_key_encrypted.pem",
                                           "ed25519-pkcs8-enc.pem",
                                           "rsa_private_key.pem",
                                           "key1.pem",
                                           "key2.pem",
                                           "testrsa-encrypted.pem",
                                           "unenc-rsa-pkcs8.pem",
                                           "ec_private_key.pem",
                                           "ecc_private_with_rfc5915_ext.pem",
                                           "testrsa.pem",
                                           "ed25519-pkcs8.pem"};
  // This list works both ways: loading one of these fails the test, and being refused counts as
  // intended even if Python loads the file.
  const std::set<std::string> must_refuse = {"private.pem",
                                             "nodompar_private.pkcs8.pem",
                                             "ec_oid_not_in_reg_private_2.pkcs8.pem",
                                             "withdompar_private.pkcs8.pem",
                                             "bad-oid-dsa-key.pem",
                                             "unenc-dsa-pkcs8.pem",
                                             "x25519-pkcs8.pem",
                                             "x25519-pkcs8-enc.pem",
                                             "ed448-pkcs8.pem",
                                             "ed448-pkcs8-enc.pem",
                                             "rsa-bad-1025-q-is-2.pem",
                                             "rsa_pss_2048.pem",
                                             "enc-rsa-pkcs8.pem",
                                             "bad-encryption-oid.pem",
                                             "dsa_private_key.pem"};
  const std::set<std::string> pyth_kinds_we_refuse = {"x25519", "x448", "ed448", "dsa", "other"};

  int loaded = 0;
  int refused = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::string name = fs::path(path).filename().string();
    const PyVerdict& py = python.at(path);
    const std::string pem = ReadFileOrDie(path);
    const bool pbes1 = name.starts_with("pkcs12_s2k_pem") || name == "enc-rsa-pkcs8.pem" ||
                       name == "bad-encryption-oid.pem";

    std::optional<platform::PKey> key;
    std::string used_pw;
    std::vector<platform::Error> errors;
    // Stops at the first password that works. If none does, errors holds one entry per password in
    // list order, so it is never empty in the refusal branch.
    for (const char* pw : kPasswords) {
      auto r = LoadKeyPem(pu::PemBytes{pem}, Secret(std::string_view(pw)));
      if (r) {
        key = std::move(*r);
        used_pw = pw;
        break;
      }
      errors.push_back(r.error());
    }

    if (key) {
      ++loaded;
      EXPECT_FALSE(must_refuse.contains(name));
      // Fatal, because without a verdict from Python there is no public key to compare with.
      ASSERT_TRUE(py.loaded) << "we load a key python refuses";
      EXPECT_EQ(SpkiHex(key->get()), py.spki_hex);
      int type = EVP_PKEY_get_base_id(key->get());
      EXPECT_TRUE(type == EVP_PKEY_RSA || type == EVP_PKEY_EC || type == EVP_PKEY_ED25519);
      // used_pw stays empty for a key that loaded with the empty passphrase, where a wrong
      // password would prove nothing. Either error will do, since a wrong password may show at
      // decryption or only when the result is parsed.
      if (!used_pw.empty()) {
        auto wrong = LoadKeyPem(pu::PemBytes{pem}, Secret(std::string_view("wrong-password")));
        ASSERT_FALSE(wrong) << "a wrong password yielded a key";
        EXPECT_TRUE(Is(wrong.error(), pu::ErrParseKey) || Is(wrong.error(), pu::ErrDecryptBlock))
            << wrong.error().Text();
      }
      continue;
    }
    ++refused;
    EXPECT_FALSE(must_load.contains(name)) << errors.front().Text();
    if (py.loaded) {
      // Python loads it, so it is a well-formed key of a kind we refuse.
      const bool kind_refused =
          pyth_kinds_we_refuse.contains(py.kind) ||
          (py.kind.starts_with("ec:") && py.kind != "ec:secp224r1" && py.kind != "ec:secp256r1" &&
           py.kind != "ec:secp384r1" && py.kind != "ec:secp521r1");
      // An ordinary kind such as "rsa" or "ec:secp256r1" needs one of these reasons tied to its
      // file name, while "ec:secp256k1" is already covered by its curve.
      const bool on_purpose = pbes1 || name.starts_with("rsa_pss") || must_refuse.contains(name);
      EXPECT_TRUE(kind_refused || on_purpose) << "python loads it as " << py.kind;
    }
    // Every attempt ends in one of our error values, never a crash.
    bool typed = false;
    bool pbes2_text = false;
    // Both flags gather over all attempts, so one matching error among them is enough.
    for (const platform::Error& e : errors) {
      typed = typed || Is(e, pu::ErrParseKey) || Is(e, pu::ErrTypeMismatch) ||
              Is(e, pu::ErrDecryptBlock);
      pbes2_text = pbes2_text || e.Text().ends_with("pkcs8: only PBES2 supported");
    }
    EXPECT_TRUE(typed) << errors.front().Text();
    // With an empty passphrase the refusal says why the key is refused.
    const platform::Error& plain_err = errors.front();
    // Tested first because these files are judged by any attempt's text, while the branches below
    // look only at the empty-passphrase error.
    if (pbes1) {
      EXPECT_TRUE(pbes2_text) << "PBES1 must be named as such";
    } else if (name == "dsa_private_key.pem" || name.starts_with("dsa")) {
      EXPECT_TRUE(Is(plain_err, pu::ErrTypeMismatch)) << plain_err.Text();
      EXPECT_EQ(plain_err.Text(), "PEM type mismatch: DSA PRIVATE KEY");
    } else if (py.loaded && py.kind != "dsa") {
      EXPECT_TRUE(Is(plain_err, pu::ErrParseKey)) << plain_err.Text();
    }
  }
  // Every fixture of ours and every must-load vector loaded.
  EXPECT_GE(loaded, 12 + 31);
  // A lower bound, so a growing corpus does not break the test. Each file adds to exactly one of
  // the two counters.
  EXPECT_GE(refused, 15);
  std::printf("corpus: %zu files, %d loaded, %d refused\n", files.size(), loaded, refused);
}

}  // namespace
}  // namespace orvane::auth
