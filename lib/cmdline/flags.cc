/*
 * Binds typed flags to variables the caller owns, reads command-line words into them and prints
 * their help lines. A typed declaration writes the default into the target, wraps a reference to
 * it in a Value and passes that to Add, which records the default's text. ParseFlags finds the
 * flag for a word, settles which text is its value and sends it through setFlag to Value::Set,
 * which stores it in the target, so targets must outlive the parsing. flagValueWords applies the
 * same value rules without setting anything, so the two have to change together.
 */
#include "lib/cmdline/flags.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <ostream>

#include "lib/cmdline/executor.h"
#include "lib/duration/duration.h"

namespace cmdline {

// The fallback for kinds without their own test; of the kinds below only BoolValue relies on it.
// The others accept fewer texts as nothing.
bool Value::IsZero(std::string_view d) const {
  return d.empty() || d == "false" || d == "0" || d == "[]" || d == "<nil>";
}

namespace {

// One CSV record in the rules of Go's encoding/csv reader (comma-separated, fields in double
// quotes may hold commas and doubled quotes), except that the whole text is the record: a line
// break is text of the field it stands in, where the reader would end the record there and
// drop the rest of the value (a certificate given as one value would keep its first line).
base::Result<std::vector<std::string>> readCSV(std::string_view s) {
  std::vector<std::string> fields;
  if (s.empty()) return fields;
  size_t i = 0;
  auto parseError = [s](size_t at, std::string_view what) {
    size_t newline = at == 0 ? std::string_view::npos : s.rfind('\n', at - 1);
    size_t lineStart = newline == std::string_view::npos ? 0 : newline + 1;
    size_t line = 1 + static_cast<size_t>(std::count(s.begin(), s.begin() + lineStart, '\n'));
    return base::failf("parse error on line {}, column {}: {}", line, at - lineStart + 1, what);
  };
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (true) {
        size_t q = s.find('"', i);
        if (q == std::string_view::npos)
          return parseError(s.size(), "extraneous or missing \" in quoted-field");
        field.append(s.substr(i, q - i));
        i = q + 1;
        // A second quote right after the first is one quote of the text and the field goes on.
        // Otherwise the field is closed, and only a comma or the end may follow.
        if (i < s.size() && s[i] == '"') {
          field += '"';
          ++i;
          continue;
        }
        if (i == s.size() || s[i] == ',') break;
        return parseError(i, "extraneous or missing \" in quoted-field");
      }
    } else {
      size_t end = s.find(',', i);
      if (end == std::string_view::npos) end = s.size();
      std::string_view raw = s.substr(i, end - i);
      if (size_t q = raw.find('"'); q != std::string_view::npos)
        return parseError(i + q, "bare \" in non-quoted-field");
      field = raw;
      i = end;
    }
    fields.push_back(std::move(field));
    // The end is tested before the comma is skipped, so a trailing comma adds an empty field: "a,"
    // gives "a" and "".
    if (i == s.size()) return fields;
    ++i;  // the comma
  }
}

// Go's encoding/csv writer, one record, without the line end.
std::string writeCSV(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t n = 0; n < fields.size(); ++n) {
    if (n) out += ',';
    const std::string& f = fields[n];
    // Quotes keep readCSV from splitting or refusing the field; line breaks, a leading blank or
    // tab and the text `\.` get them too. An empty field is written bare.
    bool needsQuotes =
        !f.empty() && (f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos ||
                       f[0] == ' ' || f[0] == '\t');
    if (!needsQuotes) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

base::Result<bool> parseBool(std::string_view s) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes)
    if (s == y) return true;
  for (auto n : no)
    if (s == n) return false;
  return base::failf("strconv.ParseBool: parsing {}: invalid syntax", Quote(s));
}

