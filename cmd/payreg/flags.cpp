/*
 * Reads arguments from left to right, looks each name up among the defined flags and moves its
 * value into the caller's string. Values are stored as they are met, so those read before an error
 * or a help request stay set.
 */
#include "cmd/payreg/flags.h"

#include <string_view>

namespace payreg {

void FlagSet::String(std::string name, std::string help, std::string* target) {
  flags_.push_back(Flag{std::move(name), std::move(help), target});
}

// When a name was defined twice the first definition wins. The pointer is good only until String
// adds another flag, which may move the vector's elements.
const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

FlagSet::Result FlagSet::Fail(std::string why) {
  error_ = std::move(why);
  return Result::kError;
}

FlagSet::Result FlagSet::Parse(std::span<const char* const> args) {
  error_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument or a lone "-" also ends the flags.
    if (arg.size() < 2 || arg[0] != '-') return Result::kOk;  // first non-flag
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return Result::kOk;  // "--" ends the flags
    }
    std::string_view body = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=v", which have no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return Fail("bad flag syntax: " + std::string(arg));

    std::string name;
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "-password=a=b" gives "a=b" and "-db=" gives an empty value.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    } else {
      name = body;
    }

    const Flag* flag = Find(name);
    if (!flag) {
      if (name == "h" || name == "help") return Result::kHelp;
      return Fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      // The next argument is taken whole even if it starts with a dash: "-coin -db" sets coin to
      // "-db".
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    *flag->target = std::move(value);
  }
  return Result::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag& f : flags_) {
    out += "  -" + f.name + " string\n";
    out += "    \t" + f.help + "\n";
  }
  return out;
}

}  // namespace payreg
