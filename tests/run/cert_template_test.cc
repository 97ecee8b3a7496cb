// SPDX-License-Identifier: Apache-2.0
#include "run/cert_template.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>
#include <vector>

#include "auth/pemutil/internal.h"
#include "run/certificate.h"
#include "support/der.h"
#include "support/keys.h"
#include "support/log_capture.h"
#include "support/tempdir.h"
#include "x509/builder.h"

namespace orvane::run {
using config::Config;
using x509::CertificateTemplate;
using x509::CreateCertificate;
using x509::Extension;
using x509::ExtKeyUsage;
using x509::KeyUsageCertSign;
using x509::KeyUsageCRLSign;
using x509::KeyUsageDigitalSignature;
using x509::KeyUsageKeyEncipherment;

namespace {

using namespace std::chrono;
using platform::PKey;
using platform::X509Ptr;

// The suite's shared keys, and the logger's lines collected per test.
class CertTest : public ::testing::Test {
 protected:
  // A small valid server configuration: 24 hours, three subject fields, no alternative names,
  // start date or group. It is returned by value, so a test can change its copy without touching
  // others.
  static Config LeafConfig() {
    Config c;
    c.Expiry = 24;
    c.Subject.CommonName = "node1";
    c.Subject.Country = "US";
    c.Subject.Organization = "Ops";
    return c;
  }

  // For configurations that must succeed. A failure is recorded without stopping the test, which
  // then goes on with an empty template. The start comes from the current clock unless StartDate
  // is set, so tests that compare exact times set it or call NewCertificateTemplate themselves.
  static CertificateTemplate MustTemplate(const Config& c) {
    auto t = NewCertificateTemplate(c, system_clock::now());
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? std::move(*t) : CertificateTemplate{};
  }

  static X509Ptr Parse(const std::vector<uint8_t>& der) { return testing::ParseCertDer(der); }

  // Hands over the lines logged since the last call. Table loops depend on this: a row that did
  // not take its lines would leave them to the next row's comparison.
  std::vector<std::string> TakeLog() { return log_.TakeLines(); }

