#include "lib/hocon/hocon.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

namespace detail {

// A substitution as written.
struct Ref {
  std::string name{};  // as written: for messages and the environment
  std::vector<std::string> path{};
  // Where the file it stands in was included: looked for below there first.
  std::shared_ptr<const std::vector<std::string>> base{};
  bool optional = false;
  // The field's own earlier value, for '+=': never the environment's.
  bool own = false;
  int file = 0;
  size_t at = 0;
};

// One piece of a value before concatenation.
struct Piece {
  Value value{};
  bool unquoted = false;  // an unquoted run, which may still read as a number or keyword
  bool missing = false;   // an optional substitution that found nothing
};

struct Part {
  Piece piece{};
  std::optional<Ref> ref{};  // the part is this substitution
};

// A value that waits for the whole document: it holds a substitution, or
// is an object set over a value that does.
struct Pending {
  std::vector<Part> parts{};
  std::vector<std::string> gaps{};  // blanks between parts
  std::vector<std::string> path{};  // of the field it is the value of
  int depth = 1;                    // of the object or array that holds it
  // What the field held before: an object merges into it, and a
  // substitution of the field itself reads it.
  std::optional<Value> previous{};
  bool append = false;   // '+=': the field's earlier value, then an array
  bool merging = false;  // an object alone, to merge into `previous`
  bool resolving = false;
  bool absent = false;  // resolved to nothing: the field is left out
  int file = 0;
  size_t at = 0;
};

struct Access {
  static std::shared_ptr<Pending>& pending(Value& v) { return v.pending_; }
  static const std::shared_ptr<Pending>& pending(const Value& v) { return v.pending_; }
  static std::vector<Value>& items(Value& v) { return v.items_; }
  static std::vector<std::pair<std::string, Value>>& members(Value& v) { return v.members_; }
};

}  // namespace detail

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

using detail::Access;
using detail::Part;
using detail::Pending;
using detail::Piece;
using detail::Ref;

bool waits(const Value& v) {
  const auto& p = Access::pending(v);
  return p && !p->absent;
}

bool isAbsent(const Value& v) {
  const auto& p = Access::pending(v);
  return p && p->absent;
}

Value waiting(Pending p) {
  Value v;
  Access::pending(v) = std::make_shared<Pending>(std::move(p));
  return v;
}

bool startsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return !prefix.empty() && path.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), path.begin());
}

// A value of one piece: an unquoted one may be a keyword or a number.
Value alone(Piece p) {
  if (p.unquoted) {
    const std::string& t = p.value.Text();
    if (t == "true" || t == "false") return Value::Boolean(t == "true");
    if (t == "null") return Value::Null();
    if (isNumber(t)) return Value::Number(t);
  }
  return std::move(p.value);
}

// The pieces of one value joined: objects merge, arrays chain, anything else
// reads as text with the blanks between. Empty when only optional
// substitutions that found nothing were there; the error is a text alone.
std::expected<std::optional<Value>, std::string> concatenate(std::vector<Piece> pieces,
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
  if (kept.size() == 1) return std::optional(alone(std::move(kept[0])));
  const std::string mixed = "can't join an object or array with another kind";
  Value::Kind first = kept[0].value.kind();
  if (first == Value::Kind::object || first == Value::Kind::array) {
    Value merged = std::move(kept[0].value);
    for (size_t k = 1; k < kept.size(); ++k) {
      Value& v = kept[k].value;
      if (v.kind() != first) return std::unexpected(mixed);
      if (first == Value::Kind::object) {
        for (auto& [mk, mv] : Access::members(v)) merged.Set(mk, std::move(mv));
      } else {
        for (auto& item : Access::items(v)) merged.Push(std::move(item));
      }
    }
    return std::optional(std::move(merged));
  }
  std::string text;
  for (size_t k = 0; k < kept.size(); ++k) {
    Value::Kind kind = kept[k].value.kind();
    if (kind == Value::Kind::object || kind == Value::Kind::array) return std::unexpected(mixed);
    if (k > 0) text += keptGaps[k - 1];
    text += kind == Value::Kind::null ? "null" : kept[k].value.Text();
  }
  return std::optional(Value::String(std::move(text)));
}

