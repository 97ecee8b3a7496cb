// SPDX-License-Identifier: Apache-2.0
#include "run/export.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "auth/algo.h"
#include "auth/cert.h"
#include "support/env.h"
#include "support/keys.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace orvane::run {
using config::Config;
using x509::ErrEmptyCSRArgument;
using x509::kAPIServerServiceDNSName;
using x509::kServerAuthOid;
using x509::marshalExtKeyUsage;

namespace {

using auth::pemutil::FilePath;
using auth::pemutil::PemBytes;
using platform::PKey;
using platform::Secret;
using platform::X509ReqPtr;
using testing::ListDir;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

PKey LoadTestKey(const std::string& name) {
  auto key = auth::LoadKeyPem(FilePath{std::string(ORVANE_TESTDATA) + "/keys/" + name}, Secret());
  EXPECT_TRUE(key.has_value()) << name << ": " << key.error().Text();
  return key ? std::move(*key) : PKey();
}

X509ReqPtr ParseRequest(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_TRUE(req) << "the request does not parse";
  EXPECT_EQ(p, der.data() + der.size()) << "trailing bytes after the request";
  return req;
}

// The request's subject as "SN/type/value" per RDN, joined by '|'.
std::string SubjectOf(X509_REQ* req) {
  const X509_NAME* name = X509_REQ_get_subject_name(req);
  std::string out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    if (!out.empty()) {
      out += '|';
    }
    out += OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    out += ASN1_STRING_type(v) == V_ASN1_PRINTABLESTRING ? "/P/" : "/U/";
    out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
               static_cast<size_t>(ASN1_STRING_length(v)));
  }
  return out;
}

struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ip;  // hex of the raw bytes
};

// The request's subjectAltName; also checks it is not critical.
AltNames AltNamesOf(X509_REQ* req) {
  AltNames out;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) {
      continue;
    }
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, k);
      const ASN1_STRING* s = gn->type == GEN_DNS ? gn->d.dNSName : gn->d.iPAddress;
      std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
      if (gn->type == GEN_DNS) {
        out.dns.push_back(text);
      } else {
        EXPECT_EQ(gn->type, GEN_IPADD);
        std::string hex;
        for (unsigned char c : text) {
          static constexpr char kHex[] = "0123456789abcdef";
          hex += kHex[c >> 4];
          hex += kHex[c & 15];
        }
        out.ip.push_back(hex);
      }
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return out;
}

// Every extension as "<oid> <critical> <value hex>".
std::vector<std::string> ExtensionsOf(X509_REQ* req) {
  std::vector<std::string> out;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    char oid[64];
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    std::string hex;
    for (int k = 0; k < ASN1_STRING_length(v); ++k) {
      static constexpr char kHex[] = "0123456789abcdef";
      const unsigned char c = ASN1_STRING_get0_data(v)[k];
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    out.push_back(std::string(oid) + (X509_EXTENSION_get_critical(ext) ? " critical " : " - ") +
                  hex);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return out;
}

// The suite's shared key, and the logger's lines collected per test.
class CSRTest : public ::testing::Test {
 protected:
  std::vector<std::string> TakeLog() { return log_.TakeLines(); }

  static Config SubjectConfig() {
    Config c;
    c.Subject.Country = "US";
    c.Subject.Province = "CA";
    c.Subject.Locality = "";
    c.Subject.Organization = "Ops_Team";  // '_' is not PrintableString
    c.Subject.OrganizationalUnit = "Edge";
    return c;
  }

  testing::LogCapture log_;
  EVP_PKEY* const rsa_ = testing::SharedRsaKey();
};

TEST_F(CSRTest, NodeRequestCarriesBuiltinAndDerivedNames) {
  Config c = SubjectConfig();
  c.SubjectAltNames = {"stale"};
  auto der = GenerateCSR(c, rsa_, "node1.zone1", {"node1.zone1", "", "api"}, {"10.0.0.5"});
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  EXPECT_TRUE(TakeLog().empty());

  const std::vector<std::string> want_list = {"localhost", std::string(kAPIServerServiceDNSName),
                                              "127.0.0.1", "node1.zone1",
                                              "node1",     "api",
                                              "api",       "10.0.0.5"};
  EXPECT_EQ(c.SubjectAltNames, want_list);

  X509ReqPtr req = ParseRequest(*der);
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
  EXPECT_EQ(SubjectOf(req.get()), "C/P/US|ST/P/CA|L/P/|O/U/Ops_Team|OU/P/Edge|CN/P/node1.zone1");
  const AltNames names = AltNamesOf(req.get());
  EXPECT_EQ(names.dns, (std::vector<std::string>{"localhost", std::string(kAPIServerServiceDNSName),
                                                 "node1.zone1", "node1", "api", "api"}));
  EXPECT_EQ(names.ip, (std::vector<std::string>{"7f000001", "0a000005"}));

  // One attribute, extensionRequest, holding subjectAltName then extKeyUsage.
  ASSERT_EQ(X509_REQ_get_attr_count(req.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(req.get(), 0))), NID_ext_req);
  const std::vector<std::string> exts = ExtensionsOf(req.get());
  ASSERT_EQ(exts.size(), 2u);
  EXPECT_TRUE(exts[0].starts_with("2.5.29.17 - ")) << exts[0];
  EXPECT_EQ(exts[1], "2.5.29.37 - 300a06082b06010505070301");

  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_REQ_verify(req.get(), rsa_), 1);
}

