// SPDX-License-Identifier: Apache-2.0
#include "issuer/acme/library.h"

#include <dlfcn.h>
#include <sys/auxv.h>

namespace orvane::issuer::acme {

platform::Result<void*> LoadLibrary(const std::string& soname) {
  // A program without a dynamic loader (AT_BASE 0) is statically linked: a
  // shared library would bring a second C library and libcrypto into it.
  if (getauxval(AT_BASE) == 0) {
    return platform::Fail(platform::Error::New(
        "the statically linked tool has no ACME client: use the dynamically linked orvane-pki "
        "(it loads " +
        soname + ")"));
  }
  void* lib = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return platform::Fail(platform::Error::New("loading " + soname + ": " +
                                               (why != nullptr ? why : "unknown reason")));
  }
  return lib;
}

}  // namespace orvane::issuer::acme
