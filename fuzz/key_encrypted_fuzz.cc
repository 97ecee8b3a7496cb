// SPDX-License-Identifier: Apache-2.0
// IsKeyFileEncrypted on arbitrary file contents (an in-memory file).
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "auth/pemutil/decode.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("key", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  auto encrypted = orvane::auth::pemutil::IsKeyFileEncrypted(path);
  if (!encrypted) {
    FUZZ_CHECK(!encrypted.error().Text().empty());
  }
  return 0;
}
