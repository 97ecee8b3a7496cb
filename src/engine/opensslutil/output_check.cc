// SPDX-License-Identifier: Apache-2.0
#include "engine/opensslutil/output_check.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "auth/cert.h"
#include "engine/opensslutil/run.h"
#include "x509/cert_compare.h"

namespace orvane::engine::opensslutil {

namespace {

using platform::Error;
using platform::Fail;

// The output is one PEM block labelled `label`: its BEGIN line first, its
// END line last (then at most a line feed), and no other block in between.
bool isSingleBlock(std::string_view pem, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----\n";
  const std::string end = "\n-----END " + std::string(label) + "-----";
  if (!pem.starts_with(begin)) {
    return false;
  }
  if (pem.ends_with("\n")) {
    pem.remove_suffix(1);
  }
  // The size test matters because begin ends and end starts with a line feed: a BEGIN line
  // directly followed by its END line matches both while sharing one. It also keeps the
  // subtraction below from wrapping.
  if (!pem.ends_with(end) || pem.size() < begin.size() + end.size()) {
    return false;
  }
  // The extra 1 keeps the line feed that opens end, so the body stops just before the END dashes.
  // For PRIVATE KEY, begin is 28 bytes and end 26, so a 118-byte text gives a 65-byte body: 64
  // characters and their line feed.
  const std::string_view body =
      pem.substr(begin.size(), pem.size() - begin.size() - end.size() + 1);
  return body.find("-----") == std::string_view::npos;
}

}  // namespace

Result<void> CheckDigest(std::string_view out) {
  // The digest is raw binary, so nothing is trimmed: 32 bytes plus a line feed count as 33 and
  // fail.
  if (out.size() != kDigestBytes) {
    return Fail(
        Error::New("openssl dgst printed " + std::to_string(out.size()) + " bytes, want 32"));
  }
  return {};
}

Result<platform::PKey> CheckGeneratedKey(std::string_view pem, int bits, std::string_view curve) {
  // Parsing comes before the block test so that text which does not parse keeps the loader's own
  // error, without the key generation prefix.
  auto key = auth::LoadKeyPem(auth::PemBytes{pem}, Secret());
  if (!key) {
    return Fail(key.error());
  }
  if (!isSingleBlock(pem, "PRIVATE KEY")) {
    return Fail(
        RunError(kMsgGenerateKey, Error::New("openssl genpkey printed more than one PKCS#8 key")));
  }
  // With a curve given, bits is not looked at.
  if (!curve.empty()) {
    // NID_undef is refused by itself; otherwise an unknown curve name would match a key whose
    // curve also came back as NID_undef.
    const int want = platform::AllowedCurveNid(curve);
    if (want == NID_undef || auth::KeyCurveNid(key->get()) != want) {
      return Fail(RunError(kMsgGenerateKey, Error::New("openssl genpkey printed a key that is not "
                                                       "the EC key on " +
                                                       std::string(curve) + " asked for")));
    }
    return key;
  }
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key->get()) != bits) {
    return Fail(RunError(kMsgGenerateKey, Error::New("openssl genpkey printed a key of " +
                                                     std::to_string(EVP_PKEY_get_bits(key->get())) +
                                                     " bits that is not the RSA key of " +
                                                     std::to_string(bits) + " bits asked for")));
  }
  return key;
}

Result<void> CheckPkcs8(std::string_view pem, const Secret& passphrase, const EVP_PKEY* want) {
  // The label follows from the passphrase, so a plain key printed where an encrypted one was due
  // is refused before it is parsed.
  const std::string_view label = passphrase.empty() ? "PRIVATE KEY" : "ENCRYPTED PRIVATE KEY";
  // Never replace a key file with something that is not this key.
  if (!isSingleBlock(pem, label)) {
    return Fail(RunError(kMsgEncryptKey, Error::New("no PEM key on standard output")));
  }
  auto key = auth::LoadKeyPem(auth::PemBytes{pem}, passphrase);
  if (!key) {
    return Fail(
        RunError(kMsgEncryptKey,
                 Error::New("the key openssl pkcs8 printed does not open: " + key.error().Text())));
  }
  // A null want fails instead of skipping the comparison. EVP_PKEY_eq can also return negative
  // values, for instance for differing key types, so only 1 counts as a match.
  if (want == nullptr || EVP_PKEY_eq(key->get(), want) != 1) {
    // The error queue belongs to the thread; entries left here could show up in the text of a
    // later, unrelated libcrypto error.
    ERR_clear_error();
    return Fail(RunError(kMsgEncryptKey,
                         Error::New("the key openssl pkcs8 printed is not the key it was given")));
  }
  return {};
}

Result<std::vector<uint8_t>> CheckCertificate(std::string_view der, const EVP_PKEY* key,
                                              std::string_view message,
                                              const CertificateCheck& also) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  platform::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed, so p must land on the end: a 900-byte certificate
  // followed by one line feed leaves p one short and is refused.
  if (!cert || p != start + der.size()) {
    ERR_clear_error();
    return Fail(RunError(message, Error::New("no DER certificate on standard output")));
  }
  // This key is borrowed from cert and must not be freed.
  const EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
  if (key == nullptr || cert_key == nullptr || EVP_PKEY_eq(cert_key, key) != 1) {
    ERR_clear_error();
    return Fail(RunError(message, Error::New("the certificate's public key is not the key's")));
  }
  // An empty std::function throws when called, hence the test.
  if (also) {
    if (auto checked = also(cert.get()); !checked) {
      return Fail(checked.error());
    }
  }
  return std::vector<uint8_t>(start, start + der.size());
}

Result<void> CheckIssuedAsAsked(X509* cert, const x509::CertificateTemplate& tmpl, X509* signer,
                                std::string_view message) {
  // The issuer name is borrowed from signer, which must stay alive during this call.
  auto checked = x509::CheckAgainstTemplate(
      cert, tmpl, signer != nullptr ? X509_get_subject_name(signer) : nullptr);
  if (!checked) {
    return Fail(RunError(message, Error::New("the certificate openssl printed is not the one "
                                             "asked for: " +
                                             checked.error().Text())));
  }
  return {};
}

bool FipsProviderActive(std::string_view listing) {
  // Each provider is a line of its name indented by two spaces, followed by
  // its parameters indented further ("    status: active").
  bool in_fips = false;
  while (!listing.empty()) {
    // A last line without a line feed gives npos, which min turns into the remaining length; the
    // same clamp below keeps remove_prefix within the view.
    const size_t end = std::min(listing.find('\n'), listing.size());
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(std::min(end + 1, listing.size()));
    // Exactly two leading spaces mark a provider name, and each such line resets in_fips, so an
    // active status under "default" does not count for "fips".
    if (line.starts_with("  ") && !line.starts_with("   ")) {
      in_fips = line.substr(2) == "fips";
    } else if (in_fips && line.find_first_not_of(' ') != std::string_view::npos &&
               line.substr(line.find_first_not_of(' ')) == "status: active") {
      return true;
    }
  }
  return false;
}

}  // namespace orvane::engine::opensslutil
