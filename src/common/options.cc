/*
 * Registers options in a name-ordered map, fills their values from the command line and reads them
 * back. addText and addBoolean store each option with its default and its usage text. parse walks
 * the arguments from the front, overwriting stored values, and returns the arguments it did not
 * consume. text and boolean read the results, and usage lists every option in name order.
 */
#include "common/options.h"

#include <cassert>
#include <cstddef>
#include <utility>

namespace pelto {

namespace {

// Adds the quotes without escaping anything inside, so the text shows exactly as given.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

}  // namespace

Result<bool> parseBooleanText(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return Error("not a boolean: " + quoted(text));
}

void OptionSet::addText(std::string name, std::string defaultValue, std::string help) {
  Option option;
  option.text = defaultValue;
  // Kept quoted so that usage shows an empty default as "" instead of nothing.
  option.defaultText = quoted(defaultValue);
  option.help = std::move(help);
  // A duplicate name keeps the first option: the assert stops debug builds, and other builds drop
  // the second one silently.
  [[maybe_unused]] bool inserted = options_.emplace(std::move(name), std::move(option)).second;
  assert(inserted);
}

void OptionSet::addBoolean(std::string name, bool defaultValue, std::string help) {
  Option option;
  option.isBoolean = true;
  option.flag = defaultValue;
  option.defaultText = defaultValue ? "true" : "false";
  option.help = std::move(help);
  [[maybe_unused]] bool inserted = options_.emplace(std::move(name), std::move(option)).second;
  assert(inserted);
}

Result<std::vector<std::string>> OptionSet::parse(const std::vector<std::string>& args) {
  size_t next = 0;
  while (next < args.size()) {
    std::string_view arg = args[next];
    // The length check also makes arg[1] below safe to read.
    if (arg.size() < 2 || arg[0] != '-') break;  // "" and "-" are arguments
    ++next;
    if (arg == "--") break;

    // One or two dashes are stripped the same way: "--port=80" gives the body "port=80", so the
    // name is "port" and the value is "80".
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Error("bad option syntax: " + std::string(arg), ErrorCode::kOptionInvalid);
    }
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }

    auto it = options_.find(name);
    if (it == options_.end()) {
      // Only reached when no option named h or help was added.
      if (name == "h" || name == "help")
        return Error("help requested", ErrorCode::kOptionHelpRequested);
      return Error("option provided but not defined: -" + std::string(name),
                   ErrorCode::kOptionInvalid);
    }
    Option& option = it->second;
    if (option.isBoolean) {
      // A bare boolean never takes the next argument: "-v false" sets true and leaves "false" as
      // the first remaining argument.
      if (!hasValue) {
        option.flag = true;
        continue;
      }
      Result<bool> parsed = parseBooleanText(value);
      if (!parsed) {
        return Error("invalid boolean value " + quoted(value) + " for -" + std::string(name),
                     ErrorCode::kOptionInvalid);
      }
      option.flag = *parsed;
      continue;
    }
    if (!hasValue) {
      // Without '=', the next argument is taken even if it starts with '-': "-out -x" sets out to
      // "-x".
      if (next == args.size()) {
        return Error("option needs an argument: -" + std::string(name), ErrorCode::kOptionInvalid);
      }
      value = args[next++];
    }
    option.text = std::string(value);
  }
  // next is already past a consumed "--", so it is not returned.
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
}

const OptionSet::Option& OptionSet::find(std::string_view name) const {
  auto it = options_.find(name);
  assert(it != options_.end());
  return it->second;
}

const std::string& OptionSet::text(std::string_view name) const {
  const Option& option = find(name);
  assert(!option.isBoolean);
  return option.text;
}

bool OptionSet::boolean(std::string_view name) const {
  const Option& option = find(name);
  assert(option.isBoolean);
  return option.flag;
}

std::string OptionSet::usage() const {
  std::string out = "Usage of " + programName_ + ":\n";
  for (const auto& [name, option] : options_) {
    // One entry, for example: "  -port <text>  default "80"", then its help on the next line.
    out += "  -" + name + (option.isBoolean ? " (boolean)" : " <text>");
    out += "  default " + option.defaultText + "\n";
    out += "      " + option.help + "\n";
  }
  return out;
}

}  // namespace pelto
