// SPDX-License-Identifier: Apache-2.0
#include "platform/flags.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace orvane::platform {

// Keeps options in a map ordered by name and applies command-line values through each option's
// setter. Registration fills the map and must come before Parse, which refuses names it does not
// find. ParseAndReport turns the outcome into an exit status, and ParseOrExit ends the process
// with it.
FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Register(std::string_view name, std::string_view usage, Setter set, Printer current) {
  // Without this check emplace would silently keep the first entry, and RegisterString or
  // RegisterBool would then replace that entry's storage.
  if (flags_.find(name) != flags_.end()) {
    std::fprintf(stderr, "option -%.*s registered twice\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  Flag flag;
  flag.usage = std::string(usage);
  // Captured now, because after parsing the printer would return the value given by the user.
  // Without a printer the default stays empty and the summary omits it.
  flag.default_value = current ? current() : std::string();
  flag.set = std::move(set);
  flag.current = std::move(current);
  flags_.emplace(std::string(name), std::move(flag));
}

const std::string* FlagSet::RegisterString(std::string_view name, std::string_view default_value,
                                           std::string_view usage) {
  // The callbacks capture the raw pointer. Moving the unique_ptr into the map entry does not move
  // the string, so that pointer stays valid; the entry exists only once Register has returned.
  auto storage = std::make_unique<std::string>(default_value);
  std::string* value = storage.get();
  Register(
      name, usage,
      [value](std::string_view v) -> Result<void> {
        value->assign(v);
        return {};
      },
      [value] { return *value; });
  flags_.find(name)->second.storage = std::move(storage);
  return value;
}

const bool* FlagSet::RegisterBool(std::string_view name, std::string_view usage) {
  auto storage = std::make_unique<bool>(false);
  bool* value = storage.get();
  Register(
      name, usage,
      [value](std::string_view v) -> Result<void> {
        static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
        static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
        for (std::string_view t : kTrue) {
          if (v == t) {
            *value = true;
            return {};
          }
        }
        for (std::string_view f : kFalse) {
          if (v == f) {
            *value = false;
            return {};
          }
        }
        return Fail(Error::New("not a boolean"));
      },
      nullptr);
  // A non-null switch_storage is what tells Parse not to take the next argument and PrintUsage not
  // to show a value.
  flags_.find(name)->second.switch_storage = std::move(storage);
  return value;
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_.store(true, std::memory_order_release);
  // Cleared first, so a failed parse leaves no arguments from an earlier one.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // the first non-option argument ends parsing; a lone "-" is one
    }
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) {
        ++i;  // a lone "--" ends parsing and is consumed
        break;
      }
    }
    // The name is not empty here, so name[0] is valid. Refuses forms such as "---x", "-=v" and
    // "--=v".
    if (name[0] == '-' || name[0] == '=') {
      return Fail(Error::New("bad option syntax: " + arg));
    }
    std::optional<std::string_view> value;
    // Splits at the first '=': "-a=b=c" sets a to "b=c". "-a=" gives an empty value that still
    // counts as present, so the next argument is not taken.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a registered option named h or help takes
      // precedence.
      if (name == "h" || name == "help") {
        return Fail(ErrHelp);
      }
      return Fail(Error::New("unknown option: -" + std::string(name)));
    }
    if (!value && it->second.switch_storage) {
      value = "true";
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return Fail(Error::New("option needs a value: -" + std::string(name)));
      }
      // Taken whatever it looks like: in "-out -v", "-v" becomes the value of out. Advancing i
      // keeps the loop from reading it again as an option.
      value = args[++i];
    }
    // Values are applied one by one, so those set before a failing argument stay in effect.
    if (Result<void> r = it->second.set(*value); !r) {
      return Fail(Error::New("invalid value \"" + std::string(*value) + "\" for option -" +
                             std::string(name) + ": " + r.error().Text()));
    }
  }
  // Here i is the first argument not consumed: the one after "--", the first non-option, or the
  // end, which leaves rest_ empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::optional<int> FlagSet::ParseAndReport(const std::vector<std::string>& args, std::FILE* diag) {
  Result<void> r = Parse(args);
  if (r) {
    return std::nullopt;
  }
  if (Is(r.error(), ErrHelp)) {
    PrintUsage(diag);
    return 0;
  }
  std::fprintf(diag, "%s\n", r.error().Text().c_str());
  PrintUsage(diag);
  return 2;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  if (std::optional<int> status = ParseAndReport(args, stderr)) {
    std::exit(*status);
  }
}

void FlagSet::PrintUsage(std::FILE* out) const {
  std::string text = "Usage: " + program_ + " [options]\nOptions:\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name + (flag.switch_storage ? "" : " value") + "\n        " + flag.usage;
    if (!flag.default_value.empty()) {
      text += " (default \"" + flag.default_value + "\")";
    }
    text += "\n";
  }
  // Added by hand because Parse handles help without a map entry.
  text += "  -h, -help\n        show this summary\n";
  text += footer_;
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

FlagSet& CommandLine() {
  static FlagSet* const set = new FlagSet("orvane-pki");
  return *set;
}

}  // namespace orvane::platform