  testing::LogCapture log_;
  // Both keys are borrowed from the suite, so a test must neither free nor change them.
  EVP_PKEY* const rsa_ = testing::SharedRsaKey();
  EVP_PKEY* const other_rsa_ = testing::SharedOtherRsaKey();
};

TEST_F(CertTest, LeafTemplateFromConfig) {
  Config c = LeafConfig();
  c.SubjectAltNames = {"node1", "10.0.0.5"};
  // The extra 700 ms show that the start is cut to whole seconds, not rounded: 09:30:15.7 becomes
  // 09:30:15. The end is counted from the cut value, so it has no fraction either.
  const auto now = sys_days{2024y / March / 7} + 9h + 30min + 15s + 700ms;
  auto t = NewCertificateTemplate(c, now);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->NotBefore, sys_days{2024y / March / 7} + 9h + 30min + 15s);
  EXPECT_EQ(t->NotAfter, t->NotBefore + 24h);
  EXPECT_TRUE(t->BasicConstraintsValid);
  EXPECT_FALSE(t->IsCA);
  EXPECT_EQ(t->MaxPathLen, 0);
  EXPECT_FALSE(t->MaxPathLenZero);
  EXPECT_EQ(t->KeyUsage, KeyUsageDigitalSignature | KeyUsageKeyEncipherment);
  EXPECT_EQ(t->ExtKeyUsage, std::vector<ExtKeyUsage>{ExtKeyUsage::ServerAuth});
  EXPECT_EQ(t->Subject.CommonName, "node1");
  EXPECT_EQ(t->Subject.Country, std::vector<std::string>{"US"});
  // Unset attributes are left out rather than written empty: strict parsers
  // (certtool, python cryptography) refuse an empty C, ST, L, O or OU.
  EXPECT_TRUE(t->Subject.Province.empty());
  EXPECT_TRUE(t->Subject.Locality.empty());
  EXPECT_EQ(t->Subject.Organization, std::vector<std::string>{"Ops"});
  EXPECT_TRUE(t->Subject.OrganizationalUnit.empty());
  EXPECT_EQ(t->Subject.SerialNumber, "");
  EXPECT_EQ(t->DNSNames, std::vector<std::string>{"node1"});
  ASSERT_EQ(t->IPAddresses.size(), 1u);
  // The IPv4 address is held in the 16-byte mapped form, so its first byte, 10, is at index 12.
  EXPECT_EQ(t->IPAddresses[0][12], 10);
  EXPECT_TRUE(t->URIs.empty());
  EXPECT_TRUE(t->ExtraExtensions.empty());
  ASSERT_TRUE(t->SerialNumber);
  // The serial is drawn anew for every template, so only its bounds can be checked: not negative
  // and at most 128 bits.
  EXPECT_FALSE(BN_is_negative(t->SerialNumber.get()));
  EXPECT_LE(BN_num_bits(t->SerialNumber.get()), 128);
}

TEST_F(CertTest, UsagesByCAAndClientFlags) {
  using E = ExtKeyUsage;
  const struct {
    const char* name;
    bool is_ca, is_client;
    // The 5 in the leaf rows is digital signature and key encipherment together, the value
    // LeafTemplateFromConfig spells out by name.
    int key_usage;
    std::vector<ExtKeyUsage> eku;
  } kCases[] = {
      {"server leaf", false, false, 5, {E::ServerAuth}},
      {"client leaf", false, true, 5, {E::ServerAuth, E::ClientAuth}},
      // A CA signs certificates and revocation lists: strict validators
      // refuse a CA without keyUsage keyCertSign (it used to carry none).
      {"CA", true, false, KeyUsageCertSign | KeyUsageCRLSign, {}},
      {"CA with isclient", true, true, KeyUsageCertSign | KeyUsageCRLSign, {}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    Config c = LeafConfig();
    c.IsCA = k.is_ca;
    // The client flag adds ClientAuth beside ServerAuth on a leaf. On a CA it changes nothing: the
    // extended usages stay empty and the key usage is that of a plain CA.
    c.IsClient = k.is_client;
    CertificateTemplate t = MustTemplate(c);
    EXPECT_EQ(t.IsCA, k.is_ca);
    EXPECT_EQ(t.KeyUsage, k.key_usage);
    EXPECT_EQ(t.ExtKeyUsage, k.eku);
  }
}

TEST_F(CertTest, AuthGroup) {
  // The one extension an accepted group adds. It is compared field by field below.
  const Extension group{"1.3.6.1.5.5.7.10.4", false, {0x00}};
  const struct {
    const char* name;
    const char* group;
    const char* dataset;
    bool is_ca;
    // When this is set, the row expects no template, and the usage, serial and extension columns
    // after it are fillers that are not compared.
    const char* error;  // null: success
    int key_usage;
    std::vector<ExtKeyUsage> eku;
    const char* serial;
    bool extension;
    std::vector<std::string> log;
  } kCases[] = {
      {"client with dataset",
       "client",
       "ds-42",
       false,
       nullptr,
       1,
       {ExtKeyUsage::ClientAuth},
       "ds-42",
       true,
       {"I added attribute group 'client'"}},
      {"client on a CA",  // keeps the CA's usages, no longer digital signature alone
       "client",
       "ds-42",
       true,
       nullptr,
       KeyUsageDigitalSignature | KeyUsageCertSign | KeyUsageCRLSign,
       {ExtKeyUsage::ClientAuth},
       "ds-42",
       true,
       {"I added attribute group 'client'"}},
      {"client without dataset",
       "client",
       "",
       false,
       nullptr,
       5,
       {ExtKeyUsage::ServerAuth},
       "",
       false,
       {}},
      {"unknown group without dataset",
       "whatever",
       "",
       false,
       nullptr,
       5,
       {ExtKeyUsage::ServerAuth},
       "",
       false,
       {}},
      {"dataset without group",
       "",
       "ds-42",
       false,
       nullptr,
       5,
       {ExtKeyUsage::ServerAuth},
       "",
       false,
       {}},
      {"capitalised",
       "Client",
       "ds-42",
       false,
       "invalid attribute group 'Client'",
       0,
       {},
       "",
       false,
       {"E Error adding auth attribute: invalid attribute group 'Client'"}},
      {"server",
       "server",
       "ds-42",
       false,
       "unsupported attribute group 'server'",
       0,
       {},
       "",
       false,
       {"E Error adding auth attribute: unsupported attribute group 'server'"}},
      {"enrollment",
       "enrollment",
       "ds-42",
       false,
       "unsupported attribute group 'enrollment'",
       0,
       {},
       "",
       false,
       {"E Error adding auth attribute: unsupported attribute group 'enrollment'"}},
      {"other",
       "client ",
       "ds-42",
       false,
       "invalid attribute group 'client '",
       0,
       {},
       "",
       false,
       {"E Error adding auth attribute: invalid attribute group 'client '"}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    Config c = LeafConfig();
    c.IsCA = k.is_ca;
    // The group counts only together with a dataset: without one even "whatever" is accepted and
    // ignored, and a dataset without a group is ignored too. With both, the match is exact, so
    // "Client" and "client " with its trailing space are invalid, while "server" and "enrollment"
    // are recognised but unsupported.
    c.Auth.Group = k.group;
    c.Auth.DatasetID = k.dataset;
    auto t = NewCertificateTemplate(c, system_clock::now());
    // The log is taken before the error branch, so rows that fail are checked as well and leave
    // nothing behind for the next one.
    EXPECT_EQ(testing::WithErrorLines(TakeLog(), t), k.log);
    if (k.error != nullptr) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Text(), k.error);
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    // An accepted client group replaces a leaf's usages: 5 becomes 1, digital signature alone, and
    // ServerAuth gives way to ClientAuth. On a CA the digital signature is added to the two
    // signing usages instead.
    EXPECT_EQ(t->KeyUsage, k.key_usage);
    EXPECT_EQ(t->ExtKeyUsage, k.eku);
    // The dataset ID ends up as the serial number attribute of the subject, which is separate from
    // the certificate's own serial number.
    EXPECT_EQ(t->Subject.SerialNumber, k.serial);
    EXPECT_EQ(t->IsCA, k.is_ca);
    if (k.extension) {
      ASSERT_EQ(t->ExtraExtensions.size(), 1u);
      EXPECT_EQ(t->ExtraExtensions[0].Id, group.Id);
      EXPECT_EQ(t->ExtraExtensions[0].Critical, group.Critical);
      EXPECT_EQ(t->ExtraExtensions[0].Value, group.Value);
    } else {
      EXPECT_TRUE(t->ExtraExtensions.empty());
    }
  }
}

TEST_F(CertTest, StartDateAndExpiry) {
  Config c = LeafConfig();
  c.StartDate = "Mar 7 09:30:00 2024";
  // An expiry of zero is taken as given, not replaced by a default: the certificate ends the
  // second it starts.
  c.Expiry = 0;
  CertificateTemplate t = MustTemplate(c);
  EXPECT_EQ(t.NotBefore, sys_days{2024y / March / 7} + 9h + 30min);
  EXPECT_EQ(t.NotAfter, t.NotBefore);

  // A negative expiry puts the end before the start, here at 08:30 on 6 March. The template
  // accepts this, so a caller that wants a usable period has to check for it.
  c.Expiry = -25;
  t = MustTemplate(c);
  EXPECT_EQ(t.NotAfter, t.NotBefore - 25h);

  // The date must end with the year. A zone name is refused even when it is UTC.
  c.StartDate = "Mar 7 09:30:00 2024 UTC";
  auto bad = NewCertificateTemplate(c, system_clock::now());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "invalid start date \"Mar 7 09:30:00 2024 UTC\": unexpected text after the year");
  // The log has not been taken earlier in this test, so the single expected line also shows that
  // the two accepted templates logged nothing.
  EXPECT_EQ(
      testing::WithErrorLines(TakeLog(), bad),
      std::vector<std::string>{"E Failed to parse not before date: invalid start date \"Mar 7 "
                               "09:30:00 2024 UTC\": unexpected text after the year"});
}

// Hours counted in signed 64-bit nanoseconds reach 2562047 either way; beyond
// that the count would wrap, so the expiry is refused before anything is drawn.
TEST_F(CertTest, ExpiryBeyondTheNanosecondRangeIsRefused) {
  // One hour is 3.6e12 nanoseconds. 2562047 hours make 9.2233692e18, just under the int64_t
  // maximum of about 9.2233720e18; one hour more makes 9.2233728e18. The INT64_MAX row would
  // overflow in the multiplication itself, so the limit must be tested on the hours, before
  // converting.
  const struct {
    int64_t hours;
    const char* error;
  } kCases[] = {
      {2562047, nullptr},
      {-2562047, nullptr},
      {2562048, "expiry of 2562048 hours is out of range: at most 2562047 hours either way"},
      {-2562048, "expiry of -2562048 hours is out of range: at most 2562047 hours either way"},
      {INT64_MAX,
       "expiry of 9223372036854775807 hours is out of range: at most 2562047 hours either way"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.hours);
    Config c = LeafConfig();
    c.Expiry = k.hours;
    auto t = NewCertificateTemplate(c, system_clock::now());
    if (k.error == nullptr) {
      ASSERT_TRUE(t.has_value());
      // The whole span must survive at both limits, the negative one included, where the end lies
      // before the start.
      EXPECT_EQ(t->NotAfter - t->NotBefore, hours(k.hours));
      EXPECT_TRUE(TakeLog().empty());
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Text(), k.error);
      // The log line is the returned error behind a fixed prefix, so a change to the message shows
      // up in both checks.
      EXPECT_EQ(testing::WithErrorLines(TakeLog(), t),
                std::vector<std::string>{std::string("E Invalid expiry: ") + k.error});
    }
  }
}