// `newer` merged over `older`: members of both objects merge, newer wins.
Value mergedUnder(Value older, Value newer) {
  for (auto& [k, m] : Access::members(newer)) older.Set(k, std::move(m));
  return older;
}

// Drops what resolved to nothing.
void sweep(Value& v) {
  std::erase_if(Access::items(v), [](const Value& item) { return isAbsent(item); });
  std::erase_if(Access::members(v), [](const auto& m) { return isAbsent(m.second); });
  for (Value& item : Access::items(v)) sweep(item);
  for (auto& [k, m] : Access::members(v)) sweep(m);
}

// What all the files of one document share while it is read, and the
// resolution of its substitutions once the whole of it is known.
class Document {
 public:
  Document(const Lookup& env, Limits limits, const Reader* read)
      : env(env), limits(limits), read(read) {}

  Value root = Value::Object();
  const Lookup& env;
  const Limits limits;
  const Reader* read;  // null: the text came from no file
  size_t textSize = 0;
  int includes = 0;
  // Values that wait, made so far.
  int created = 0;

  int addFile(std::string path, std::string_view text, bool named) {
    paths_.push_back(std::move(path));
    named_.push_back(named);
    views_.push_back(text);
    textSize += text.size();
    return static_cast<int>(views_.size()) - 1;
  }
  // Keeps the text of an included file for as long as the document is read.
  std::string_view keep(std::string text) { return owned_.emplace_back(std::move(text)); }
  const std::string& path(int file) const { return paths_[static_cast<size_t>(file)]; }
  std::string_view text(int file) const { return views_[static_cast<size_t>(file)]; }

  // "line 3", or "FILE: line 3" in an included file.
  std::string where(int file, size_t at) const {
    std::string_view s = text(file);
    int line = 1;
    for (size_t k = 0; k < at && k < s.size(); ++k)
      if (s[k] == '\n') ++line;
    if (!named_[static_cast<size_t>(file)]) return fmt::format("line {}", line);
    return fmt::format("{}: line {}", path(file), line);
  }
  std::unexpected<base::Error> error(int file, size_t at, std::string_view what) const {
    return base::failf("{}: {}", where(file, at), what);
  }
  std::unexpected<base::Error> limitError(int file, size_t at, std::string_view what) const {
    return base::fail(
        base::Error::withDetail(error(file, at, what).error().text(), LimitExceeded{}));
  }
  base::Result<void> checkDepth(int depth, int file, size_t at) const {
    if (depth <= limits.maxDepth) return {};
    return limitError(
        file, at, fmt::format("objects and arrays nest more than {} levels deep", limits.maxDepth));
  }
  // Accounts for memory the document takes beyond its text.
  base::Result<void> charge(size_t bytes, int file, size_t at) {
    copied_ += bytes;
    if (textSize + copied_ <= limits.maxSize) return {};
    return limitError(
        file, at,
        fmt::format("substitutions make the document larger than {} bytes", limits.maxSize));
  }
  // A copy that a substitution puts at `depth`.
  base::Result<void> chargeCopy(const Value& v, int depth, int file, size_t at) {
    Extent e = extentOf(v);
    TRY(checkDepth(depth + e.depth, file, at));
    return charge(e.size, file, at);
  }

  // Every value that waits, resolved; then what resolved to nothing goes.
  base::Result<void> resolveAll() {
    TRY(settle(root, nullptr));
    sweep(root);
    return {};
  }

 private:
  std::vector<std::string> paths_;
  std::vector<bool> named_;
  std::vector<std::string_view> views_;
  std::deque<std::string> owned_;
  size_t copied_ = 0;
  // Resolutions under way, one waiting on another.
  int chain_ = 0;

