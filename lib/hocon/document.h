// What the three parts of the reader share: the inside of values (Access),
// what a value that waits for its substitutions holds (Pending), and the
// document whose files the parser reads (parse.cc) and whose substitutions
// are resolved once the whole of it is known (resolve.cc). Only the reader's
// own sources include it.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/hocon/hocon.h"

namespace hocon::detail {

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

// Splits "a.b" into its elements; a quoted element keeps its dots.
std::vector<std::string> splitPath(std::string_view path);
// A number as HOCON writes one: an optional sign, digits, an optional
// fraction and exponent.
bool isNumber(std::string_view s);

// How deep a value nests (0 for a scalar) and what it takes in memory.
struct Extent {
  int depth = 0;
  size_t size = 0;
};
Extent extentOf(const Value& v);

inline bool waits(const Value& v) {
  const auto& p = Access::pending(v);
  return p && !p->absent;
}

inline bool isAbsent(const Value& v) {
  const auto& p = Access::pending(v);
  return p && p->absent;
}

inline Value waiting(Pending p) {
  Value v;
  Access::pending(v) = std::make_shared<Pending>(std::move(p));
  return v;
}

// A value of one piece: an unquoted one may be a keyword or a number.
Value alone(Piece p);

// The pieces of one value joined: objects merge, arrays chain, anything else
// reads as text with the blanks between. Empty when only optional
// substitutions that found nothing were there; the error is a text alone.
std::expected<std::optional<Value>, std::string> concatenate(std::vector<Piece> pieces,
                                                             const std::vector<std::string>& gaps);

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
  base::Result<void> resolveAll();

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
  base::Result<void> settle(Value& top, const Ref* by);
  // One value that waits, replaced by what it resolves to; `by` is the
  // substitution that needs it, if one does.
  base::Result<void> resolve(Value& v, const Ref* by);
  base::Result<std::optional<Value>> evaluate(Pending& p);
  // The value's own parts joined, without what the field held before.
  base::Result<std::optional<Value>> evaluateOwn(Pending& p);
  base::Result<Piece> lookup(const Ref& r, Pending& p);
  // The value at `path` in the whole document, resolved; null when there is none.
  base::Result<Value*> find(const std::vector<std::string>& path, const Ref& by);
};

}  // namespace hocon::detail
