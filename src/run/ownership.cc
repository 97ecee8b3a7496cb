// SPDX-License-Identifier: Apache-2.0
#include "run/ownership.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace orvane::run {

using config::AtLine;
using config::Config;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// A numeric id, as chown(1) takes one.
std::optional<unsigned> numericId(const std::string& text) {
  unsigned id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return id;
}

Error refusal(const Config& config, std::string_view key, const std::string& text) {
  return Error::New(AtLine(config, key) + std::string(key) + " " + text);
}

Result<uid_t> resolveOwner(const Config& config) {
  if (auto id = numericId(config.Owner)) {
    return static_cast<uid_t>(*id);
  }
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  const int rc = ::getpwnam_r(config.Owner.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    return Fail(refusal(config, "owner",
                        config.Owner + ": no such user" +
                            (rc != 0 ? std::string(" (") + std::strerror(rc) + ")" : "")));
  }
  return pw.pw_uid;
}

Result<gid_t> resolveGroup(const Config& config) {
  if (auto id = numericId(config.Group)) {
    return static_cast<gid_t>(*id);
  }
  std::vector<char> buf(16384);
  struct group gr;
  struct group* found = nullptr;
  const int rc = ::getgrnam_r(config.Group.c_str(), &gr, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    return Fail(refusal(config, "group",
                        config.Group + ": no such group" +
                            (rc != 0 ? std::string(" (") + std::strerror(rc) + ")" : "")));
  }
  return gr.gr_gid;
}

bool memberOf(gid_t gid) {
  if (gid == ::getegid()) {
    return true;
  }
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
  if (n <= 0 || ::getgroups(n, groups.data()) < 0) {
    return false;
  }
  return std::ranges::find(groups, gid) != groups.end();
}

// The ids of owner and group, each only when configured, refused when this
// process may not give them.
Result<platform::AtomicWriteOptions> resolve(const Config& config) {
  platform::AtomicWriteOptions opts;
  const bool root = ::geteuid() == 0;
  if (!config.Owner.empty()) {
    auto uid = resolveOwner(config);
    if (!uid) {
      return Fail(uid.error());
    }
    if (!root && *uid != ::geteuid()) {
      return Fail(
          refusal(config, "owner", config.Owner + ": only root can give files to another user"));
    }
    opts.owner = *uid;
  }
  if (!config.Group.empty()) {
    auto gid = resolveGroup(config);
    if (!gid) {
      return Fail(gid.error());
    }
    if (!root && !memberOf(*gid)) {
      return Fail(refusal(config, "group",
                          config.Group + ": this user is not a member, and only root can give "
                                         "files to another group"));
    }
    opts.group = *gid;
  }
  return opts;
}

}  // namespace

Result<void> CheckOwnership(const Config& config) {
  auto opts = resolve(config);
  if (!opts) {
    return Fail(opts.error());
  }
  return {};
}

Result<platform::AtomicWriteOptions> OutputWriteOptions(const Config& config,
                                                        std::optional<mode_t> default_mode) {
  auto opts = resolve(config);
  if (!opts) {
    return opts;
  }
  opts->mode = config.Mode ? std::optional<mode_t>(*config.Mode) : default_mode;
  return opts;
}

bool OwnershipDiffers(const Config& config, const std::string& path) {
  if (config.Owner.empty() && config.Group.empty() && !config.Mode) {
    return false;
  }
  struct stat st {};
  auto opts = resolve(config);
  if (!opts || ::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return (opts->owner && st.st_uid != *opts->owner) || (opts->group && st.st_gid != *opts->group) ||
         (config.Mode && (st.st_mode & 07777) != *config.Mode);
}

}  // namespace orvane::run