  // `top` and everything inside it resolved, in document order. Without
  // recursion: a value that waits may sit at any depth.
  base::Result<void> settle(Value& top, const Ref* by) {
    std::vector<Value*> stack{&top};
    while (!stack.empty()) {
      Value* v = stack.back();
      stack.pop_back();
      if (waits(*v)) TRY(resolve(*v, by));
      if (isAbsent(*v)) continue;
      auto& items = Access::items(*v);
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
      auto& members = Access::members(*v);
      for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(&it->second);
    }
    return {};
  }

  // One value that waits, replaced by what it resolves to; `by` is the
  // substitution that needs it, if one does.
  base::Result<void> resolve(Value& v, const Ref* by) {
    std::shared_ptr<Pending> p = Access::pending(v);  // kept while `v` is replaced
    int file = by ? by->file : p->file;
    size_t at = by ? by->at : p->at;
    if (p->resolving)
      return error(file, at,
                   by ? "substitution ${" + by->name + "} is part of a cycle"
                      : std::string("a value is part of a cycle"));
    if (chain_ >= limits.maxDepth)
      return limitError(
          file, at,
          fmt::format("substitutions wait on one another more than {} deep", limits.maxDepth));
    ++chain_;
    p->resolving = true;
    auto r = evaluate(*p);
    p->resolving = false;
    --chain_;
    if (!r) return base::fail(std::move(r).error());
    if (!*r) {
      Value gone;
      Access::pending(gone) = std::make_shared<Pending>(Pending{.absent = true});
      v = std::move(gone);
    } else {
      v = std::move(**r);
    }
    return {};
  }

  base::Result<std::optional<Value>> evaluate(Pending& p) {
    std::optional<Value> own = TRY(evaluateOwn(p));
    if (!own) {
      // Nothing new: the field keeps what it had.
      if (!p.previous) return std::optional<Value>();
      TRY(settle(*p.previous, nullptr));
      if (isAbsent(*p.previous)) return std::optional<Value>();
      return std::optional(std::move(*p.previous));
    }
    if (!own->IsObject() || !p.previous) return own;
    // An object merges into what the field held before, for as long as that
    // was an object too; one value after another rather than one inside
    // another, so that a field set many times costs no depth.
    Value merged = std::move(*own);
    Value* layer = &*p.previous;
    for (;;) {
      if (waits(*layer)) {
        Pending& lp = *Access::pending(*layer);
        lp.resolving = true;
        auto r = evaluateOwn(lp);
        lp.resolving = false;
        std::optional<Value> v = TRY(std::move(r));
        if (v) {
          if (!v->IsObject()) break;
          merged = mergedUnder(std::move(*v), std::move(merged));
        }
        if (!lp.previous) break;
        layer = &*lp.previous;
        continue;
      }
      if (layer->IsObject()) {
        TRY(settle(*layer, nullptr));
        merged = mergedUnder(std::move(*layer), std::move(merged));
      }
      break;
    }
    return std::optional(std::move(merged));
  }

  // The value's own parts joined, without what the field held before.
  base::Result<std::optional<Value>> evaluateOwn(Pending& p) {
    std::vector<Piece> pieces;
    for (Part& part : p.parts) {
      if (part.ref) {
        pieces.push_back(TRY(lookup(*part.ref, p)));
        continue;
      }
      TRY(settle(part.piece.value, nullptr));
      pieces.push_back(std::move(part.piece));
    }
    if (p.append && !pieces[0].missing && pieces[0].value.kind() != Value::Kind::array)
      return error(p.file, p.at, "'+=' needs an array");
    auto joined = concatenate(std::move(pieces), p.gaps);
    if (!joined) return error(p.file, p.at, joined.error());
    return std::move(*joined);
  }

