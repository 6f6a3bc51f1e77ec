#include "lib/hocon/hocon.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "lib/strconv/strconv.h"

namespace hocon {

Value Value::Boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.text_ = b ? "true" : "false";
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.kind_ = Kind::number;
  v.text_ = std::move(text);
  return v;
}

Value Value::String(std::string text) {
  Value v;
  v.kind_ = Kind::string;
  v.text_ = std::move(text);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::array;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::object;
  return v;
}

const Value* Value::MemberOrNull(std::string_view key) const {
  for (const auto& [k, v] : members_)
    if (k == key) return &v;
  return nullptr;
}

Value* Value::MemberOrNull(std::string_view key) {
  for (auto& [k, v] : members_)
    if (k == key) return &v;
  return nullptr;
}

Value& Value::Member(const std::string& key) {
  for (auto& [k, v] : members_)
    if (k == key) {
      if (!v.IsObject()) v = Object();
      return v;
    }
  members_.emplace_back(key, Object());
  return members_.back().second;
}

void Value::Set(const std::string& key, Value v) {
  for (auto& [k, old] : members_)
    if (k == key) {
      if (old.IsObject() && v.IsObject()) {
        for (auto& [mk, mv] : v.members_) old.Set(mk, std::move(mv));
      } else {
        old = std::move(v);
      }
      return;
    }
  members_.emplace_back(key, std::move(v));
}

void Value::Push(Value v) { items_.push_back(std::move(v)); }

