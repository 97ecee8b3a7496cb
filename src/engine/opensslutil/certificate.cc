// SPDX-License-Identifier: Apache-2.0
// Issuing a certificate through the openssl program: the configuration text
// goes to a private temporary file, passwords through pipes, and the DER
// certificate comes back on standard output.

#include <openssl/err.h>
#include <openssl/x509.h>

#include "engine/opensslutil/config.h"
#include "engine/opensslutil/genkey.h"
#include "engine/opensslutil/output_check.h"
#include "engine/opensslutil/run.h"
#include "platform/fs.h"
#include "platform/ossl.h"

namespace orvane::engine::opensslutil {

using platform::Fail;
using x509::Extension;

namespace {

std::string tempDirPrefix() { return platform::TempDir() + "/"; }

// Appends the password items and feeds the passphrase on standard input.
void addPassin(platform::RunRequest& request, const Secret& passphrase) {
  if (!passphrase.empty()) {
    request.argv.emplace_back("-passin");
    request.argv.emplace_back("stdin");
    request.stdin_feed = createPasswordReader(passphrase);
  }
}

// An empty name must be asked for on the command line: openssl refuses a
// distinguished-name section without entries.
void addEmptySubject(platform::RunRequest& request, bool empty) {
  if (empty) {
    request.argv.emplace_back("-subj");
    request.argv.emplace_back("/");
  }
}

// The files openssl will open by name are read here first, with the limits of
// every other input: the program itself would wait forever on a FIFO, spin
// on a device, and take minutes over a large file of PEM lines.
Result<void> checkInputFiles(std::initializer_list<const std::string*> paths) {
  for (const std::string* path : paths) {
    if (path->empty()) {
      continue;
    }
    auto contents = platform::ReadSecretFileBounded(
        *path, {.max_bytes = kMaxInputFileBytes, .regular_only = true});
    if (!contents) {
      return Fail(contents.error());
    }
  }
  return {};
}

// The run that prints the DER certificate, which must be one certificate of
// `key`; `what` names the step in its errors.
Result<std::vector<uint8_t>> runCertificate(platform::RunRequest step, const Secret& passphrase,
                                            const EVP_PKEY* key, std::string_view what,
                                            const Runner& run, const CertificateCheck& also) {
  addPassin(step, passphrase);
  step.capture_stdout = true;
  auto der = run(step);
  if (!der) {
    return Fail(RunError(what, der.error()));
  }
  return CheckCertificate(der->view(), key, what, also);
}

}  // namespace

Result<std::vector<uint8_t>> Config::CreateCertificate(const Secret& passphrase,
                                                       const EVP_PKEY* key, const Runner& run,
                                                       const CertificateCheck& also) const {
  if (auto checked = checkInputFiles({&KeyFile, &SignerKeyFile, &SignerCertFile}); !checked) {
    return Fail(checked.error());
  }
  auto cnf = PrivateTempFile(
      "openssl.cnf", {reinterpret_cast<const uint8_t*>(OpenSSLCnf.data()), OpenSSLCnf.size()});
  if (!cnf) {
    return Fail(cnf.error());
  }
  // The temporary file goes away with `cnf` on every path.
  return IsSelfSigned ? createSelfSignedCert(cnf->path(), passphrase, key, run, also)
                      : createSignedCert(cnf->path(), passphrase, key, run, also);
}

Result<std::vector<uint8_t>> Config::createSelfSignedCert(const std::string& cnf_path,
                                                          const Secret& passphrase,
                                                          const EVP_PKEY* key, const Runner& run,
                                                          const CertificateCheck& also) const {
  // -utf8: subject values are UTF-8, as configured.
  platform::RunRequest step =
      OpensslRun({"req", "-x509", "-key", KeyFile, "-outform", "DER", "-config", cnf_path,
                  "-extensions", Extension, "-days", Days, "-set_serial", Serial, "-utf8"});
  addEmptySubject(step, EmptySubject);
  return runCertificate(std::move(step), passphrase, key, kMsgSelfSigned, run, also);
}

Result<std::vector<uint8_t>> Config::createSignedCert(const std::string& cnf_path,
                                                      const Secret& passphrase, const EVP_PKEY* key,
                                                      const Runner& run,
                                                      const CertificateCheck& also) const {
  auto csr = platform::CreateTemp(tempDirPrefix(), "child.csr");
  if (!csr) {
    return Fail(csr.error());
  }
  csr->fd().Close();  // openssl writes the request by its path

  platform::RunRequest request = OpensslRun({"req", "-new", "-key", KeyFile, "-out", csr->path(),
                                             "-config", cnf_path, "-days", Days, "-utf8"});
  addEmptySubject(request, EmptySubject);
  addPassin(request, passphrase);
  if (auto r = run(request); !r) {
    return Fail(RunError(kMsgRequest, r.error()));
  }

  return runCertificate(
      OpensslRun({"x509", "-req", "-in", csr->path(), "-set_serial", Serial, "-CA", SignerCertFile,
                  "-CAkey", SignerKeyFile, "-extfile", cnf_path, "-extensions", Extension, "-days",
                  Days, "-outform", "DER"}),
      passphrase, key, kMsgSigned, run, also);
}

}  // namespace orvane::engine::opensslutil