  base::Result<Piece> lookup(const Ref& r, Pending& p) {
    auto copy = [&](const Value& v) -> base::Result<Piece> {
      TRY(chargeCopy(v, p.depth, r.file, r.at));
      return Piece{.value = v};
    };
    std::vector<std::string> below;
    if (r.base && !r.base->empty()) {
      below = *r.base;
      below.insert(below.end(), r.path.begin(), r.path.end());
    }
    for (const std::vector<std::string>* path :
         std::initializer_list<const std::vector<std::string>*>{&below, &r.path}) {
      if (path->empty()) continue;
      if (startsWith(*path, p.path)) {
        // The field itself or what lies inside it: what the field held before.
        if (!p.previous) continue;
        TRY(settle(*p.previous, &r));
        const Value* v = &*p.previous;
        for (size_t k = p.path.size(); v && k < path->size(); ++k)
          v = v->IsObject() ? v->MemberOrNull((*path)[k]) : nullptr;
        if (v && !isAbsent(*v)) return copy(*v);
        continue;
      }
      Value* v = TRY(find(*path, r));
      if (v) return copy(*v);
    }
    if (!r.own && env)
      if (std::optional<std::string> e = env(r.name)) {
        Value v = Value::String(std::move(*e));
        TRY(chargeCopy(v, p.depth, r.file, r.at));
        return Piece{.value = std::move(v)};
      }
    if (r.optional || r.own) return Piece{.missing = true};
    return error(r.file, r.at, "could not resolve substitution ${" + r.name + "}");
  }

  // The value at `path` in the whole document, resolved; null when there is none.
  base::Result<Value*> find(const std::vector<std::string>& path, const Ref& by) {
    Value* v = &root;
    for (const std::string& element : path) {
      if (waits(*v)) TRY(resolve(*v, &by));
      if (isAbsent(*v) || !v->IsObject()) return nullptr;
      v = v->MemberOrNull(element);
      if (!v) return nullptr;
    }
    TRY(settle(*v, &by));
    return isAbsent(*v) ? nullptr : v;
  }
};

// The reader of one file of a document.
class Parser {
 public:
  // `base`: where the file was included, for its substitutions; `depth`: of
  // the object it is read into; `includedBy`: the reader of the file that
  // includes this one.
  Parser(Document& doc, int file, int includeDepth,
         std::shared_ptr<const std::vector<std::string>> base, int depth,
         const Parser* includedBy = nullptr)
      : doc_(doc),
        s_(doc.text(file)),
        file_(file),
        includeDepth_(includeDepth),
        base_(std::move(base)),
        depth_(depth),
        includedBy_(includedBy) {}

  // The whole text, its keys set in `obj` below `prefix`.
  base::Result<void> body(Value& obj, const std::vector<std::string>& prefix) {
    // The reader takes a NUL for the end of the text, which would be reported as text after
    // the document.
    if (size_t nul = s_.find('\0'); nul != std::string_view::npos)
      return doc_.error(file_, nul, "unexpected NUL byte (\\x00)");
    skipAll();
    if (peek() == '{') {
      ++i_;
      TRY(objectBody(obj, prefix, '}'));
      ++i_;
    } else {
      TRY(objectBody(obj, prefix, 0));
    }
    skipAll();
    if (i_ < s_.size()) return error("unexpected text after the document");
    return {};
  }