TEST_F(CSRTest, EmptyArgumentChangesNothing) {
  const struct {
    const char* name;
    std::string host;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
  } kCases[] = {
      {"empty host name", "", {"a.b"}, {"10.0.0.1"}},
      {"no DNS names", "host", {}, {"10.0.0.1"}},
      {"no IP addresses", "host", {"a.b"}, {}},
      {"all empty", "", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.SubjectAltNames = {"keep", "me"};
    auto der = GenerateCSR(config, rsa_, c.host, c.dns, c.ips);
    ASSERT_FALSE(der.has_value());
    EXPECT_TRUE(Is(der.error(), ErrEmptyCSRArgument));
    EXPECT_EQ(der.error().Text(), "hostName, DNS SANs and IP SANs should not be empty");
    EXPECT_EQ(config.SubjectAltNames, (std::vector<std::string>{"keep", "me"}));
    EXPECT_TRUE(TakeLog().empty());
  }
}

TEST_F(CSRTest, SignatureAlgorithmFollowsKeyKind) {
  const struct {
    const char* file;
    int sig_nid;
  } kCases[] = {
      {"rsa_pkcs8.pem", NID_sha256WithRSAEncryption}, {"ec_p224_pkcs8.pem", NID_ecdsa_with_SHA256},
      {"ec_p256_pkcs8.pem", NID_ecdsa_with_SHA256},   {"ec_p384_pkcs8.pem", NID_ecdsa_with_SHA256},
      {"ec_p521_pkcs8.pem", NID_ecdsa_with_SHA256},   {"ed25519_pkcs8.pem", NID_ED25519},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    PKey key = LoadTestKey(c.file);
    ASSERT_TRUE(key);
    Config config;
    auto der = GenerateCSR(config, key.get(), "h", {"h"}, {"::1"});
    ASSERT_TRUE(der.has_value()) << der.error().Text();
    X509ReqPtr req = ParseRequest(*der);
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), c.sig_nid);
    EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
    EXPECT_EQ(AltNamesOf(req.get()).ip,
              (std::vector<std::string>{"7f000001", "00000000000000000000000000000001"}));
  }
}

