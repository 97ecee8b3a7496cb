// SPDX-License-Identifier: Apache-2.0
#include "x509/cert_compare.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/ossl.h"
#include "support/keys.h"
#include "x509/builder.h"
#include "x509/san.h"

namespace orvane::x509 {
namespace {

using std::chrono::days;
using std::chrono::hours;

// A leaf of the auth group: subject, names, every extension kind a run issues.
CertificateTemplate Asked() {
  CertificateTemplate t;
  t.Subject.Organization = {"Example Corp"};
  t.Subject.CommonName = "leaf";
  t.Subject.SerialNumber = "ds-1";
  // The cases below need the DNS name to land in DNSNames, where they call front(), and clear
  // IPAddresses along with it.
  AddSubjectAltNames({"leaf.example.test", "10.0.0.1"}, t);
  t.BasicConstraintsValid = true;
  t.KeyUsage = KeyUsageDigitalSignature;
  t.ExtKeyUsage = {ExtKeyUsage::ClientAuth};
  // The cases change this entry as ExtraExtensions[0], so it has to stay first.
  t.ExtraExtensions = {{std::string(kGroupAttributeOid), false, {0x00}}};
  // Certificate times carry whole seconds, so the fraction is dropped here.
  t.NotBefore = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  t.NotAfter = t.NotBefore + days(365);
  t.SerialNumber = platform::BigNum(BN_new());
  BN_set_word(t.SerialNumber.get(), 7);
  return t;
}

// With no parent and the same shared key passed twice, the result is self-signed: its issuer is
// its own subject. It is null when the DER does not parse, so callers assert on it before use.
platform::X509Ptr Issue(const CertificateTemplate& t) {
  auto der = CreateCertificate(t, nullptr, testing::SharedRsaKey(), testing::SharedRsaKey());
  EXPECT_TRUE(der.has_value()) << (der ? "" : der.error().Text());
  // d2i_X509 advances the pointer it is given, hence a separate variable.
  const unsigned char* p = der->data();
  return platform::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
}

// A certificate issued from the template as asked, or changed one way,
// against the template as asked: each change is caught and named.
TEST(CheckAgainstTemplateTest, EachDifferenceIsNamed) {
  // Built once and left unchanged; the issued template is built anew in each round, a moment later
  // by the clock, which the accepted tolerance of some hours absorbs.
  const CertificateTemplate asked = Asked();
  const struct {
    const char* name;
    std::function<void(CertificateTemplate&)> change;
    const char* error;  // empty: accepted
  } kCases[] = {
      {"as asked", [](CertificateTemplate&) {}, ""},
      {"a few hours off",
       [](CertificateTemplate& t) {
         // Starting 3 hours late and ending 20 hours early makes the validity 23 hours shorter
         // than asked, and that still has to pass.
         t.NotBefore += hours(3);
         t.NotAfter -= hours(20);
       },
       ""},
      {"a name repeated", [](CertificateTemplate& t) { t.DNSNames.push_back(t.DNSNames.front()); },
       ""},
      {"valid a day", [](CertificateTemplate& t) { t.NotAfter = t.NotBefore + days(1); },
       "its validity is not the one asked for"},
      {"started two days late", [](CertificateTemplate& t) { t.NotBefore += days(2); },
       "its validity is not the one asked for"},
      {"another common name", [](CertificateTemplate& t) { t.Subject.CommonName = "other"; },
       "its subject is not the one asked for"},
      {"no key usage", [](CertificateTemplate& t) { t.KeyUsage = 0; },
       "its extensions differ: 2.5.29.15 is missing"},
      {"no alternative names",
       [](CertificateTemplate& t) {
         // Both lists must be emptied: one remaining name would still call for the extension, and
         // the outcome would not be "missing".
         t.DNSNames.clear();
         t.IPAddresses.clear();
       },
       "its extensions differ: 2.5.29.17 is missing"},
      {"group attribute critical",
       [](CertificateTemplate& t) { t.ExtraExtensions[0].Critical = true; },
       "its extensions differ: 1.3.6.1.5.5.7.10.4 is critical"},
      {"an extension nobody asked for",
       [](CertificateTemplate& t) {
         // Appended after the group attribute, which stays as asked, so the new OID is the sole
         // difference to report.
         t.ExtraExtensions.push_back({"1.2.3.4", false, {0x05, 0x00}});
       },
       "its extensions differ: 1.2.3.4 is not asked for"},
      {"a CA", [](CertificateTemplate& t) { t.IsCA = true; },
       "its basicConstraints is not the one asked for"},
      {"other key usage", [](CertificateTemplate& t) { t.KeyUsage |= KeyUsageKeyEncipherment; },
       "its keyUsage is not the one asked for"},
      {"server usage", [](CertificateTemplate& t) { t.ExtKeyUsage = {ExtKeyUsage::ServerAuth}; },
       "its extKeyUsage is not the one asked for"},
      {"another name", [](CertificateTemplate& t) { t.DNSNames = {"other.example.test"}; },
       "its alternative names are not the ones asked for"},
      {"group value changed", [](CertificateTemplate& t) { t.ExtraExtensions[0].Value = {0x01}; },
       "its extra extensions are not the ones asked for"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh template for each case keeps one change from leaking into the next.
    CertificateTemplate issued = Asked();
    c.change(issued);
    platform::X509Ptr cert = Issue(issued);
    // A failed ASSERT leaves the whole test, so the remaining cases do not run; the trace above
    // names the case that stopped it.
    ASSERT_TRUE(cert);
    auto r = CheckAgainstTemplate(cert.get(), asked, nullptr);
    if (std::string(c.error).empty()) {
      // gtest evaluates the streamed message just when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      // Compares the start of the text alone, so the message may go on with details after the
      // expected words.
      EXPECT_EQ(r.error().Text().substr(0, std::string(c.error).size()), c.error);
    }
  }
}

// The issuer must be the configured one: a self-signed certificate is not
// one issued by another name.
TEST(CheckAgainstTemplateTest, IssuerIsTheConfiguredOne) {
  const CertificateTemplate asked = Asked();
  platform::X509Ptr cert = Issue(asked);
  ASSERT_TRUE(cert);
  // A self-signed certificate carries its own subject as issuer, so passing that name has to
  // succeed.
  EXPECT_TRUE(CheckAgainstTemplate(cert.get(), asked, X509_get_subject_name(cert.get())));
  CertificateTemplate other = Asked();
  // Differs from the asked template in the common name, which is enough to make the issuer name
  // another one.
  other.Subject.CommonName = "some CA";
  platform::X509Ptr ca = Issue(other);
  // The name still belongs to `ca`, which must outlive this call. Subject and extensions match the
  // template, leaving the issuer as the one thing to reject.
  auto r = CheckAgainstTemplate(cert.get(), asked, X509_get_subject_name(ca.get()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "its issuer is not the configured one");
}

}  // namespace
}  // namespace orvane::x509
