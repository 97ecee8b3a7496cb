// SPDX-License-Identifier: Apache-2.0
#include "engine/opensslutil/sign.h"

#include <openssl/x509.h>

#include <algorithm>

#include "platform/ossl.h"
#include "x509/san.h"

namespace orvane::engine::opensslutil {

using platform::Error;
using platform::Fail;

namespace {

// Signs data and builds certificate requests by running openssl on an in-memory key. Both entry
// points encode the key as DER, feed it on descriptor 3, which this path names for the child, and
// return the captured standard output as bytes. Names are checked before the key is encoded, so a
// refused request starts no run.
constexpr std::string_view kKeyPipe = "/dev/fd/3";

// The private key as DER, for the pipe.
Result<Secret> keyDer(EVP_PKEY* key) {
  return platform::ToDer<i2d_PrivateKey, Secret>(key, "encoding the key for the openssl program");
}

// DNS names and IP texts only: a comma, slash or equals sign would change
// what the command line says.
bool plainName(std::string_view name) {
  // The unsigned char parameter matters: isalnum is undefined for negative values, which bytes
  // above 127 could otherwise become.
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '*' || c == ':' || c == '_';
  });
}

}  // namespace

Result<std::vector<uint8_t>> SignSha256(EVP_PKEY* key, std::string_view data, const Runner& run) {
  auto der = keyDer(key);
  if (!der) {
    return Fail(der.error());
  }
  platform::RunRequest step = OpensslRun({"dgst", "-sha256", "-keyform", "DER", "-sign", kKeyPipe});
  step.stdin_feed = platform::Feed{.bytes = data};
  // The feed only borrows the bytes, so `der` must stay alive until the run returns.
  step.fd3_feed = platform::Feed{.bytes = der->view()};
  step.capture_stdout = true;
  auto sig = run(step);
  if (!sig) {
    return Fail(RunError("failed to sign", sig.error()));
  }
  return std::vector<uint8_t>(sig->data(), sig->data() + sig->size());
}

Result<std::vector<uint8_t>> CreateRequest(const x509::CertificateRequestTemplate& tmpl,
                                           EVP_PKEY* key, const Runner& run) {
  std::string names;
  for (const std::string& dns : tmpl.DNSNames) {
    names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const x509::IPAddress& ip : tmpl.IPAddresses) {
    names += (names.empty() ? "IP:" : ",IP:") + x509::FormatIPAddress(ip);
  }
  const std::string& cn = tmpl.Subject.CommonName;
  // An empty common name is allowed and becomes the subject "/", but an empty DNS name is refused.
  // A common name such as "a/O=b" fails on the slash, which would otherwise start a second subject
  // attribute.
  if ((!cn.empty() && !plainName(cn)) ||
      !std::ranges::all_of(tmpl.DNSNames, [](const std::string& n) { return plainName(n); })) {
    return Fail(Error::New("failed to create certificate request: a name that is no DNS name"));
  }
  auto der = keyDer(key);
  if (!der) {
    return Fail(der.error());
  }
  const std::string subject = "/CN=" + cn;
  const std::string san = "subjectAltName=" + names;
  platform::RunRequest step =
      OpensslRun({"req", "-new", "-keyform", "DER", "-key", kKeyPipe, "-sha256", "-outform", "DER",
                  "-subj", cn.empty() ? std::string_view("/") : std::string_view(subject)});
  // Without names the option is left out, since openssl rejects an empty subjectAltName value.
  if (!names.empty()) {
    step.argv.insert(step.argv.end(), {"-addext", san});
  }
  step.fd3_feed = platform::Feed{.bytes = der->view()};
  step.capture_stdout = true;
  auto csr = run(step);
  if (!csr) {
    return Fail(RunError(kMsgRequest, csr.error()));
  }
  return std::vector<uint8_t>(csr->data(), csr->data() + csr->size());
}

}  // namespace orvane::engine::opensslutil
