// SPDX-License-Identifier: Apache-2.0
#pragma once

// Test doubles for the openssl program: a script named "openssl" placed first
// on PATH that records each argument vector and then runs the real program,
// or stands in for it entirely.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace orvane::testing {

inline constexpr char kRealOpenssl[] = "/usr/bin/openssl";

// Sets PATH for the lifetime of the object and restores it afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) {
      old_ = old;
    }
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

  static std::string Current() {
    const char* p = std::getenv("PATH");
    return p != nullptr ? p : "";
  }

 private:
  std::optional<std::string> old_;
};

// An "openssl" script in its own directory, first on PATH while it lives.
// Every call appends one line to a log, in one write so that calls running
// side by side never mix their lines: the argument count, then each argument
// after a tab. `body` runs after the logging line.
class FakeOpenssl {
 public:
  // The recording wrapper around the real program.
  FakeOpenssl() : FakeOpenssl(std::string("exec ") + kRealOpenssl + " \"$@\"\n") {}

  explicit FakeOpenssl(const std::string& body) : path_(dir_.path() + ":" + ScopedPath::Current()) {
    WriteFileOrDie(dir_.File("openssl"),
                   "#!/bin/sh\n"
                   "orvane_call=$#; for a in \"$@\"; do orvane_call=\"$orvane_call\t$a\"; done\n"
                   "printf '%s\\n' \"$orvane_call\" >> '" +
                       Log() + "'\n" + body,
                   0755);
    WriteFileOrDie(Log(), "", 0600);
  }

  std::string Log() const { return dir_.File("calls.log"); }
  std::string LogText() const { return ReadFileOrDie(Log()); }

  // The argument vectors recorded so far (program name excluded).
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(LogText());
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> fields;
      size_t start = 0;
      for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) {
          break;
        }
        start = tab + 1;
      }
      size_t count = std::stoul(fields.front());
      fields.erase(fields.begin());
      EXPECT_EQ(fields.size(), count) << "argument with a tab or newline in: " << line;
      calls.push_back(std::move(fields));
    }
    return calls;
  }

  // Calls() without the provider listing that starts every FIPS run: the
  // cryptographic steps alone.
  std::vector<std::vector<std::string>> StepCalls() const {
    std::vector<std::vector<std::string>> calls = Calls();
    std::erase(calls, std::vector<std::string>{"list", "-providers"});
    return calls;
  }

 private:
  TempDir dir_;
  ScopedPath path_;
};

}  // namespace orvane::testing