// Go's strconv.ParseInt with base 0: "0x1f", "0o17", "017", "0b101", signs.
base::Result<std::int64_t> parseInt(std::string_view s, std::int64_t min, std::int64_t max) {
  auto syntax = [&] {
    return base::failf("strconv.ParseInt: parsing {}: invalid syntax", Quote(s));
  };
  std::string_view d = s;
  bool negative = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal. Otherwise a leading 0 picks the base: "0x1f" is 31, "017" is 15, and
  // "08" is refused because 8 is no octal digit. Setting bit 0x20 lowers "X", "O" and "B" and
  // leaves digits as they are.
  if (d.size() > 1 && d[0] == '0') {
    char p = static_cast<char>(d[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      d.remove_prefix(2);
    } else {
      base = 8;
      d.remove_prefix(1);
    }
  }
  if (d.empty()) return syntax();
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), magnitude, base);
  // from_chars passes over all matching digits even on overflow, so testing the end first tells a
  // malformed number from one that is only too large.
  if (end != d.data() + d.size()) return syntax();
  // The largest magnitude on this side of zero. Negating the 64-bit `min` would overflow, so one
  // is added first and put back after the cast: for int32 this gives 2147483647 + 1 = 2147483648,
  // against 2147483647 for positive numbers.
  std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  if (ec == std::errc::result_out_of_range || magnitude > limit)
    return base::failf("strconv.ParseInt: parsing {}: value out of range", Quote(s));
  // At 64 bits the magnitude of `min` does not fit a signed integer, so it cannot be cast and
  // negated like the others.
  if (negative) return magnitude == limit ? min : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

class BoolValue : public Value {
 public:
  explicit BoolValue(bool& v) : v_(v) {}
  base::Result<void> Set(std::string_view s) override {
    v_ = TRY(parseBool(s));
    return {};
  }
  std::string Text() const override { return v_ ? "true" : "false"; }
  std::string_view Type() const override { return "bool"; }

 private:
  bool& v_;
};

// Takes any text as it is. Only an empty default counts as nothing, so a string default of "0" or
// "false" still shows in help.
class StringValue : public Value {
 public:
  explicit StringValue(std::string& v) : v_(v) {}
  base::Result<void> Set(std::string_view s) override {
    v_ = s;
    return {};
  }
  std::string Text() const override { return v_; }
  std::string_view Type() const override { return "string"; }
  bool IsZero(std::string_view d) const override { return d.empty(); }

 private:
  std::string& v_;
};

// The limits of Int are the range parseInt enforces, so the cast in Set loses nothing. The kind's
// name is passed in because int and std::int32_t can be the same type. It is kept as a view, so it
// must refer to lasting text such as a literal.
template <class Int>
class IntValue : public Value {
 public:
  IntValue(Int& v, std::string_view type) : v_(v), type_(type) {}
  base::Result<void> Set(std::string_view s) override {
    v_ = static_cast<Int>(
        TRY(parseInt(s, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max())));
    return {};
  }
  std::string Text() const override { return std::to_string(v_); }
  std::string_view Type() const override { return type_; }
  bool IsZero(std::string_view d) const override { return d == "0"; }

 private:
  Int& v_;
  std::string_view type_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds& v) : v_(v) {}
  base::Result<void> Set(std::string_view s) override {
    v_ = TRY(duration::Parse(s));
    return {};
  }
  std::string Text() const override { return duration::Format(v_); }
  std::string_view Type() const override { return "duration"; }
  bool IsZero(std::string_view d) const override { return d == "0" || d == "0s"; }

 private:
  std::chrono::nanoseconds& v_;
};

// Slices and arrays: the first use on the command line replaces the default,
// later uses append.
class ListValue : public Value {
 public:
  ListValue(std::vector<std::string>& v, bool split) : v_(v), split_(split) {}
  base::Result<void> Set(std::string_view s) override {
    std::vector<std::string> items;
    if (split_) {
      items = TRY(readCSV(s));
    } else {
      items.emplace_back(s);
    }
    // Reached only when the text has parsed, so a bad value leaves the default in place. The first
    // good use clears the list even if it brings no items, so "--tags=" empties it. From a default
    // of {x}, "a,b" gives {a,b} and then "c" gives {a,b,c}.
    if (!given_) v_.clear();
    given_ = true;
    v_.insert(v_.end(), std::make_move_iterator(items.begin()),
              std::make_move_iterator(items.end()));
    return {};
  }
  std::string Text() const override { return "[" + writeCSV(v_) + "]"; }
  std::string_view Type() const override { return split_ ? "stringSlice" : "stringArray"; }
  bool IsZero(std::string_view d) const override { return d == "[]"; }

