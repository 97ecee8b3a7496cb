// SPDX-License-Identifier: Apache-2.0
// The http-01 responder: it answers the run's tokens only, on the address it
// was given only, and is gone once cleaned up; a listen address it cannot
// use is refused with its text.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "issuer/acme/challenge.h"
#include "support/run_tool.h"

namespace orvane::issuer::acme {
namespace {

using testing::RunProgram;
using testing::ToolRun;

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Status code and body of a GET, "000" when nothing answers.
std::string get(const std::string& url) {
  ToolRun r = RunProgram({"/usr/bin/curl", "-s", "-o", "-", "-w", " %{http_code}", url});
  return r.out;
}

TEST(AcmeResponderTest, AnswersOnlyTheRunsTokensUntilCleanedUp) {
  const int port = freePort();
  auto responder = NewHttpResponder("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(responder) << responder.error().Text();
  ASSERT_TRUE((*responder)->Present("a.test", "tok-1", "tok-1.thumb"));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(get(base + "/.well-known/acme-challenge/tok-1"), "tok-1.thumb 200");
  EXPECT_EQ(get(base + "/.well-known/acme-challenge/tok-2"), "not found 404");
  EXPECT_EQ(get(base + "/tok-1"), "not found 404");
  // Bound to the address given: not on the other loopback addresses.
  EXPECT_EQ(get("http://127.0.0.2:" + std::to_string(port) + "/.well-known/acme-challenge/tok-1"),
            " 000");
  (*responder)->CleanUp();
  EXPECT_EQ(get(base + "/.well-known/acme-challenge/tok-1"), " 000");
}

TEST(AcmeResponderTest, RefusesAddressesItCannotUse) {
  const struct {
    std::string listen;
    std::string want;
  } kCases[] = {
      {"127.0.0.1", "not ADDRESS:PORT"},
      {"127.0.0.1:0", "not ADDRESS:PORT"},
      {"127.0.0.1:http", "not ADDRESS:PORT"},
      {"localhost:8080", "not a numeric address"},
      {"192.0.2.1:" + std::to_string(freePort()), "cannot listen on"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.listen);
    auto responder = NewHttpResponder(c.listen);
    ASSERT_FALSE(responder);
    EXPECT_NE(responder.error().Text().find(c.want), std::string::npos) << responder.error().Text();
  }
}

}  // namespace
}  // namespace orvane::issuer::acme
