// SPDX-License-Identifier: Apache-2.0
#include "platform/ossl.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <string>

namespace orvane::platform {

// Turns OpenSSL's error queue, object identifiers and curve names into the program's own values.
// OsslError takes errors off the queue oldest first until it is empty, so call it before anything
// else clears the queue.
Error OsslError(std::string_view what) {
  std::string text(what);
  bool first = true;
  unsigned long code;
  const char* data = nullptr;
  int flags = 0;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text.append(first ? ": " : "; ").append(buf);
    // `data` is printable text only when this flag is set.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      text.append(" (").append(data).append(")");
    }
    first = false;
  }
  return Error::New(std::move(text));
}

void ClearOsslErrors() { ERR_clear_error(); }

std::string DottedOid(const ASN1_OBJECT* oid) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, oid, 1);
  if (n < 0) {
    return "?";
  }
  // OBJ_obj2txt returns the full length without the terminator even if it cut the text: 127 fits
  // here, 128 needs the second call with 129 bytes.
  if (static_cast<size_t>(n) < sizeof buf) {
    return std::string(buf, static_cast<size_t>(n));
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), static_cast<int>(big.size()), oid, 1);
  big.resize(static_cast<size_t>(n));
  return big;
}

int AllowedCurveNid(std::string_view name) {
  static constexpr struct {
    std::string_view nist;
    std::string_view sn;
    int nid;
  } kCurves[] = {
      {"P-224", "secp224r1", NID_secp224r1},
      {"P-256", "prime256v1", NID_X9_62_prime256v1},
      {"P-384", "secp384r1", NID_secp384r1},
      {"P-521", "secp521r1", NID_secp521r1},
  };
  for (const auto& curve : kCurves) {
    // The match is exact, so "p-256" yields NID_undef.
    if (name == curve.nist || name == curve.sn) {
      return curve.nid;
    }
  }
  return NID_undef;
}

}  // namespace orvane::platform
