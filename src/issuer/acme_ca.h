// SPDX-License-Identifier: Apache-2.0
#pragma once

// The issuer of a certificate from an ACME CA: an order for the template's
// names, answered through the configured challenge, finalized with a request
// signed by the run's key, and checked before it is handed back.

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "issuer/issuer.h"
#include "platform/error.h"
#include "platform/ossl.h"
#include "platform/secret.h"

namespace orvane::issuer {

// The account key as the run found or made it, and what is kept beside it.
struct AcmeAccount {
  std::string key_path;
  platform::PKey key;
  platform::Secret new_pem = {};  // the key file to write when it was made by this run
  std::string state_path;         // the account URL and directory, beside the key
  std::string known_url = {};     // the account URL kept from a run on the same directory
  mode_t key_mode = 0400;         // the modes the two files are written with
  mode_t state_mode = 0600;
};

// What the run fills in from the configuration.
struct AcmeSettings {
  std::string directory;
  std::string roots;  // empty: the system store
  std::string email;
  bool agree_tos = false;
  std::string eab_kid;
  platform::Secret eab_key;  // decoded
  std::string challenge;     // "http-01" or "dns-01"
  std::string listen;
  std::string webroot;
  std::vector<std::string> dns_hook;
  std::string preferred_chain;
};

struct AcmeSetup {
  AcmeSettings settings;
  AcmeAccount account;
};

// The state file's text for `directory` and the account `url`.
std::string AcmeStateText(const std::string& directory, const std::string& url);

// The directory and account URL of a state file's `text`; empty strings
// when it is not one.
std::pair<std::string, std::string> ParseAcmeState(std::string_view text);

// Issues from the CA of `setup` through `engine` (which must outlive the
// issuer). A setup that failed is reported before any key work.
std::unique_ptr<Issuer> NewAcmeCA(const engine::Engine& engine,
                                  std::shared_ptr<const platform::Result<AcmeSetup>> setup);

// The EAB HMAC key from the base64url text of its file (trailing white
// space ignored). Error when it is no such text.
[[nodiscard]] platform::Result<platform::Secret> DecodeEabKey(std::string_view text);

// Revokes the DER certificate `der` with the account of `setup`.
[[nodiscard]] platform::Result<void> RevokeAcme(const AcmeSetup& setup,
                                                const engine::Engine& engine,
                                                std::span<const uint8_t> der);

}  // namespace orvane::issuer
