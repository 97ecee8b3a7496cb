// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace orvane::platform {

// Returned by Parse when the command line asks for the usage summary (-h, -help).
inline constexpr Sentinel ErrHelp{"help requested"};

// A set of command-line options. Components register their options during
// start-up; the entry parses the command line once. Syntax: one or two leading
// dashes, the value after "=" or as the next argument; parsing stops at the first
// non-option argument or after a lone "--", and what remains is not interpreted.
class FlagSet {
 public:
  // Takes the value text; an error refuses the value (its text follows
  // "invalid value ... for option -name: " in the report).
  using Setter = std::function<Result<void>(std::string_view value)>;
  // Renders the option's current value for the usage summary.
  using Printer = std::function<std::string()>;

  // `program` names the tool in the usage summary.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers option `name` (without dashes). Its default, shown in the usage
  // summary, is what `current` prints now. A name registered twice is a
  // programming error: a message goes to stderr and the process aborts.
  void Register(std::string_view name, std::string_view usage, Setter set, Printer current);
  // Registers a text option and returns its value, owned by the set and valid
  // for the set's lifetime; every accepted value is stored as given.
  const std::string* RegisterString(std::string_view name, std::string_view default_value,
                                    std::string_view usage);
  // Registers a switch: "-name" alone sets it, "-name=false" (or 0, f, F,
  // FALSE, False) clears it and "-name=true" (1, t, T, TRUE, True) sets it; it
  // never takes the next argument as its value. Returns the value, owned by the set.
  const bool* RegisterBool(std::string_view name, std::string_view usage);

  // Text printed after the option list in the usage summary (ends with a line feed).
  void SetUsageFooter(std::string footer) { footer_ = std::move(footer); }

  // Parses `args` (the arguments after the program name), applying each value as
  // it is met. Errors: ErrHelp for -h/-help; otherwise an error whose text is the
  // line to report, naming the option. Marks the set as parsed in any case.
  [[nodiscard]] Result<void> Parse(const std::vector<std::string>& args);
  // Parse, then report: on -h/-help the usage summary goes to `diag` and 0 comes
  // back; on an error its line and the usage summary go to `diag` and 2 comes
  // back; on success nothing is written and nullopt comes back.
  [[nodiscard]] std::optional<int> ParseAndReport(const std::vector<std::string>& args,
                                                  std::FILE* diag);
  // For main: parses argv[1..] and, on help or error, reports to stderr and
  // exits with status 0 or 2. Returns only after a successful parse.
  void ParseOrExit(int argc, char** argv);

  // Writes the usage summary: every option in name order with its usage text and
  // its default when that is not empty.
  void PrintUsage(std::FILE* out) const;

  // Whether Parse has run.
  bool Parsed() const { return parsed_.load(std::memory_order_acquire); }
  // Test seam: pretends the command line was (or was not) parsed.
  void SetParsedForTest(bool parsed) { parsed_.store(parsed, std::memory_order_release); }

  // The arguments left after parsing stopped (not interpreted by the tool).
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string usage;
    std::string default_value;
    Setter set;
    Printer current;
    std::unique_ptr<std::string> storage;  // for RegisterString
    std::unique_ptr<bool> switch_storage;  // for RegisterBool; also marks a switch
  };

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::string footer_;
  std::atomic<bool> parsed_{false};
};

// The process's one option set, on which every component registers at start-up.
// Never destroyed, so registrations from static initialisers are always safe.
FlagSet& CommandLine();

}  // namespace orvane::platform
