// The parser of HOCON's text: one file of a document at a time, the files
// it includes read in its place; what waits for substitutions is left for
// resolve.cc once the whole document has been read.
#include <algorithm>
#include <filesystem>

#include <fmt/ranges.h>

#include "lib/hocon/document.h"
#include "lib/strconv/strconv.h"

namespace hocon {
namespace detail {
namespace {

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
}  // namespace detail

base::Result<Value> Parse(std::string_view text, const Lookup& env, Limits limits) {
  return detail::readDocument(text, "", nullptr, env, limits);
}

base::Result<Value> ParseFile(const std::string& path, std::string_view text, const Reader& read,
                              const Lookup& env, Limits limits) {
  return detail::readDocument(text, path, &read, env, limits);
}

}  // namespace hocon