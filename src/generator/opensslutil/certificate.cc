// Issuing a certificate through the openssl program: the configuration text
// goes to a private temporary file, passwords through pipes, and the DER
// certificate comes back on standard output.

#include <openssl/err.h>
#include <openssl/x509.h>

#include "generator/opensslutil/config.h"
#include "generator/opensslutil/genkey.h"
#include "generator/opensslutil/run.h"
#include "platform/fs.h"
#include "platform/ossl.h"

namespace orvane::generator::opensslutil {

using platform::Fail;

namespace {

std::string tempDirPrefix() { return platform::TempDir() + "/"; }

// Appends the password items and feeds the passphrase on standard input.
void addPassin(platform::RunSpec& run_spec, const Secret& passphrase) {
  if (!passphrase.empty()) {
    run_spec.argv.emplace_back("-passin");
    run_spec.argv.emplace_back("stdin");
    run_spec.stdin_feed = createPasswordReader(passphrase);
  }
}

// The run's standard output as the certificate, when it is exactly one DER
// certificate: an openssl that exits 0 without one must not end up as an
// empty or broken certificate file.
Result<std::vector<uint8_t>> certificateFrom(const Secret& out, std::string_view message) {
  const unsigned char* p = out.data();
  platform::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(out.size())));
  if (!cert || p != out.data() + out.size()) {
    ERR_clear_error();
    return Fail(runError(message, platform::Error::New("no DER certificate on standard output")));
  }
  return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

}  // namespace

Result<std::vector<uint8_t>> Config::CreateCertificate(const Secret& passphrase,
                                                       const Runner& run) const {
  auto cnf = platform::CreateTemp(tempDirPrefix(), "openssl.cnf");
  if (!cnf) {
    return Fail(cnf.error());
  }
  if (auto w = platform::WriteAll(cnf->fd().get(), OpenSSLCnf, cnf->path()); !w) {
    return Fail(w.error());
  }
  if (int err = cnf->fd().Close(); err != 0) {
    return Fail(platform::OsError("close", cnf->path(), err));
  }
  // The temporary file goes away with `cnf` on every path.
  return IsSelfSigned ? createSelfSignedCert(cnf->path(), passphrase, run)
                      : createSignedCert(cnf->path(), passphrase, run);
}

Result<std::vector<uint8_t>> Config::createSelfSignedCert(const std::string& cnf_path,
                                                          const Secret& passphrase,
                                                          const Runner& run) const {
  // -utf8: subject values are UTF-8, as configured.
  platform::RunSpec run_spec =
      opensslRun({"req", "-x509", "-key", KeyFile, "-outform", "DER", "-config", cnf_path,
                  "-extensions", Extension, "-days", Days, "-set_serial", Serial, "-utf8"});
  addPassin(run_spec, passphrase);
  run_spec.capture_stdout = true;
  auto der = run(run_spec);
  if (!der) {
    return Fail(runError(kMsgSelfSigned, der.error()));
  }
  return certificateFrom(*der, kMsgSelfSigned);
}

Result<std::vector<uint8_t>> Config::createSignedCert(const std::string& cnf_path,
                                                      const Secret& passphrase,
                                                      const Runner& run) const {
  auto csr = platform::CreateTemp(tempDirPrefix(), "child.csr");
  if (!csr) {
    return Fail(csr.error());
  }
  csr->fd().Close();  // openssl writes the request by its path

  platform::RunSpec request = opensslRun({"req", "-new", "-key", KeyFile, "-out", csr->path(),
                                          "-config", cnf_path, "-days", Days, "-utf8"});
  addPassin(request, passphrase);
  if (auto r = run(request); !r) {
    return Fail(runError(kMsgRequest, r.error()));
  }

  platform::RunSpec sign =
      opensslRun({"x509", "-req", "-in", csr->path(), "-set_serial", Serial, "-CA", SignerCertFile,
                  "-CAkey", SignerKeyFile, "-extfile", cnf_path, "-extensions", Extension, "-days",
                  Days, "-outform", "DER"});
  addPassin(sign, passphrase);
  sign.capture_stdout = true;
  auto der = run(sign);
  if (!der) {
    return Fail(runError(kMsgSigned, der.error()));
  }
  return certificateFrom(*der, kMsgSigned);
}

}  // namespace orvane::generator::opensslutil