 private:
  Document& doc_;
  std::string_view s_;
  int file_;
  int includeDepth_;
  std::shared_ptr<const std::vector<std::string>> base_;
  size_t i_ = 0;
  // The depth of the object or array that holds the value being read; the
  // root is at depth 1.
  int depth_;
  const Parser* includedBy_;

  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : 0; }
  bool at(std::string_view t) const { return s_.substr(i_, t.size()) == t; }
  bool atComment() const { return peek() == '#' || at("//"); }

  std::unexpected<base::Error> error(std::string_view what) const {
    return doc_.error(file_, i_, what);
  }
  std::unexpected<base::Error> limitError(std::string_view what) const {
    return doc_.limitError(file_, i_, what);
  }
  base::Result<void> checkDepth(int depth) const { return doc_.checkDepth(depth, file_, i_); }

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
      if (at("include") && (blank(peek(7)) || peek(7) == '"')) {
        TRY(include(obj, prefix));
      } else {
        TRY(field(obj, prefix));
      }
      skipBlanks();
      if (peek() == ',') {
        ++i_;
      } else if (!(peek() == '\n' || peek() == 0 || (close && peek() == close))) {
        return error("expecting a line end or ',' after a value");
      }
    }
  }

  base::Result<void> field(Value& obj, const std::vector<std::string>& prefix) {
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
    size_t start = i_;
    Value v = TRY(value(full));
    TRY(store(obj, key, full, std::move(v), append, start));
    depth_ = outer;
    return {};
  }

  // include "name", include file("name"), include required(either).
  base::Result<void> include(Value& obj, const std::vector<std::string>& prefix) {
    size_t start = i_;
    i_ += 7;
    skipBlanks();
    bool required = false;
    if (at("required(")) {
      required = true;
      i_ += 9;
      skipBlanks();
    }
    std::string name;
    if (at("file(")) {
      i_ += 5;
      skipBlanks();
      name = TRY(includeName());
      TRY(closing());
    } else if (at("url(") || at("classpath(")) {
      return error("only files can be included");
    } else {
      name = TRY(includeName());
    }
    if (required) TRY(closing());
    if (!doc_.read)
      return doc_.error(file_, start, "include needs the file the document was read from");
    std::string path = name;
    if (!name.starts_with('/')) {
      const std::string& including = doc_.path(file_);
      size_t slash = including.rfind('/');
      if (slash != std::string::npos) path = including.substr(0, slash + 1) + name;
    }
    TRY(checkCycle(path, start));
    if (includeDepth_ >= doc_.limits.maxIncludeDepth)
      return doc_.limitError(
          file_, start,
          fmt::format("files include one another more than {} deep", doc_.limits.maxIncludeDepth));
    if (++doc_.includes > doc_.limits.maxIncludes)
      return doc_.limitError(
          file_, start, fmt::format("more than {} files are included", doc_.limits.maxIncludes));
    auto text = (*doc_.read)(path);
    if (!text) {
      if (!required && text.error().as<NotFound>()) return {};
      std::string what = fmt::format("{}: cannot include {}: {}", doc_.where(file_, start), path,
                                     text.error().text());
      return base::fail(base::Error(std::move(what), std::move(text).error()));
    }
    int file = doc_.addFile(path, doc_.keep(std::move(*text)), true);
    if (doc_.textSize > doc_.limits.maxSize)
      return doc_.limitError(file_, start,
                             fmt::format("included files make the document larger than {} bytes",
                                         doc_.limits.maxSize));
    auto base = prefix.empty() ? base_ : std::make_shared<const std::vector<std::string>>(prefix);
    Parser included(doc_, file, includeDepth_ + 1, std::move(base), depth_, this);
    return included.body(obj, prefix);
  }

  // A file that `path` names which is already being read, by this reader or one that
  // included it, would include itself without end.
  base::Result<void> checkCycle(const std::string& path, size_t start) const {
    auto same = [](const std::string& a, const std::string& b) {
      return std::filesystem::path(a).lexically_normal() ==
             std::filesystem::path(b).lexically_normal();
    };
    std::vector<std::string_view> cycle;
    for (const Parser* p = this; p; p = p->includedBy_) {
      cycle.push_back(doc_.path(p->file_));
      if (!same(doc_.path(p->file_), path)) continue;
      std::reverse(cycle.begin(), cycle.end());
      return doc_.error(file_, start,
                        fmt::format("files include one another in a cycle: {} -> {}",
                                    fmt::join(cycle, " -> "), path));
    }
    return {};
  }

  base::Result<std::string> includeName() {
    if (peek() != '"' || at("\"\"\"")) return error("expecting a quoted file name after include");
    return quoted();
  }

  base::Result<void> closing() {
    skipBlanks();
    if (peek() != ')') return error("expecting ')' after the file name");
    ++i_;
    return {};
  }

  // Sets `v` at `key` of `obj`; `full` is the whole path of the field.
  base::Result<void> store(Value& obj, const std::vector<std::string>& key,
                           const std::vector<std::string>& full, Value v, bool append,
                           size_t start) {
    Value* target = &obj;
    for (size_t k = 0; k + 1 < key.size(); ++k) target = &descend(*target, key[k]);
    const std::string& last = key.back();
    if (!append) {
      set(*target, last, std::move(v));
      return {};
    }
    // The array adds a level around the value.
    TRY(checkDepth(depth_ + 1 + extentOf(v).depth));
    Value* old = target->MemberOrNull(last);
    if (!old) {
      target->Set(last, Value::Array({std::move(v)}));
      return {};
    }
    if (!waits(*old)) {
      if (old->kind() != Value::Kind::array) return error("'+=' needs an array");
      // In place: a copy for each append would take time that grows with the
      // square of the appends.
      old->Push(std::move(v));
      return {};
    }
    auto& waiting = Access::pending(*old);
    if (waiting->append) {
      Access::items(waiting->parts[1].piece.value).push_back(std::move(v));
      return {};
    }
    // Appended to a value that waits: that value, then the new item.
    Ref own{.name = fmt::format("{}", fmt::join(full, ".")),
            .path = full,
            .own = true,
            .file = file_,
            .at = start};
    Pending p{
        .gaps = {""}, .path = full, .depth = depth_, .append = true, .file = file_, .at = start};
    p.parts.push_back(Part{.ref = std::move(own)});
    p.parts.push_back(Part{.piece = {.value = Value::Array({std::move(v)})}});
    set(*target, last, TRY(made(std::move(p))));
    return {};
  }

  // The object at `key` of `obj` that a dotted key goes on into.
  Value& descend(Value& obj, const std::string& key) {
    Value* m = obj.MemberOrNull(key);
    if (!m) return obj.Member(key);
    if (!waits(*m)) {
      if (!m->IsObject()) *m = Value::Object();
      return *m;
    }
    auto& p = Access::pending(*m);
    if (!p->merging) *m = over(std::move(*m), Value::Object());
    return Access::pending(*m)->parts[0].piece.value;
  }

  // An object set over a value that waits: merged with it once it is known.
  Value over(Value old, Value object) {
    Pending p{.depth = depth_, .merging = true, .file = file_, .at = i_};
    p.parts.push_back(Part{.piece = {.value = std::move(object)}});
    p.previous = std::move(old);
    return waiting(std::move(p));
  }

  // Sets `v` at `key` of `obj` as HOCON merges: objects into objects, a value
  // that waits over what was there, anything else in its place.
  void set(Value& obj, const std::string& key, Value v) {
    Value* old = obj.MemberOrNull(key);
    if (!old) {
      Access::members(obj).emplace_back(key, std::move(v));
      return;
    }
    if (waits(v)) {
      Access::pending(v)->previous = std::move(*old);
      *old = std::move(v);
      return;
    }
    if (!v.IsObject()) {
      *old = std::move(v);
      return;
    }
    if (waits(*old)) {
      auto& p = Access::pending(*old);
      if (p->merging) {
        merge(p->parts[0].piece.value, std::move(v));
      } else {
        *old = over(std::move(*old), std::move(v));
      }
      return;
    }
    if (old->IsObject()) {
      merge(*old, std::move(v));
      return;
    }
    *old = std::move(v);
  }

  void merge(Value& into, Value from) {
    for (auto& [k, m] : Access::members(from)) set(into, k, std::move(m));
  }

  // A value that waits, accounted for: it takes more than its text.
  base::Result<Value> made(Pending p) {
    size_t bytes = sizeof(Pending) + sizeof(Value) + p.parts.size() * sizeof(Part);
    for (const std::string& element : p.path) bytes += sizeof(std::string) + element.size();
    for (const Part& part : p.parts)
      if (part.ref)
        for (const std::string& element : part.ref->path)
          bytes += sizeof(std::string) + element.size();
    TRY(doc_.charge(bytes, p.file, p.at));
    ++doc_.created;
    return waiting(std::move(p));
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

  // A value: one or more parts on one line, concatenated; one that holds a
  // substitution waits for the whole document.
  base::Result<Value> value(const std::vector<std::string>& at) {
    size_t start = i_;
    int before = doc_.created;
    std::vector<Part> parts;
    std::vector<std::string> gaps;  // blanks between parts
    bool refs = false;
    for (;;) {
      parts.push_back(TRY(part(at)));
      refs = refs || parts.back().ref;
      size_t gap = i_;
      while (blank(peek())) ++i_;
      if (endOfValue()) break;
      gaps.emplace_back(s_.substr(gap, i_ - gap));
    }
    // One object or array alone holds what waits inside it, and stays one
    // that the values after it merge with.
    if (parts.size() == 1 && !refs) return alone(std::move(parts[0].piece));
    if (!refs && doc_.created == before) {
      std::vector<Piece> pieces;
      for (Part& p : parts) pieces.push_back(std::move(p.piece));
      auto joined = concatenate(std::move(pieces), gaps);
      if (!joined) return error(joined.error());
      return std::move(**joined);
    }
    return made(Pending{.parts = std::move(parts),
                        .gaps = std::move(gaps),
                        .path = at,
                        .depth = depth_,
                        .file = file_,
                        .at = start});
  }

  base::Result<Part> part(const std::vector<std::string>& at) {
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
      return Part{.piece = {.value = std::move(inner)}};
    }
    if (this->at("\"\"\"")) return Part{.piece = {.value = Value::String(TRY(tripleQuoted()))}};
    if (c == '"') return Part{.piece = {.value = Value::String(TRY(quoted()))}};
    if (this->at("${")) return substitution();
    std::string run;
    while (peek() != 0 && peek() != '\n' && !blank(peek()) && !forbidden(peek()) && !atComment())
      run += s_[i_++];
    if (run.empty()) return error("expecting a value");
    return Part{.piece = {.value = Value::String(std::move(run)), .unquoted = true}};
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
      arr.Push(TRY(value(at)));
      skipBlanks();
      if (peek() == ',') {
        ++i_;
      } else if (peek() != '\n' && peek() != ']') {
        return error("expecting ',' or ']' in an array");
      }
    }
  }

  // ${path} or ${?path}, resolved once the whole document is read.
  base::Result<Part> substitution() {
    size_t start = i_;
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
    std::vector<std::string> path = splitPath(name);
    return Part{.ref = Ref{.name = std::move(name),
                           .path = std::move(path),
                           .base = base_,
                           .optional = optional,
                           .file = file_,
                           .at = start}};
  }
};

base::Result<Value> readDocument(std::string_view text, const std::string& path,
                                 const Reader* reader, const Lookup& env, Limits limits) {
  Document doc(env, limits, reader);
  int file = doc.addFile(path, text, false);
  TRY(Parser(doc, file, 1, nullptr, 1).body(doc.root, {}));
  TRY(doc.resolveAll());
  return std::move(doc.root);
}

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
  return readDocument(text, "", nullptr, env, limits);
}

base::Result<Value> ParseFile(const std::string& path, std::string_view text, const Reader& read,
                              const Lookup& env, Limits limits) {
  return readDocument(text, path, &read, env, limits);
}

}  // namespace hocon