 private:
  std::vector<std::string>& v_;
  bool split_;
  bool given_ = false;
};

class StringMapValue : public Value {
 public:
  explicit StringMapValue(std::map<std::string, std::string>& v) : v_(v) {}
  base::Result<void> Set(std::string_view s) override {
    // Pairs are gathered here first, so one bad pair leaves the bound map untouched.
    std::map<std::string, std::string> parsed;
    for (const std::string& pair : TRY(readCSV(s))) {
      // The first = splits, so "a=b=c" is key "a" with value "b=c".
      size_t eq = pair.find('=');
      if (eq == std::string::npos) return base::failf("{} must be formatted as key=value", pair);
      parsed[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    if (!given_) v_.clear();
    given_ = true;
    for (auto& [k, val] : parsed) v_[k] = std::move(val);
    return {};
  }
  std::string Text() const override {
    std::vector<std::string> records;
    for (const auto& [k, val] : v_) records.push_back(k + "=" + val);
    return "[" + writeCSV(records) + "]";
  }
  std::string_view Type() const override { return "stringToString"; }
  bool IsZero(std::string_view d) const override { return d == "[]"; }

 private:
  std::map<std::string, std::string>& v_;
  bool given_ = false;
};

}  // namespace

// Does not check for a clash of names. Flags are held by pointer, so the returned reference stays
// valid as more are added.
Flag& FlagSet::Add(std::unique_ptr<Value> value, std::string_view name, char shorthand,
                   std::string_view usage) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->shorthand = shorthand;
  f->usage = usage;
  // Has to come before the value is moved away. It yields the default because the typed
  // declarations assign the target before calling Add; a caller bringing its own Value must do
  // likewise.
  f->defaultText = value->Text();
  f->value = std::move(value);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::BoolVar(bool& target, std::string_view name, char shorthand, bool def,
                       std::string_view usage) {
  target = def;
  Flag& f = Add(std::make_unique<BoolValue>(target), name, shorthand, usage);
  // Makes "--verbose" complete by itself and keeps ParseFlags from taking the next word as its
  // value.
  f.impliedValue = "true";
  return f;
}

Flag& FlagSet::StringVar(std::string& target, std::string_view name, char shorthand,
                         std::string_view def, std::string_view usage) {
  target = def;
  return Add(std::make_unique<StringValue>(target), name, shorthand, usage);
}

Flag& FlagSet::IntVar(int& target, std::string_view name, char shorthand, int def,
                      std::string_view usage) {
  target = def;
  return Add(std::make_unique<IntValue<int>>(target, "int"), name, shorthand, usage);
}

Flag& FlagSet::Int32Var(std::int32_t& target, std::string_view name, char shorthand,
                        std::int32_t def, std::string_view usage) {
  target = def;
  return Add(std::make_unique<IntValue<std::int32_t>>(target, "int32"), name, shorthand, usage);
}

Flag& FlagSet::Int64Var(std::int64_t& target, std::string_view name, char shorthand,
                        std::int64_t def, std::string_view usage) {
  target = def;
  return Add(std::make_unique<IntValue<std::int64_t>>(target, "int64"), name, shorthand, usage);
}

Flag& FlagSet::DurationVar(std::chrono::nanoseconds& target, std::string_view name, char shorthand,
                           std::chrono::nanoseconds def, std::string_view usage) {
  target = def;
  return Add(std::make_unique<DurationValue>(target), name, shorthand, usage);
}

Flag& FlagSet::StringSliceVar(std::vector<std::string>& target, std::string_view name,
                              char shorthand, std::vector<std::string> def,
                              std::string_view usage) {
  target = std::move(def);
  return Add(std::make_unique<ListValue>(target, true), name, shorthand, usage);
}

Flag& FlagSet::StringArrayVar(std::vector<std::string>& target, std::string_view name,
                              char shorthand, std::vector<std::string> def,
                              std::string_view usage) {
  target = std::move(def);
  return Add(std::make_unique<ListValue>(target, false), name, shorthand, usage);
}

Flag& FlagSet::StringToStringVar(std::map<std::string, std::string>& target, std::string_view name,
                                 char shorthand, std::map<std::string, std::string> def,
                                 std::string_view usage) {
  target = std::move(def);
  return Add(std::make_unique<StringMapValue>(target), name, shorthand, usage);
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

// Zero means no shorthand, so asking for it finds nothing instead of the first flag without one.
Flag* FlagSet::LookupShorthand(char c) const {
  for (const auto& f : flags_)
    if (c && f->shorthand == c) return f.get();
  return nullptr;
}

bool FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (f) f->hidden = true;
  return f;
}

// The flag goes on working but leaves the help. With an empty message it is hidden and setFlag
// writes no notice.
bool FlagSet::MarkDeprecated(std::string_view name, std::string_view message) {
  Flag* f = Lookup(name);
  if (f) {
    f->deprecated = message;
    f->hidden = true;
  }
  return f;
}

bool FlagSet::MarkRequired(std::string_view name) {
  Flag* f = Lookup(name);
  if (f) f->required = true;
  return f;
}

// A first pass builds each head and text and finds the widest head; a second pads the heads so the
// texts line up. The list is a copy, so the caller's order is not disturbed.
std::string FlagUsages(std::vector<const Flag*> flags) {
  std::erase_if(flags, [](const Flag* f) { return f->hidden; });
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::string> heads, texts;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string head = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                    : fmt::format("      --{}", f->name);
    // A `word` in back quotes names the value in help; otherwise the kind does.
    std::string usage = f->usage, varname;
    // "the `NAME` to use" gives the value name NAME and the text "the NAME to use". A lone back
    // quote stays in the text.
    size_t open = usage.find('`'), close = std::string::npos;
    if (open != std::string::npos) close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      varname = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + varname + usage.substr(close + 1);
    } else {
      std::string_view type = f->value->Type();
      varname = type == "bool" ? "" : type == "stringSlice" ? "strings" : std::string(type);
    }
    if (!varname.empty()) head += " " + varname;
    if (!f->impliedValue.empty()) {
      std::string_view type = f->value->Type();
      if (type == "string") {
        head += "[=" + Quote(f->impliedValue) + "]";
      } else if (type != "bool" || f->impliedValue != "true") {
        head += "[=" + f->impliedValue + "]";
      }
    }
    // Looks at the text recorded at declaration, not the current value, so parsing does not change
    // the help.
    if (!f->value->IsZero(f->defaultText)) {
      usage += f->value->Type() == "string" ? " (default " + Quote(f->defaultText) + ")"
                                            : " (default " + f->defaultText + ")";
    }
    if (!f->deprecated.empty()) usage += " (DEPRECATED: " + f->deprecated + ")";
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
    texts.push_back(std::move(usage));
  }
  std::string out;
  std::string indent = "\n" + std::string(width + 3, ' ');
  for (size_t i = 0; i < heads.size(); ++i) {
    out += heads[i];
    out.append(width - heads[i].size() + 3, ' ');
    std::string_view text = texts[i];
    for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
      out += text.substr(0, nl);
      out += indent;
    }
    out += text;
    out += '\n';
  }
  return out;
}

