// SPDX-License-Identifier: Apache-2.0
// The YAML configuration decoder.
#include "config/config.h"
#include "config/run_files.h"
#include "fuzz_util.h"
#include "platform/yaml.h"

namespace {

// Bytes of text the decoded configuration holds.
size_t textBytes(const orvane::config::Config& c) {
  size_t n = c.StartDate.size() + c.Auth.Group.size() + c.Auth.DatasetID.size() +
             c.Subject.Country.size() + c.Subject.Organization.size() +
             c.Subject.OrganizationalUnit.size() + c.Subject.Locality.size() +
             c.Subject.Province.size() + c.Subject.CommonName.size();
  for (const orvane::config::RunFile& f : orvane::config::RunFiles()) {
    n += f.path(c).size();
  }
  for (const auto& san : c.SubjectAltNames) {
    n += san.size() + 1;  // an empty name still costs an entry
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::config::Config config;
  auto decoded = orvane::config::DecodeConfig(orvane::fuzzing::AsText(data, size), config);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Text().empty());
    return 0;
  }
  // Every value comes from the document's own text or is repeated from it by
  // an alias, and aliases repeat no more than their budget: a small document
  // never decodes into a huge configuration.
  FUZZ_CHECK(textBytes(config) <= size + orvane::platform::YamlAliasBudget(size));
  return 0;
}