// A backdate moves only the start: the end is still counted from the run.
TEST_F(CertTest, BackdateMovesOnlyTheStart) {
  Config c = LeafConfig();
  // Counted in seconds: 09:30:15 less 90 seconds is 09:28:45. The end stays 24 hours after
  // 09:30:15, so the validity is 90 seconds longer than the expiry alone.
  c.Backdate = 90;
  const auto now = sys_days{2024y / March / 7} + 9h + 30min + 15s + 700ms;
  auto at = NewCertificateTemplate(c, now);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->NotBefore, sys_days{2024y / March / 7} + 9h + 28min + 45s);
  EXPECT_EQ(at->NotAfter, sys_days{2024y / March / 8} + 9h + 30min + 15s);
}

// Key encipherment only for RSA keys; ECDSA and Ed25519 keys only sign. A CA
// and the client group carry no key encipherment to begin with.
TEST_F(CertTest, KeyUsageFollowsTheKeyType) {
  // The EC call needs a curve name as its last argument, while ED25519 takes none. These two
  // locals own the keys that the table below only points to, so they must outlive the loop.
  PKey p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  PKey ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(p256 && ed25519);
  constexpr int kDS = KeyUsageDigitalSignature;
  constexpr int kCA = KeyUsageCertSign | KeyUsageCRLSign;
  const struct {
    const char* name;
    EVP_PKEY* key;
    bool is_ca;
    bool group;
    int key_usage;
  } kCases[] = {
      {"RSA leaf", rsa_, false, false, kDS | KeyUsageKeyEncipherment},
      {"ECDSA leaf", p256.get(), false, false, kDS},
      {"Ed25519 leaf", ed25519.get(), false, false, kDS},
      {"ECDSA client group", p256.get(), false, true, kDS},
      {"RSA CA", rsa_, true, false, kCA},
      {"Ed25519 CA", ed25519.get(), true, false, kCA},
      {"ECDSA CA with the client group", p256.get(), true, true, kCA | kDS},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    Config c = LeafConfig();
    c.IsCA = k.is_ca;
    if (k.group) {
      c.Auth = {"client", "ds-1"};
    }
    CertificateTemplate t = MustTemplate(c);
    // Changes the template in place, so it has to run before the certificate is built. An ECDSA
    // leaf goes from 5 to digital signature alone; the CA and client group rows have no
    // encipherment to lose and stay as they were.
    FitKeyUsageToKey(t, k.key);
    EXPECT_EQ(t.KeyUsage, k.key_usage);
    // With no parent the certificate is self-signed, so the same key is passed as subject key and
    // as signer.
    auto der = CreateCertificate(t, nullptr, k.key, k.key);
    ASSERT_TRUE(der.has_value()) << der.error().Text();
    X509Ptr cert = Parse(*der);
    ASSERT_TRUE(cert);
    // Reads the usage back from the encoded certificate. OpenSSL returns all bits set when the
    // extension is absent, so the leaf rows, which expect no signing bits, would also catch a
    // certificate written without it.
    const uint32_t ku = X509_get_key_usage(cert.get());
    // OpenSSL's KU_ bits are laid out differently from the template's KeyUsage bits, so the two
    // sides are compared as yes or no and not as numbers.
    EXPECT_EQ((ku & KU_KEY_ENCIPHERMENT) != 0, (k.key_usage & KeyUsageKeyEncipherment) != 0);
    EXPECT_EQ((ku & KU_KEY_CERT_SIGN) != 0, k.is_ca);
    EXPECT_EQ((ku & KU_CRL_SIGN) != 0, k.is_ca);
  }
  // The rows with the client group log an information line that this test does not look at; it is
  // dropped here.
  TakeLog();
}

