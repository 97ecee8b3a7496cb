// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where the answers to the CA's challenges go for the length of a run: the
// tool's own http-01 responder, token files under a web root, or a DNS hook.
// Each removes what it put in place when it is destroyed, on every path.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace orvane::issuer::acme {

using platform::Result;

class ChallengeSolver {
 public:
  virtual ~ChallengeSolver() = default;
  // "http-01" or "dns-01".
  virtual std::string_view Type() const = 0;
  // Puts the answer for `identifier` in place: for http-01 `token` answered
  // with `key_authorization`, for dns-01 the TXT record of `key_authorization`.
  [[nodiscard]] virtual Result<void> Present(const std::string& identifier,
                                             const std::string& token,
                                             const std::string& key_authorization) = 0;
  // Takes away everything Present put in place (also done when destroyed).
  virtual void CleanUp() = 0;
};

// The http-01 responder on `listen` ("[::]:80", "127.0.0.1:5002"): bound to
// that address only, answering GET /.well-known/acme-challenge/TOKEN for the
// run's tokens and 404 for anything else; stopped when destroyed.
[[nodiscard]] Result<std::unique_ptr<ChallengeSolver>> NewHttpResponder(const std::string& listen);

// http-01 through files under `webroot`/.well-known/acme-challenge/; the
// folders it had to create are removed with the files.
std::unique_ptr<ChallengeSolver> NewWebroot(std::string webroot);

// dns-01 through the program `argv` with "add"|"remove" NAME VALUE appended,
// NAME being _acme-challenge.IDENTIFIER; run like every child of the tool.
std::unique_ptr<ChallengeSolver> NewDnsHook(std::vector<std::string> argv,
                                            std::chrono::milliseconds deadline);

}  // namespace orvane::issuer::acme
