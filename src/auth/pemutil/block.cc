// SPDX-License-Identifier: Apache-2.0
#include <openssl/evp.h>

#include <algorithm>

#include "auth/pemutil/internal.h"

namespace orvane::auth::pemutil {

namespace {
template <size_t N>
bool contains(const std::string_view (&list)[N], std::string_view label) {
  return std::find(std::begin(list), std::end(list), label) != std::end(list);
}
}  // namespace

bool IsPkcs8KeyType(std::string_view label) { return contains(pkcs8KeyTypes, label); }
bool isPrivateKeyPEMType(std::string_view label) { return contains(privateKeyTypes, label); }
bool isCertPemType(std::string_view label) { return label == "CERTIFICATE"; }
bool isValidPEMType(std::string_view label) {
  return contains(privateKeyTypes, label) || contains(publicKeyTypes, label) ||
         label == "CERTIFICATE" || label == "CERTIFICATE REQUEST";
}

Error LabelError(std::string_view label) { return Error::New(std::string(label)); }

Result<void> CheckKeyKind(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
      return {};
    default: {
      const char* name = EVP_PKEY_get0_type_name(key);
      return platform::Fail(
          Error::New(std::string("unsupported key type ") + (name != nullptr ? name : "unknown")));
    }
  }
}

Secret EncodeBlock(const Block& block) {
  Secret out;
  const size_t body_len = block.bytes.size();
  out.reserve(64 + block.type.size() * 2 + body_len * 4 / 3 + body_len / 48 + 8);
  out.append("-----BEGIN ");
  out.append(block.type);
  out.append("-----\n");
  if (!block.headers.empty()) {
    auto proc = block.headers.find("Proc-Type");
    if (proc != block.headers.end()) {
      out.append("Proc-Type: ");
      out.append(proc->second);
      out.append("\n");
    }
    for (const auto& [name, value] : block.headers) {
      if (name != "Proc-Type") {
        out.append(name);
        out.append(": ");
        out.append(value);
        out.append("\n");
      }
    }
    out.append("\n");
  } else if (body_len == 0 && block.type.find(':') != std::string::npos) {
    // An END line right after the BEGIN line would read as a header (its
    // label holds a colon); an empty line keeps the block decodable.
    out.append("\n");
  }
  // 48 input bytes make one 64-character line.
  unsigned char line[65];
  for (size_t off = 0; off < body_len; off += 48) {
    int n = std::min<size_t>(48, body_len - off);
    int len = EVP_EncodeBlock(line, block.bytes.data() + off, n);
    out.append(std::string_view(reinterpret_cast<const char*>(line), static_cast<size_t>(len)));
    out.append("\n");
  }
  OPENSSL_cleanse(line, sizeof line);
  out.append("-----END ");
  out.append(block.type);
  out.append("-----\n");
  return out;
}

}  // namespace orvane::auth::pemutil