// A certificate with neither subject nor alternative names is still issued,
// with a warning; one name of either kind is enough to stay quiet.
TEST_F(CertTest, WarnsWhenTheCertificateNamesNothing) {
  const std::string kWarning =
      "W the certificate names nothing: its subject and its alternative names are empty; set "
      "subject or san";
  // A list holding only an empty string counts as no alternative name. The last row has no name in
  // its configuration at all: the dataset ID becomes the subject's serial number, and that is
  // enough.
  const struct {
    const char* name;
    std::vector<std::string> san;
    std::string ou;
    const char* dataset;
    bool warns;
  } kCases[] = {
      {"nothing", {}, "", "", true},
      {"only empty san entries", {""}, "", "", true},
      {"a DNS name", {"node1"}, "", "", false},
      {"an IP address", {"10.0.0.1"}, "", "", false},
      {"an OU", {}, "Ops", "", false},
      {"the group's serial number", {}, "", "ds-1", false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // Built from an empty Config and not from LeafConfig, whose common name would already keep the
    // warning away.
    Config c;
    c.Expiry = 1;
    c.SubjectAltNames = k.san;
    c.Subject.OrganizationalUnit = k.ou;
    // The group is set in all rows but takes effect only in the one with a dataset.
    c.Auth = {"client", k.dataset};
    CertificateTemplate t = MustTemplate(c);
    std::vector<std::string> log = TakeLog();
    // Removes the information line of the row where the group applies, so that what is left is the
    // warning or nothing.
    std::erase(log, "I added attribute group 'client'");
    EXPECT_EQ(log, k.warns ? std::vector<std::string>{kWarning} : std::vector<std::string>{});
    // Issuing must work in the rows that warn too.
    auto der = CreateCertificate(t, nullptr, rsa_, rsa_);
    ASSERT_TRUE(der.has_value()) << der.error().Text();
  }
}

TEST_F(CertTest, TwoTemplatesDrawDifferentSerials) {
  CertificateTemplate a = MustTemplate(LeafConfig());
  CertificateTemplate b = MustTemplate(LeafConfig());
  // BN_cmp gives 0 for equal numbers. The configurations are identical, so a difference can only
  // come from the draw.
  EXPECT_NE(BN_cmp(a.SerialNumber.get(), b.SerialNumber.get()), 0);
}

TEST_F(CertTest, SelfSignedCertificateCarriesTheTemplate) {
  Config c = LeafConfig();
  c.StartDate = "Mar 7 09:30:00 2024";
  CertificateTemplate t = MustTemplate(c);
  auto der = CreateCertificate(t, nullptr, rsa_, rsa_);
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  X509Ptr cert = Parse(*der);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_cmp(cert.get(), cert.get()), 0);
  // Without a parent, the template's subject is also written as the issuer.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())), 0);
  // X509_verify gives 1 for a good signature and 0 or a negative number otherwise, so the result
  // is compared with 1 and not just tested for being nonzero.
  EXPECT_EQ(X509_verify(cert.get(), rsa_), 1);
  // The conversion allocates a new number, which the BigNum frees; the ASN.1 serial it reads still
  // belongs to the certificate.
  platform::BigNum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  EXPECT_EQ(BN_cmp(serial.get(), t.SerialNumber.get()), 0);
}

