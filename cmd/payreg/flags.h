// Single-dash command-line flags holding text values, in the usual form of
// operator tools: "-name value", "-name=value" (two dashes are accepted as
// well). Parsing stops at the first argument that is not a flag, or after
// "--"; such remaining arguments are left alone. "-h" and "-help" ask for
// the usage text unless flags of those names are defined.
//
// Not thread-safe; a FlagSet and the strings it writes belong to one caller.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace payreg {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines the text flag "name". Parse writes its value to *target, which
  // must outlive the FlagSet; *target is not touched when the flag is absent.
  void String(std::string name, std::string help, std::string* target);

  enum class Result {
    kOk,     // all flags read
    kHelp,   // -h or -help was given
    kError,  // malformed command line; error() says why
  };

  // Reads args (the arguments after the program name). A flag given more
  // than once keeps its last value.
  [[nodiscard]] Result Parse(std::span<const char* const> args);

  // The reason of the last kError, e.g. "flag provided but not defined: -x".
  [[nodiscard]] const std::string& error() const { return error_; }

  // "Usage of <program>:" followed by every flag with its help text, one
  // definition per two lines, in the order of definition.
  [[nodiscard]] std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* target;
  };
  [[nodiscard]] const Flag* Find(const std::string& name) const;
  [[nodiscard]] Result Fail(std::string why);

  std::string program_;
  std::vector<Flag> flags_;
  std::string error_;
};

}  // namespace payreg