// RSA PKCS#1 v1.5 signatures are deterministic, so equal inputs give equal bytes.
TEST_F(CSRTest, CertificateOnlySettingsHaveNoEffect) {
  Config plain = SubjectConfig();
  auto want = GenerateCSR(plain, rsa_, "node1", {"node1"}, {"10.0.0.5"});
  ASSERT_TRUE(want.has_value()) << want.error().Text();

  Config busy = SubjectConfig();
  busy.Subject.CommonName = "other-name";
  busy.IsCA = true;
  busy.IsClient = true;
  busy.Auth.Group = "client";
  busy.Auth.DatasetID = "ds-42";
  auto got = GenerateCSR(busy, rsa_, "node1", {"node1"}, {"10.0.0.5"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, *want);
}

TEST_F(CSRTest, UnusualEntries) {
  Config c;
  auto der = GenerateCSR(c, rsa_, "h", {".lead", "plain", "a.b.c"},
                         {"not-an-ip", "fe80::1%eth0", "2001:db8::5", ""});
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  const std::string api(kAPIServerServiceDNSName);
  EXPECT_EQ(c.SubjectAltNames,
            (std::vector<std::string>{"localhost", api, "127.0.0.1", ".lead", "", "plain", "plain",
                                      "a.b.c", "a", "not-an-ip", "fe80::1%eth0", "2001:db8::5"}));
  X509ReqPtr req = ParseRequest(*der);
  ASSERT_TRUE(req);
  const AltNames names = AltNamesOf(req.get());
  EXPECT_EQ(names.dns, (std::vector<std::string>{"localhost", api, ".lead", "plain", "plain",
                                                 "a.b.c", "a", "not-an-ip", "fe80::1%eth0"}));
  EXPECT_EQ(names.ip, (std::vector<std::string>{"7f000001", "20010db8000000000000000000000005"}));
}

TEST_F(CSRTest, BuilderRefusalIsLoggedAndNamesStayReplaced) {
  // Ed448 can sign, but the request builder supports RSA, ECDSA and Ed25519 only.
  PKey ed448(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"));
  ASSERT_TRUE(ed448);
  const struct {
    const char* name;
    EVP_PKEY* key;
    std::string dns;
    std::string want;
  } kCases[] = {
      {"unsupported key kind", ed448.get(), "h", "unsupported key type ED448"},
      {"non-ASCII DNS name", rsa_, "h\xc3\xa9.example",
       "DNS name \"h\xc3\xa9.example\" is not plain ASCII"},
      {"no key", nullptr, "h", "no key given"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config;
    auto der = GenerateCSR(config, c.key, "h", {c.dns}, {"10.0.0.1"});
    ASSERT_FALSE(der.has_value());
    EXPECT_EQ(der.error().Text(), c.want);
    EXPECT_EQ(testing::WithErrorLines(TakeLog(), der),
              std::vector<std::string>{"E Failed to create certificate request: " + c.want});
    EXPECT_EQ(config.SubjectAltNames.size(), 6u);
  }
}

// The request builder on its own, for what GenerateCSR never asks of it: the
// default digest for RSA, a request without names (so without the
// extensionRequest attribute), and a digest demanded of an Ed25519 key.
TEST_F(CSRTest, RequestBuilderDigestAndAttribute) {
  PKey ed25519 = LoadTestKey("ed25519_pkcs8.pem");
  ASSERT_TRUE(ed25519);
  const struct {
    const char* name;
    EVP_PKEY* key;
    x509::CSRDigest digest;
    bool names;
    int sig_nid;        // when it succeeds
    const char* error;  // null: it succeeds
  } kCases[] = {
      {"RSA, default digest", rsa_, x509::CSRDigest::Default, true, NID_sha256WithRSAEncryption,
       nullptr},
      {"RSA without names", rsa_, x509::CSRDigest::SHA256, false, NID_sha256WithRSAEncryption,
       nullptr},
      {"Ed25519, default digest", ed25519.get(), x509::CSRDigest::Default, true, NID_ED25519,
       nullptr},
      {"Ed25519 with SHA-256", ed25519.get(), x509::CSRDigest::SHA256, true, 0,
       "an ED25519 key signs without a separate digest"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    x509::CertificateRequestTemplate tmpl;
    tmpl.SignatureDigest = c.digest;
    tmpl.Subject.CommonName = "h";
    if (c.names) {
      tmpl.DNSNames = {"h"};
    }
    auto der = x509::CreateCertificateRequest(tmpl, c.key);
    if (c.error != nullptr) {
      ASSERT_FALSE(der.has_value());
      EXPECT_EQ(der.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(der.has_value()) << der.error().Text();
    X509ReqPtr req = ParseRequest(*der);
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), c.sig_nid);
    EXPECT_EQ(X509_REQ_verify(req.get(), c.key), 1);
    EXPECT_EQ(X509_REQ_get_attr_count(req.get()), c.names ? 1 : 0);
  }
}

TEST_F(CSRTest, MarshalExtKeyUsage) {
  auto server = marshalExtKeyUsage({std::string(kServerAuthOid)});
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  EXPECT_EQ(server->Id, "2.5.29.37");
  EXPECT_FALSE(server->Critical);
  EXPECT_EQ(server->Value, (std::vector<uint8_t>{0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05,
                                                 0x05, 0x07, 0x03, 0x01}));

  auto two = marshalExtKeyUsage({"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1"});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->Value, (std::vector<uint8_t>{0x30, 0x14, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05,
                                              0x05, 0x07, 0x03, 0x02, 0x06, 0x08, 0x2B, 0x06,
                                              0x01, 0x05, 0x05, 0x07, 0x03, 0x01}));

  auto none = marshalExtKeyUsage({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Value, (std::vector<uint8_t>{0x30, 0x00}));

  auto bad = marshalExtKeyUsage({"1.3.6.1.5.5.7.3.1", "serverAuth?"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid object identifier \"serverAuth?\"");
}

TEST_F(CSRTest, EncryptedKeyExport) {
  TempDir dir;
  TempDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile);
  const std::string passphrase(auth::GenPassphrase(testing::kTestEncKeyRaw).view());

  Config c;
  c.PassphraseFile = dir.File("pass");
  auto pem = GenerateEncryptedPEMKey(c, rsa_, dir.File("enc.key"));
  ASSERT_TRUE(pem.has_value()) << pem.error().Text();
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_EQ(c.EncKeyFile, dir.File("enc.key"));
  EXPECT_EQ(c.Passphrase.view(), passphrase);
  EXPECT_EQ(ReadFileOrDie(dir.File("pass")), passphrase);
  EXPECT_TRUE(ListDir(tmp.path()).empty());

  const std::string text(pem->view());
  EXPECT_TRUE(text.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n")) << text;
  EXPECT_TRUE(text.ends_with("-----END ENCRYPTED PRIVATE KEY-----\n")) << text;
  EXPECT_EQ(text.find("-----BEGIN", 1), std::string::npos);
  auto back = auth::LoadKeyPem(PemBytes{text}, c.Passphrase);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(back->get(), rsa_), 1);
}

TEST_F(CSRTest, PlainKeyExportWithoutEncryptionKey) {
  TempDir dir;
  TempDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  Config c;
  c.EncKeyFile = "previous";
  c.Passphrase = Secret(std::string_view("stale"));
  auto pem = GenerateEncryptedPEMKey(c, rsa_, "");
  ASSERT_TRUE(pem.has_value()) << pem.error().Text();
  EXPECT_EQ(c.EncKeyFile, "");
  EXPECT_TRUE(c.Passphrase.empty());
  const std::string text(pem->view());
  EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----\n")) << text;
  EXPECT_TRUE(text.ends_with("-----END PRIVATE KEY-----\n")) << text;
  EXPECT_TRUE(ListDir(tmp.path()).empty());
  auto back = auth::LoadKeyPem(PemBytes{text}, Secret());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(back->get(), rsa_), 1);
}

TEST_F(CSRTest, KeyExportFailuresLeaveNothingBehind) {
  TempDir dir;
  TempDir tmp;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile);

  // The encryption key cannot be read: the passphrase setup's error, unlogged here.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  Config missing;
  auto r = GenerateEncryptedPEMKey(missing, rsa_, dir.File("none.key"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open " + dir.File("none.key") + ": No such file or directory");
  EXPECT_EQ(testing::WithErrorLines(TakeLog(), r),
            std::vector<std::string>{"E Unable to read encryption key: " + r.error().Text()});
  EXPECT_EQ(missing.EncKeyFile, dir.File("none.key"));

  // The key never goes through the temporary directory: none is needed.
  Config no_tmp;
  {
    testing::ScopedEnv gone("TMPDIR", dir.File("gone"));
    r = GenerateEncryptedPEMKey(no_tmp, rsa_, dir.File("enc.key"));
  }
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->view().starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  EXPECT_EQ(TakeLog(), std::vector<std::string>{});
  EXPECT_FALSE(no_tmp.Passphrase.empty());

  // The key cannot be encoded: nothing is left in the temporary directory.
  Config no_key;
  r = GenerateEncryptedPEMKey(no_key, nullptr, dir.File("enc.key"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(testing::WithErrorLines(TakeLog(), r),
            std::vector<std::string>{"E Error saving key file: " + r.error().Text()});
  EXPECT_TRUE(ListDir(tmp.path()).empty());
}

}  // namespace
}  // namespace orvane::run