TEST_F(CertTest, BuilderRefusals) {
  // OpenSSL can generate both of these keys, so the refusals expected below come from the builder
  // and not from key generation.
  PKey ed448(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"));
  PKey k256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
  ASSERT_TRUE(ed448);
  ASSERT_TRUE(k256);

  // The lambda is called on the spot, which keeps the changed configuration inside the
  // initializer. This template becomes the real CA certificate that two rows use as parent.
  CertificateTemplate ca_tmpl = MustTemplate([] {
    Config c = LeafConfig();
    c.IsCA = true;
    return c;
  }());
  auto ca_der = CreateCertificate(ca_tmpl, nullptr, rsa_, rsa_);
  ASSERT_TRUE(ca_der.has_value()) << ca_der.error().Text();
  X509Ptr ca = Parse(*ca_der);
  ASSERT_TRUE(ca);

  CertificateTemplate leaf = MustTemplate(LeafConfig());
  CertificateTemplate non_ascii = MustTemplate([] {
    Config c = LeafConfig();
    // One bad name beside a good one is enough for a refusal. The template itself is made without
    // complaint; the builder is what rejects it.
    c.SubjectAltNames = {"good.example", "bücher.example"};
    return c;
  }());
  CertificateTemplate bad_utf8 = MustTemplate([] {
    Config c = LeafConfig();
    // The byte 0xE9 announces a three-byte UTF-8 sequence, but the string ends there, so it is not
    // valid text.
    c.Subject.Organization = "caf\xe9";
    return c;
  }());
  CertificateTemplate far_future = MustTemplate([] {
    Config c = LeafConfig();
    // Twenty-four hours later is noon on 1 January 10000, and certificate dates have room for only
    // four year digits.
    c.StartDate = "Dec 31 12:00:00 9999";
    c.Expiry = 24;
    return c;
  }());
  CertificateTemplate no_serial = MustTemplate(LeafConfig());
  // Templates come with a serial already drawn, so it has to be removed by hand to reach this
  // refusal.
  no_serial.SerialNumber.reset();

  // The rows only point at the templates, certificate and keys declared above, which must stay
  // alive until the loop ends.
  const struct {
    const char* name;
    const CertificateTemplate* tmpl;
    X509* parent;
    EVP_PKEY* pub;
    EVP_PKEY* signer;
    const char* error;
  } kCases[] = {
      {"CA key does not match the CA certificate", &leaf, ca.get(), rsa_, other_rsa_,
       "the CA private key does not match the CA certificate's public key"},
      {"DNS name not ASCII", &non_ascii, nullptr, rsa_, rsa_,
       "DNS name \"bücher.example\" is not plain ASCII"},
      {"Ed448 signer", &leaf, nullptr, rsa_, ed448.get(),
       "signing key: unsupported key type ED448"},
      {"Ed448 subject key", &leaf, ca.get(), ed448.get(), rsa_,
       "public key: unsupported key type ED448"},
      {"secp256k1 signer", &leaf, nullptr, rsa_, k256.get(),
       "signing key: unsupported elliptic curve secp256k1"},
      {"subject value not UTF-8", &bad_utf8, nullptr, rsa_, rsa_,
       "subject O value is not valid UTF-8"},
      {"validity past year 9999", &far_future, nullptr, rsa_, rsa_,
       "validity date in year 10000 cannot be encoded"},
      {"no serial number", &no_serial, nullptr, rsa_, rsa_, "no serial number given"},
      {"no key", &leaf, nullptr, nullptr, rsa_, "no key given"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto der = CreateCertificate(*k.tmpl, k.parent, k.pub, k.signer);
    ASSERT_FALSE(der.has_value());
    EXPECT_EQ(der.error().Text(), k.error);
    // OpenSSL's error queue outlives the call that filled it. An entry left here could be taken
    // for the failure of a later, unrelated call on the same thread.
    EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left behind";
  }
}

TEST_F(CertTest, SaveCertificateWritesOnePemBlock) {
  testing::TempDir dir;
  Config c = LeafConfig();
  c.CertFile = dir.File("node1.pem");
  auto der = CreateCertificate(MustTemplate(c), nullptr, rsa_, rsa_);
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  ASSERT_TRUE(saveCertificate(c, *der).has_value());
  EXPECT_TRUE(TakeLog().empty());
  // Octal 0400: the owner may read the file, and nobody has write permission.
  EXPECT_EQ(testing::FileMode(c.CertFile), 0400);
  const std::string pem = testing::ReadFileOrDie(c.CertFile);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix
  // without scanning the rest of the text.
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  // The BIO reads from the string's memory without copying it, so pem must outlive bio and stay
  // unchanged.
  platform::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr back(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(back);
  // Comparing the certificate read back with the one parsed from the DER bytes shows that nothing
  // was lost on the way through PEM.
  EXPECT_EQ(X509_cmp(back.get(), Parse(*der).get()), 0);
}

TEST_F(CertTest, SaveCertificateFailures) {
  testing::TempDir dir;
  // An empty DER sequence, not a certificate. That is enough here, because both expected failures
  // are about the path.
  const std::vector<uint8_t> der = {0x30, 0x00};
  Config c = LeafConfig();
  // The directory is never created, so the file cannot be opened, and saving must not create the
  // directory either.
  c.CertFile = dir.File("missing-dir/node1.pem");
  auto saved = saveCertificate(c, der);
  ASSERT_FALSE(saved.has_value());
  // Only the path is looked for in the message; the rest of its wording is left open.
  EXPECT_NE(saved.error().Text().find(c.CertFile), std::string::npos) << saved.error().Text();
  EXPECT_EQ(testing::WithErrorLines(TakeLog(), saved),
            std::vector<std::string>{"E Failed to save certificate: " + saved.error().Text()});
  // A mode of -1 stands for no file: a failed save leaves nothing at the path.
  EXPECT_EQ(testing::FileMode(c.CertFile), -1);

  c.CertFile = "";
  saved = saveCertificate(c, der);
  ASSERT_FALSE(saved.has_value());
  // Checked by identity as well as by text, so callers can tell a missing path from a failed write
  // without comparing messages.
  EXPECT_TRUE(Is(saved.error(), auth::pemutil::ErrNoFilePath));
  EXPECT_EQ(testing::WithErrorLines(TakeLog(), saved),
            std::vector<std::string>{"E Failed to save certificate: no file path provided"});
}

}  // namespace
}  // namespace orvane::run
