// SPDX-License-Identifier: Apache-2.0
#include "issuer/self_signed.h"

namespace orvane::issuer {

namespace {

class SelfSigned final : public Issuer {
 public:
  explicit SelfSigned(const engine::Engine& engine) : engine_(engine) {}

  Result<Issued> Issue(const CertificateTemplate& tmpl, const SubjectKey& key) const override {
    // The null signer means there is no CA pair, so the certificate is signed with the subject's
    // own key.
    auto der = engine_.IssueCertificate(tmpl, key, nullptr);
    if (!der) {
      return platform::Fail(der.error());
    }
    // chain keeps its empty default, since no other certificate follows.
    return Issued{.certificate = std::move(*der)};
  }

 private:
  // Borrowed, so the engine must outlive this object.
  const engine::Engine& engine_;
};

}  // namespace

std::unique_ptr<Issuer> NewSelfSigned(const engine::Engine& engine) {
  return std::make_unique<SelfSigned>(engine);
}

}  // namespace orvane::issuer
