// Flags of a command: typed values bound to variables the caller owns, in the
// long and shorthand forms users know from platform tools ("--output json",
// "-ojson", "-vq", "--timeout=30s").
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/strconv/strconv.h"

namespace cmdline {

// The value of one flag. Implement it to add a kind of flag.
class Value {
 public:
  virtual ~Value() = default;
  // Parses `text` and stores it in the bound variable. The error text ends up
  // after "invalid argument ... flag: ".
  virtual base::Result<void> Set(std::string_view text) = 0;
  // The current value as text; at declaration this is the default shown in help.
  virtual std::string Text() const = 0;
  // The kind's name ("string", "bool", "duration", "stringSlice", ...). Help
  // shows it after the flag name ("bool" shows nothing, "stringSlice" shows
  // "strings"; the integers show their width: "int", "int32", "int64"), and a
  // "string" default is shown quoted.
  virtual std::string_view Type() const = 0;
  // Whether `defaultText` means "nothing", so help leaves out "(default ...)".
  virtual bool IsZero(std::string_view defaultText) const;
};

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  std::string usage;
  std::unique_ptr<Value> value;
  std::string defaultText;  // value->Text() at declaration
  // The value taken when the flag is given without one ("true" for bools);
  // empty means a value is required.
  std::string impliedValue;
  std::string deprecated;  // non-empty: accepted with a notice, hidden from help
  bool hidden = false;
  bool required = false;
  // The value may be a secret: a value that does not parse is refused without being shown.
  bool secret = false;
  bool changed = false;  // given on the command line
};

// The flags declared on one command, in declaration order. Declaring sets the
// bound variable to the default. Names are unique within a command and with
// the persistent flags it inherits; a clash is a programming error that the
// caller's tree check should catch.
class FlagSet {
 public:
  Flag& Add(std::unique_ptr<Value> value, std::string_view name, char shorthand,
            std::string_view usage);
  Flag& BoolVar(bool& target, std::string_view name, char shorthand, bool def,
                std::string_view usage);
  Flag& StringVar(std::string& target, std::string_view name, char shorthand, std::string_view def,
                  std::string_view usage);
  Flag& IntVar(int& target, std::string_view name, char shorthand, int def, std::string_view usage);
  Flag& Int32Var(std::int32_t& target, std::string_view name, char shorthand, std::int32_t def,
                 std::string_view usage);
  Flag& Int64Var(std::int64_t& target, std::string_view name, char shorthand, std::int64_t def,
                 std::string_view usage);
  Flag& DurationVar(std::chrono::nanoseconds& target, std::string_view name, char shorthand,
                    std::chrono::nanoseconds def, std::string_view usage);
  // Comma-separated (CSV quoting allowed) and repeatable: "-l a,b -l c" gives
  // {a, b, c}; the first use replaces the default.
  Flag& StringSliceVar(std::vector<std::string>& target, std::string_view name, char shorthand,
                       std::vector<std::string> def, std::string_view usage);
  // Repeatable, never split.
  Flag& StringArrayVar(std::vector<std::string>& target, std::string_view name, char shorthand,
                       std::vector<std::string> def, std::string_view usage);
  // "k=v,k2=v2", repeatable; the first use replaces the default.
  Flag& StringToStringVar(std::map<std::string, std::string>& target, std::string_view name,
                          char shorthand, std::map<std::string, std::string> def,
                          std::string_view usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c) const;
  // False when there is no such flag.
  bool MarkHidden(std::string_view name);
  bool MarkDeprecated(std::string_view name, std::string_view message);
  bool MarkRequired(std::string_view name);

  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The aligned help lines of `flags` ("  -o, --output string   usage (default \"text\")"),
// sorted by name, hidden flags left out; each line ends with a newline.
std::string FlagUsages(std::vector<const Flag*> flags);

// Parses `args` against `flags` (the executing command's, inherited ones
// included) and returns the positional arguments in order. Flags may stand
// between positional arguments; "--" ends the flags. Notices of deprecated
// flags go to `notices`.
base::Result<std::vector<std::string>> ParseFlags(std::span<Flag* const> flags,
                                                  std::span<const std::string> args,
                                                  std::ostream& notices);

// Go's %q: a double-quoted text with escapes.
inline std::string Quote(std::string_view text) { return strconv::Quote(text); }

}  // namespace cmdline
