// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvane::testing {

// An `openssl s_server -www` on 127.0.0.1 with a port the system picks, for
// one connection, started in `dir` with `args` added (certificate, key,
// client verification, ciphers). Killed when the object goes, should it still
// run; it ends by itself after 30 seconds.
class TlsServer {
 public:
  TlsServer(const std::string& dir, const std::vector<std::string>& args);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // The port from the server's "ACCEPT 127.0.0.1:PORT" line; empty when it
  // did not come up within ten seconds.
  std::string Port() const;
  // What the server printed so far (standard output and error).
  std::string Output() const;

 private:
  std::string out_;
  pid_t pid_ = -1;
};

}  // namespace orvane::testing