namespace {

Flag* byName(std::span<Flag* const> flags, std::string_view name) {
  for (Flag* f : flags)
    if (f->name == name) return f;
  return nullptr;
}

Flag* byShorthand(std::span<Flag* const> flags, char c) {
  for (Flag* f : flags)
    if (f->shorthand == c) return f;
  return nullptr;
}

// Marks the flag as changed and writes the notice only after the value was accepted. The notice
// comes at each use of a deprecated flag. Errors name both forms where there is a shorthand, as in
// "-t, --timeout".
base::Result<void> setFlag(Flag& f, std::string_view value, std::ostream& notices) {
  if (auto r = f.value->Set(value); !r) {
    std::string name = f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
    if (f.secret)
      return base::fail(base::wrapf(r.error(), "invalid argument for {} flag: {}", Quote(name)));
    return base::fail(
        base::wrapf(r.error(), "invalid argument {} for {} flag: {}", Quote(value), Quote(name)));
  }
  f.changed = true;
  if (!f.deprecated.empty())
    notices << "Flag --" << f.name << " has been deprecated, " << f.deprecated << "\n";
  return {};
}

}  // namespace

// Stops at the first error. Values are stored as they are read, so flags before the faulty word
// keep their new values.
base::Result<std::vector<std::string>> ParseFlags(std::span<Flag* const> flags,
                                                  std::span<const std::string> args,
                                                  std::ostream& notices) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      positional.emplace_back(s);
      continue;
    }
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (s[1] == '-') {
      std::string_view name = s.substr(2);
      // `name` has at least one character, since "--" was dealt with above. This refuses "---x"
      // and "--=x".
      if (name[0] == '-' || name[0] == '=') return base::failf("bad flag syntax: {}", s);
      size_t eq = name.find('=');
      Flag* f = byName(flags, name.substr(0, eq));
      if (!f) return base::failf("unknown flag: --{}", name.substr(0, eq));
      std::string_view value;
      // The order of the cases matters. Text after = wins, even when empty; then the implied
      // value, which leaves the following word alone; only then the next word, whatever it looks
      // like, so "--output -v" stores "-v".
      if (eq != std::string_view::npos) {
        value = name.substr(eq + 1);
      } else if (!f->impliedValue.empty()) {
        value = f->impliedValue;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return base::failf("flag needs an argument: {}", s);
      }
      TRY(setFlag(*f, value, notices));
      continue;
    }
    // A run of shorthands: "-vq", "-ojson", "-o=json", "-o json".
    for (std::string_view shorts = s.substr(1); !shorts.empty();) {
      // Each pass reads one letter. A flag with an implied value uses up just its letter; another
      // takes the rest of the run, or the next word if nothing is left. "-vqo json" sets v and q,
      // then gives "json" to o.
      char c = shorts[0];
      Flag* f = byShorthand(flags, c);
      if (!f) return base::failf("unknown shorthand flag: '{}' in -{}", c, shorts);
      std::string_view value;
      // Tested before the implied value, so "-v=0" can turn a bool off.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        shorts = {};
      } else if (!f->impliedValue.empty()) {
        value = f->impliedValue;
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        shorts = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorts = {};
      } else {
        return base::failf("flag needs an argument: '{}' in -{}", c, shorts);
      }
      TRY(setFlag(*f, value, notices));
    }
  }
  return positional;
}

int flagValueWords(std::span<Flag* const> flags, std::string_view word) {
  if (word.size() < 2 || word[0] != '-' || word == "--") return 0;
  if (word[1] == '-') {
    if (word.find('=') != std::string_view::npos) return 0;
    Flag* f = byName(flags, word.substr(2));
    return f && f->impliedValue.empty() ? 1 : 0;
  }
  // Letters with an implied value are passed over. The first that needs a value decides: as the
  // last letter it takes the next word, so "-vo" gives 1; otherwise the rest of the run is its
  // value, so "-ojson" gives 0.
  for (size_t i = 1; i < word.size(); ++i) {
    Flag* f = byShorthand(flags, word[i]);
    if (!f) return 0;
    if (f->impliedValue.empty()) return i + 1 == word.size() ? 1 : 0;
  }
  return 0;
}

}  // namespace cmdline
