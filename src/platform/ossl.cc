#include "platform/ossl.h"

#include <openssl/err.h>

#include <string>

namespace orvane::platform {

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
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      text.append(" (").append(data).append(")");
    }
    first = false;
  }
  return Error::New(std::move(text));
}

void ClearOsslErrors() { ERR_clear_error(); }

}  // namespace orvane::platform
