// SPDX-License-Identifier: Apache-2.0
#pragma once

// A local ACME CA for tests: pebble with pebble-challtestsrv as its DNS
// (every name on 127.0.0.1), on free loopback ports, its HTTPS certificate
// made here; and background helper processes killed with their owner.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace orvane::testing {

// A free TCP port on 127.0.0.1 (bound and released at once).
int FreePort();

// A program in the background, killed (its process group) when the object
// goes, and with the test process should that die first.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& log_path, const std::string& cwd = "");
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct PebbleOptions {
  bool eab = false;         // requires external account binding, kid "kid-1"
  int alternate_roots = 0;  // chains to further roots, offered through Link
  int authz_reuse = 0;      // percent of valid authorizations an order gets again
};

class Pebble {
 public:
  // Starts both servers under `dir`; Ready() says whether they came up.
  Pebble(const std::string& dir, PebbleOptions options = {});
  ~Pebble();

  bool Ready() const { return ready_; }
  std::string Directory() const;                                  // https://127.0.0.1:PORT/dir
  std::string Roots() const { return dir_ + "/pebble-tls.pem"; }  // trust for its HTTPS
  int HttpPort() const { return http_port_; }                     // where pebble asks for http-01
  std::string ManagementUrl() const;                              // challtestsrv's
  int DnsPort() const { return dns_port_; }                       // challtestsrv's DNS (UDP)
  // How many TXT records challtestsrv's DNS answers for `name`, -1 when it
  // does not answer.
  int TxtRecords(const std::string& name) const;
  // Pebble's issuing root `index` (0: the default chain's), fetched from its
  // management port, written to a file.
  std::string FetchRoot(int index = 0) const;
  static constexpr const char* kEabKey =
      "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";
  static constexpr const char* kBlocked = "blocked.example";

 private:
  std::string dir_;
  int port_ = 0;
  int mgmt_port_ = 0;
  int http_port_ = 0;
  int dns_port_ = 0;
  int cts_mgmt_port_ = 0;
  bool ready_ = false;
  std::vector<Background*> procs_;
};

}  // namespace orvane::testing
