// OptionSet: a small command-line option parser.
//
// Accepted forms: -name value, -name=value, --name value, --name=value; a
// boolean option takes no separate value (-name, -name=false). Parsing stops at
// the first argument that is not an option ("-" counts as an argument); "--"
// ends the options and is consumed. -h and -help ask for the usage text unless
// an option of that name is defined.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelto {

class OptionSet {
 public:
  explicit OptionSet(std::string programName) : programName_(std::move(programName)) {}

  // REQUIRES: `name` is not defined yet, is not empty and has no '=' or
  // leading '-'.
  void addText(std::string name, std::string defaultValue, std::string help);
  void addBoolean(std::string name, bool defaultValue, std::string help);

  // Parses `args` (the program name excluded) and returns the arguments left
  // after the options. On failure the values parsed so far stay set.
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);

  // REQUIRES: `name` was defined with the matching add call.
  const std::string& text(std::string_view name) const;
  bool boolean(std::string_view name) const;

  // "Usage of <program>:" and one entry per option, in name order.
  std::string usage() const;

 private:
  struct Option {
    bool isBoolean = false;
    std::string text;
    bool flag = false;
    std::string defaultText;  // as the usage shows it
    std::string help;
  };
  const Option& find(std::string_view name) const;

  std::string programName_;
  std::map<std::string, Option, std::less<>> options_;
};

// Reads "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false",
// "FALSE", "False"; anything else is an error.
Result<bool> parseBooleanText(std::string_view text);

}  // namespace pelto