namespace {

// Splits "a.b" into its elements; a quoted element keeps its dots.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '.' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// A number as HOCON writes one: an optional sign, digits, an optional
// fraction and exponent.
bool isNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::optional<double> toDouble(const std::string& s) {
  if (!isNumber(s)) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

std::optional<std::int64_t> toInt(const std::string& s) {
  if (!isNumber(s)) return std::nullopt;
  if (s.find_first_of(".eE") == std::string::npos) {
    errno = 0;
    long long n = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return n;
  }
  double d = std::strtod(s.c_str(), nullptr);
  if (d != std::floor(d) || std::fabs(d) > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Characters that never belong to an unquoted key or string.
bool forbidden(char c) {
  switch (c) {
    case '$':
    case '"':
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case '=':
    case ',':
    case '+':
    case '#':
    case '`':
    case '^':
    case '?':
    case '!':
    case '@':
    case '*':
    case '&':
    case '\\':
      return true;
    default:
      return false;
  }
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// How deep a value nests (0 for a scalar) and what it takes in memory.
struct Extent {
  int depth = 0;
  size_t size = 0;
};

Extent extentOf(const Value& v) {
  Extent e{.depth = 0, .size = sizeof(Value) + v.Text().size()};
  auto inner = [&](const Value& child) {
    Extent c = extentOf(child);
    e.depth = std::max(e.depth, c.depth + 1);
    e.size += c.size;
  };
  if (v.kind() == Value::Kind::array || v.kind() == Value::Kind::object) e.depth = 1;
  for (const Value& item : v.Items()) inner(item);
  for (const auto& [k, m] : v.Members()) {
    e.size += k.size();
    inner(m);
  }
  return e;
}

class Parser {
 public:
  Parser(std::string_view text, const Lookup& env, Limits limits)
      : s_(text), env_(env), limits_(limits) {}

  base::Result<Value> document() {
    root_ = Value::Object();
    skipAll();
    if (peek() == '{') {
      ++i_;
      TRY(objectBody(root_, {}, '}'));
      ++i_;
    } else {
      TRY(objectBody(root_, {}, 0));
    }
    skipAll();
    if (i_ < s_.size()) return error("unexpected text after the document");
    return std::move(root_);
  }

 private:
  // One piece of a value before concatenation.
  struct Piece {
    Value value;
    bool unquoted = false;  // an unquoted run, which may still read as a number or keyword
    bool missing = false;   // an optional substitution that found nothing
  };

  std::string_view s_;
  const Lookup& env_;
  Limits limits_;
  size_t i_ = 0;
  Value root_;
  // The depth of the object or array that holds the value being read; the
  // root is at depth 1.
  int depth_ = 1;
  // What substitutions have copied into the document so far.
  size_t copied_ = 0;

  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : 0; }
  bool at(std::string_view t) const { return s_.substr(i_, t.size()) == t; }
  bool atComment() const { return peek() == '#' || at("//"); }

  std::unexpected<base::Error> error(std::string_view what) const {
    int line = 1;
    for (size_t k = 0; k < i_ && k < s_.size(); ++k)
      if (s_[k] == '\n') ++line;
    return base::failf("line {}: {}", line, what);
  }

  std::unexpected<base::Error> limitError(std::string_view what) const {
    return base::fail(base::Error::withDetail(error(what).error().text(), LimitExceeded{}));
  }

  base::Result<void> checkDepth(int depth) const {
    if (depth <= limits_.maxDepth) return {};
    return limitError(
        fmt::format("objects and arrays nest more than {} levels deep", limits_.maxDepth));
  }

  // Accounts for a copy that a substitution puts at the current depth.
  base::Result<void> chargeCopy(const Value& v) {
    Extent e = extentOf(v);
    TRY(checkDepth(depth_ + e.depth));
    copied_ += e.size;
    if (s_.size() + copied_ > limits_.maxSize)
      return limitError(
          fmt::format("substitutions make the document larger than {} bytes", limits_.maxSize));
    return {};
  }

  void skipComment() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  // Blanks and comments on this line.
  void skipBlanks() {
    for (;;) {
      while (blank(peek())) ++i_;
      if (atComment()) {
        skipComment();
        continue;
      }
      return;
    }
  }
  // Blanks, comments and line ends.
  void skipAll() {
    for (;;) {
      skipBlanks();
      if (peek() == '\n') {
        ++i_;
        continue;
      }
      return;
    }
  }

  bool endOfValue() const {
    char c = peek();
    return c == 0 || c == '\n' || c == ',' || c == '}' || c == ']' || atComment();
  }

  base::Result<void> objectBody(Value& obj, const std::vector<std::string>& prefix, char close) {
    for (;;) {
      skipAll();
      if (close ? peek() == close : peek() == 0) return {};
      if (peek() == 0) return error("expecting '}' at the end of an object");
      if (at("include") && (blank(peek(7)) || peek(7) == '"'))
        return error("include is not supported");
      std::vector<std::string> key = TRY(path());
      skipBlanks();
      bool append = false;
      if (peek() == '{') {
        // The separator may be left out before an object.
      } else if (peek() == ':' || peek() == '=') {
        ++i_;
      } else if (at("+=")) {
        i_ += 2;
        append = true;
      } else {
        return error("expecting ':' or '=' after the key");
      }
      skipBlanks();
      std::vector<std::string> full = prefix;
      full.insert(full.end(), key.begin(), key.end());
      // Each element of a dotted key but the last makes an object.
      int outer = depth_;
      depth_ += static_cast<int>(key.size()) - 1;
      TRY(checkDepth(depth_));
      std::optional<Value> v = TRY(value(full));
      if (v) TRY(store(obj, key, std::move(*v), append));
      depth_ = outer;
      skipBlanks();
      if (peek() == ',') {
        ++i_;
      } else if (!(peek() == '\n' || peek() == 0 || (close && peek() == close))) {
        return error("expecting a line end or ',' after a value");
      }
    }
  }

  base::Result<void> store(Value& obj, const std::vector<std::string>& key, Value v, bool append) {
    Value* target = &obj;
    for (size_t k = 0; k + 1 < key.size(); ++k) target = &target->Member(key[k]);
    const std::string& last = key.back();
    if (!append) {
      target->Set(last, std::move(v));
      return {};
    }
    // The array adds a level around the value.
    TRY(checkDepth(depth_ + 1 + extentOf(v).depth));
    Value* old = target->MemberOrNull(last);
    if (!old) {
      target->Set(last, Value::Array({std::move(v)}));
      return {};
    }
    if (old->kind() != Value::Kind::array) return error("'+=' needs an array");
    // In place: a copy for each append would take time that grows with the
    // square of the appends.
    old->Push(std::move(v));
    return {};
  }

  // A key: elements separated by dots, quoted or not.
  base::Result<std::vector<std::string>> path() {
    std::vector<std::string> out(1);
    bool any = false;
    for (;;) {
      char c = peek();
      if (c == '"') {
        if (at("\"\"\"")) return error("a key can't be a triple-quoted string");
        out.back() += TRY(quoted());
        any = true;
      } else if (c == '.') {
        if (!any) return error("a key element is empty");
        ++i_;
        out.emplace_back();
        any = false;
      } else if (c != 0 && c != '\n' && !blank(c) && !forbidden(c) && !at("//")) {
        while (peek() != 0 && peek() != '\n' && !blank(peek()) && !forbidden(peek()) &&
               peek() != '.' && !at("//"))
          out.back() += s_[i_++];
        any = true;
      } else if (blank(c) && any) {
        // Blanks inside a key belong to it when more key follows.
        size_t k = i_;
        while (k < s_.size() && blank(s_[k])) ++k;
        char next = k < s_.size() ? s_[k] : 0;
        if (next == '"' || (next != 0 && next != '\n' && !forbidden(next) && next != '.' &&
                            s_.substr(k, 2) != "//")) {
          out.back().append(s_.substr(i_, k - i_));
          i_ = k;
        } else {
          break;
        }
      } else {
        break;
      }
    }
    if (!any) return error("expecting a key");
    return out;
  }

  base::Result<std::string> quoted() {
    ++i_;  // the opening quote
    std::string out;
    for (;;) {
      if (i_ >= s_.size() || s_[i_] == '\n') return error("a quoted string is not closed");
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return error("a quoted string is not closed");
      char e = s_[i_++];
      if (std::optional<char> plain = strconv::JSONEscape(e)) {
        out += *plain;
        continue;
      }
      switch (e) {
        case 'u': {
          unsigned cp = TRY(hex4());
          if (cp >= 0xD800 && cp < 0xDC00 && at("\\u")) {
            size_t save = i_;
            i_ += 2;
            unsigned low = TRY(hex4());
            if (low >= 0xDC00 && low < 0xE000)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else
              i_ = save;  // a lone high surrogate; the next escape stands on its own
          }
          // A lone surrogate can't be UTF-8: it reads as the replacement character.
          strconv::AppendRune(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return error(std::string("unknown escape \\") + e);
      }
    }
  }

  base::Result<unsigned> hex4() {
    if (i_ + 4 > s_.size()) return error("\\u needs four hex digits");
    unsigned cp = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      cp <<= 4;
      if (h >= '0' && h <= '9')
        cp |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        cp |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        cp |= static_cast<unsigned>(h - 'A' + 10);
      else
        return error("\\u needs four hex digits");
    }
    return cp;
  }

  base::Result<std::string> tripleQuoted() {
    i_ += 3;
    size_t end = s_.find("\"\"\"", i_);
    if (end == std::string_view::npos) return error("a triple-quoted string is not closed");
    // Quotes right before the closing three belong to the string.
    while (end + 3 < s_.size() && s_[end + 3] == '"') ++end;
    std::string out(s_.substr(i_, end - i_));
    i_ = end + 3;
    return out;
  }

  // A value: one or more pieces on one line, concatenated. Empty when the
  // value is an optional substitution that found nothing.
  base::Result<std::optional<Value>> value(const std::vector<std::string>& at) {
    std::vector<Piece> pieces;
    std::vector<std::string> gaps;  // blanks between pieces
    for (;;) {
      pieces.push_back(TRY(piece(at)));
      size_t start = i_;
      while (blank(peek())) ++i_;
      if (endOfValue()) break;
      gaps.emplace_back(s_.substr(start, i_ - start));
    }
    return concatenate(std::move(pieces), gaps);
  }

  base::Result<Piece> piece(const std::vector<std::string>& at) {
    char c = peek();
    if (c == '{' || c == '[') {
      TRY(checkDepth(depth_ + 1));
      ++depth_;
      Value inner;
      if (c == '{') {
        ++i_;
        inner = Value::Object();
        TRY(objectBody(inner, at, '}'));
        ++i_;
      } else {
        inner = TRY(array(at));
      }
      --depth_;
      return Piece{.value = std::move(inner)};
    }
    if (this->at("\"\"\"")) return Piece{.value = Value::String(TRY(tripleQuoted()))};
    if (c == '"') return Piece{.value = Value::String(TRY(quoted()))};
    if (this->at("${")) return substitution();
    std::string run;
    while (peek() != 0 && peek() != '\n' && !blank(peek()) && !forbidden(peek()) && !atComment())
      run += s_[i_++];
    if (run.empty()) return error("expecting a value");
    return Piece{.value = Value::String(std::move(run)), .unquoted = true};
  }

  base::Result<Value> array(const std::vector<std::string>& at) {
    ++i_;
    Value arr = Value::Array({});
    for (;;) {
      skipAll();
      if (peek() == ']') {
        ++i_;
        return arr;
      }
      if (peek() == 0) return error("expecting ']' at the end of an array");
      std::optional<Value> v = TRY(value(at));
      if (v) arr.Push(std::move(*v));
      skipBlanks();
      if (peek() == ',') {
        ++i_;
      } else if (peek() != '\n' && peek() != ']') {
        return error("expecting ',' or ']' in an array");
      }
    }
  }

  // ${path} or ${?path}: what the document set before it, else the environment.
  base::Result<Piece> substitution() {
    i_ += 2;
    bool optional = false;
    if (peek() == '?') {
      optional = true;
      ++i_;
    }
    size_t end = s_.find('}', i_);
    if (end == std::string_view::npos ||
        s_.substr(i_, end - i_).find('\n') != std::string_view::npos)
      return error("a substitution is not closed");
    std::string name(s_.substr(i_, end - i_));
    while (!name.empty() && blank(name.back())) name.pop_back();
    while (!name.empty() && blank(name.front())) name.erase(name.begin());
    i_ = end + 1;
    if (name.empty()) return error("a substitution names nothing");
    if (const Value* found = root_.Find(name)) {
      TRY(chargeCopy(*found));
      return Piece{.value = *found};
    }
    if (env_)
      if (std::optional<std::string> e = env_(name)) {
        Value v = Value::String(std::move(*e));
        TRY(chargeCopy(v));
        return Piece{.value = std::move(v)};
      }
    if (optional) {
      Piece nothing;
      nothing.missing = true;
      return nothing;
    }
    return error("could not resolve substitution ${" + name + "}");
  }

  base::Result<std::optional<Value>> concatenate(std::vector<Piece> pieces,
                                                 const std::vector<std::string>& gaps) {
    // A missing optional substitution drops out; alone it leaves the key unset.
    std::vector<Piece> kept;
    std::vector<std::string> keptGaps;
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (pieces[k].missing) continue;
      if (!kept.empty()) keptGaps.push_back(gaps[k - 1]);
      kept.push_back(std::move(pieces[k]));
    }
    if (kept.empty()) return std::optional<Value>();
    if (kept.size() == 1) {
      Piece& p = kept[0];
      if (p.unquoted) {
        const std::string& t = p.value.Text();
        if (t == "true" || t == "false") return std::optional(Value::Boolean(t == "true"));
        if (t == "null") return std::optional(Value::Null());
        if (isNumber(t)) return std::optional(Value::Number(t));
      }
      return std::optional(std::move(p.value));
    }
    Value::Kind first = kept[0].value.kind();
    if (first == Value::Kind::object || first == Value::Kind::array) {
      Value merged = std::move(kept[0].value);
      for (size_t k = 1; k < kept.size(); ++k) {
        Value& v = kept[k].value;
        if (v.kind() != first) return error("can't join an object or array with another kind");
        if (first == Value::Kind::object) {
          for (const auto& [mk, mv] : v.Members()) merged.Set(mk, mv);
        } else {
          for (const auto& item : v.Items()) merged.Push(item);
        }
      }
      return std::optional(std::move(merged));
    }
    std::string text;
    for (size_t k = 0; k < kept.size(); ++k) {
      Value::Kind kind = kept[k].value.kind();
      if (kind == Value::Kind::object || kind == Value::Kind::array)
        return error("can't join an object or array with another kind");
      if (k > 0) text += keptGaps[k - 1];
      text += kind == Value::Kind::null ? "null" : kept[k].value.Text();
    }
    return std::optional(Value::String(std::move(text)));
  }
};

}  // namespace

const Value* Value::Find(std::string_view path) const {
  const Value* v = this;
  for (const std::string& element : splitPath(path)) {
    if (!v->IsObject()) return nullptr;
    v = v->MemberOrNull(element);
    if (!v) return nullptr;
  }
  return v;
}

std::optional<std::string> Value::GetString(std::string_view path) const {
  const Value* v = Find(path);
  if (!v) return std::nullopt;
  switch (v->kind_) {
    case Kind::string:
    case Kind::number:
    case Kind::boolean:
      return v->text_;
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> Value::GetInt(std::string_view path) const {
  const Value* v = Find(path);
  if (!v || (v->kind_ != Kind::number && v->kind_ != Kind::string)) return std::nullopt;
  return toInt(v->text_);
}

std::optional<double> Value::GetDouble(std::string_view path) const {
  const Value* v = Find(path);
  if (!v || (v->kind_ != Kind::number && v->kind_ != Kind::string)) return std::nullopt;
  return toDouble(v->text_);
}

std::optional<bool> Value::GetBool(std::string_view path) const {
  const Value* v = Find(path);
  if (!v || (v->kind_ != Kind::boolean && v->kind_ != Kind::string)) return std::nullopt;
  const std::string& t = v->text_;
  if (t == "true" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

base::Result<Value> Parse(std::string_view text, const Lookup& env, Limits limits) {
  return Parser(text, env, limits).document();
}

}  // namespace hocon
