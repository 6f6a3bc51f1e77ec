#include "lib/yamljson/yamljson.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <istream>
#include <streambuf>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "lib/base/depth.h"
#include "lib/strconv/strconv.h"

namespace yamljson {

Shape Shape::Of(Kind kind) {
  Shape s;
  s.kind = kind;
  return s;
}

Shape Shape::Integer(std::int64_t min, std::int64_t max) {
  Shape s = Of(Kind::integer);
  s.min = min;
  s.max = max;
  return s;
}

Shape Shape::ListOf(Shape items) {
  Shape s = Of(Kind::list);
  s.items = std::make_shared<const Shape>(std::move(items));
  return s;
}

Shape Shape::MapOf(Shape values) {
  Shape s = Of(Kind::map);
  s.items = std::make_shared<const Shape>(std::move(values));
  return s;
}

Shape Shape::Record(std::vector<Field> fields) {
  Shape s = Of(Kind::record);
  s.fields = std::move(fields);
  return s;
}

namespace {

using nlohmann::json;

// ---- writing ----

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Whether a string must be quoted to read back as the same string, by this reader and by
// readers that keep to the older YAML rules (yes/no booleans, dates, sexagesimal numbers).
bool needsQuotes(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`~<=").find(s.front()) != std::string_view::npos)
    return true;
  if (isDigit(s.front()) || s.front() == '+' || s.front() == '.') return true;
  if (s.back() == ':' || s.find(": ") != std::string_view::npos ||
      s.find(" #") != std::string_view::npos)
    return true;
  for (std::string_view word : {"null", "true", "false", "yes", "no", "on", "off", "y", "n"})
    if (equalFold(s, word)) return true;
  for (std::size_t i = 0, size = 0; i < s.size(); i += size) {
    // Controls, and what reorders a terminal's line, go as escapes.
    if (strconv::IsDisplayControl(strconv::DecodeRune(s, i, size))) return true;
    // U+2028, U+2029 (line breaks to some readers) and U+FEFF (a byte-order mark).
    std::string_view rest = s.substr(i);
    for (std::string_view special : {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xef\xbb\xbf"})
      if (rest.starts_with(special)) return true;
  }
  return false;
}

void quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    std::string_view rest = s.substr(i);
    std::size_t size = 1;
    char32_t r = static_cast<unsigned char>(c) < 0x80 ? static_cast<char32_t>(c)
                                                      : strconv::DecodeRune(s, i, size);
    if (size > 1 && strconv::IsDisplayControl(r)) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(r));
      i += size - 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
    } else if (rest.starts_with("\xe2\x80\xa8")) {
      out += "\\u2028", i += 2;
    } else if (rest.starts_with("\xe2\x80\xa9")) {
      out += "\\u2029", i += 2;
    } else if (rest.starts_with("\xef\xbb\xbf")) {
      out += "\\ufeff", i += 2;
    } else {
      out += c;
    }
  }
  out += '"';
}

void text(std::string& out, std::string_view s) {
  if (needsQuotes(s))
    quoted(out, s);
  else
    out += s;
}

bool isBlock(const json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// A value that fits on its line: a scalar, {} or [].
void scalar(std::string& out, const json& v) {
  if (v.is_string())
    text(out, v.get_ref<const json::string_t&>());
  else if (v.is_object())
    out += "{}";
  else if (v.is_array())
    out += "[]";
  else
    out += v.dump();
  out += '\n';
}

void indent(std::string& out, int n) { out.append(std::size_t(n), ' '); }

void block(std::string& out, const json& v, int at, bool inlineFirst);

// The value after "key:".
void member(std::string& out, const json& v, int at) {
  if (!isBlock(v)) {
    out += ' ';
    return scalar(out, v);
  }
  out += '\n';
  // Items of a list stand at the indentation of their key, members of a mapping two deeper.
  block(out, v, v.is_array() ? at : at + 2, false);
}

// A mapping or list with entries, its lines at `at`; with `inlineFirst` the first entry
// continues the line of a "- " already written.
void block(std::string& out, const json& v, int at, bool inlineFirst) {
  bool first = true;
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {  // the object keeps keys in ascending order
      if (!(first && inlineFirst)) indent(out, at);
      first = false;
      text(out, key);
      out += ':';
      member(out, value, at);
    }
    return;
  }
  for (const json& item : v) {
    if (!(first && inlineFirst)) indent(out, at);
    first = false;
    out += "- ";
    if (isBlock(item))
      block(out, item, at + 2, true);
    else
      scalar(out, item);
  }
}

// ---- reading ----

// The parser itself refuses a document past about 500 levels, but aliases can make one stand for
// a deeper one, or for one that contains itself. Such a document is measured without recursion
// before the reader walks it, a few frames of the stack a level (about 2 KiB).
using base::kMaxDepth;
// Aliases can make a small file stand for a huge document, and a large file of small values
// costs far more as a document than as text: the values are counted, each alias as what it
// stands for, while the parser reads.
constexpr std::size_t kMaxValues = 1'000'000;
// What the tape's offsets can hold; far beyond any file the program reads.
constexpr std::size_t kMaxText = std::size_t(1) << 30;
constexpr const char* kTooDeepForTheParser =
    "nesting deeper than the YAML parser reads (about 500 levels)";
constexpr const char* kTooManyValues = "more than {} values once its aliases are expanded";

// The first document of a text as the parser's events, kept as a flat list in document order
// (20 bytes an event, the scalars' text beside it) rather than as the parser's own tree of nodes,
// which took some 600 bytes a value. A collection's event knows where its contents end, and an
// alias is the index of the event it names, so the list reads as the tree it stands for.
class Tape {
 public:
  enum class Type : std::uint8_t { null, scalar, sequence, map, alias };

 private:
  struct Event {
    Type type;
    std::uint32_t tag;  // into tags_; 0 is none
    int line;
    // A scalar's text in text_ (offset, size); for a collection, b is the index past its
    // contents; for an alias, b is the index of the event it names.
    std::uint32_t a, b;
  };
  static_assert(sizeof(Event) == 20);

 public:
  // One node as the walks see it: an alias stands for the node it names.
  class Node {
   public:
    Node(const Tape& tape, std::uint32_t at) : tape_(&tape), at_(tape.resolved(at)) {}
    bool isNull() const { return event().type == Type::null; }
    bool isscalar() const { return event().type == Type::scalar; }
    bool isSequence() const { return event().type == Type::sequence; }
    bool isMap() const { return event().type == Type::map; }
    const std::string& tag() const { return tape_->tags_[event().tag]; }
    std::string_view scalar() const {
      if (!isscalar()) return {};
      return std::string_view(tape_->text_).substr(event().a, event().b);
    }
    // The line (from 0) where the parser met the node; for a null, that is wherever the next
    // token is.
    int markLine() const { return event().line; }
    // The nodes within a sequence, or the keys and values of a mapping one after the other;
    // none within a scalar.
    class Iterator {
     public:
      Iterator(const Tape& tape, std::uint32_t at) : tape_(&tape), at_(at) {}
      Node operator*() const { return Node(*tape_, at_); }
      Iterator& operator++() {
        at_ = tape_->next(at_);
        return *this;
      }
      bool operator!=(const Iterator& o) const { return at_ != o.at_; }

     private:
      const Tape* tape_;
      std::uint32_t at_;
    };
    Iterator begin() const { return Iterator(*tape_, at_ + 1); }
    Iterator end() const { return Iterator(*tape_, isSequence() || isMap() ? event().b : at_ + 1); }

   private:
    const Event& event() const { return tape_->events_[at_]; }
    const Tape* tape_;
    std::uint32_t at_;
  };

  Node root() const { return Node(*this, 0); }
  bool empty() const { return events_.empty(); }

  // Reads the first document of `text`; fails on the parser's errors and on more values than
  // the reader takes, as soon as the parser reaches them. Then fails when a second document
  // follows, naming the line where it starts.
  static base::Result<Tape> read(std::string_view text) {
    if (text.size() > kMaxText) return base::failf("more than {} bytes", kMaxText);
    Tape tape;
    // The parser reads from a stream; this one reads the text in place.
    struct InPlace : std::streambuf {
      explicit InPlace(std::string_view s) {
        char* p = const_cast<char*>(s.data());
        setg(p, p, p + s.size());
      }
    } buffer(text);
    std::istream in(&buffer);
    try {
      YAML::Parser parser(in);
      Recorder recorder(tape);
      if (!parser.HandleNextDocument(recorder)) return tape;
      SecondDocument second;
      if (parser.HandleNextDocument(second))
        return base::failf("line {}: a second document; the file may hold only one",
                           second.line + 1);
    } catch (const Refused& r) {
      return base::fail(r.error);
    } catch (const SecondDocument::Found& found) {
      return base::failf("line {}: a second document; the file may hold only one",
                         std::max(found.line, 0) + 1);
    } catch (const YAML::DeepRecursion& e) {
      // The parser's message is only "bad file".
      return base::failf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1,
                         kTooDeepForTheParser);
    } catch (const YAML::Exception& e) {
      if (e.mark.is_null()) return base::failf("{}", e.msg);
      return base::failf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
    }
    return tape;
  }

 private:
  struct Refused {
    base::Error error;
  };

  // Records the events and counts the values as they come.
  class Recorder final : public YAML::EventHandler {
   public:
    explicit Recorder(Tape& tape) : t_(tape) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
      std::size_t before = values_;
      node(mark, Event{Type::null, 0, mark.line, 0, 0}, anchor);
      closed(anchor, before);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
      std::uint32_t target = anchor < t_.anchors_.size() ? t_.anchors_[anchor].at : 0;
      bool key = isKey();
      push({Type::alias, 0, mark.line, 0, target});
      // A key is not counted, nor what it stands for; an alias of a node still open makes the
      // document contain itself, which the walk refuses for its depth.
      if (!key) count(mark, anchor < t_.anchors_.size() ? t_.anchors_[anchor].values : 1);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
      std::size_t before = values_;
      Event e{Type::scalar, 0, mark.line, static_cast<std::uint32_t>(t_.text_.size()),
              static_cast<std::uint32_t>(value.size())};
      t_.text_ += value;
      e.tag = tagIndex(tag);
      node(mark, e, anchor);
      closed(anchor, before);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
      open(mark, Type::sequence, tag, anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
      open(mark, Type::map, tag, anchor);
    }
    void OnMapEnd() override { close(); }

   private:
    struct Open {
      std::uint32_t at;
      std::size_t valuesBefore;  // the count before the collection's own event
      YAML::anchor_t anchor;
      bool map;
      bool keyNext = true;  // a mapping's next node is a key
    };

    // Whether the node that comes now is a key of the mapping it is in; moves the mapping on.
    bool isKey() {
      if (open_.empty() || !open_.back().map) return false;
      bool key = open_.back().keyNext;
      open_.back().keyNext = !key;
      return key;
    }

    void node(const YAML::Mark& mark, Event e, YAML::anchor_t anchor) {
      bool key = isKey();
      started(anchor);
      push(e);
      // The node of a key is no value of the document, but what a key holds is counted.
      if (!key) count(mark, 1);
    }
    void open(const YAML::Mark& mark, Type type, const std::string& tag, YAML::anchor_t anchor) {
      std::size_t before = values_;
      node(mark, Event{type, tagIndex(tag), mark.line, 0, 0}, anchor);
      open_.push_back(
          {static_cast<std::uint32_t>(t_.events_.size() - 1), before, anchor, type == Type::map});
    }

    void close() {
      Open o = open_.back();
      open_.pop_back();
      t_.events_[o.at].b = static_cast<std::uint32_t>(t_.events_.size());
      closed(o.anchor, o.valuesBefore);
    }

    // An anchored node begins at the event recorded next.
    void started(YAML::anchor_t anchor) {
      if (anchor == YAML::NullAnchor) return;
      if (t_.anchors_.size() <= anchor) t_.anchors_.resize(anchor + 1);
      // Still open: an alias of it now counts as one value.
      t_.anchors_[anchor] = {static_cast<std::uint32_t>(t_.events_.size()), 1};
    }

    // What the anchored node that ended now counts for each alias of it: itself (also when
    // it is a key) and all it holds.
    void closed(YAML::anchor_t anchor, std::size_t valuesBefore) {
      if (anchor == YAML::NullAnchor) return;
      t_.anchors_[anchor].values = std::max<std::size_t>(values_ - valuesBefore, 1);
    }

    void push(Event e) { t_.events_.push_back(e); }

    void count(const YAML::Mark& mark, std::size_t n) {
      values_ += n;
      if (values_ > kMaxValues)
        throw Refused{base::Error(
            fmt::format("line {}: {}", mark.line + 1, fmt::format(kTooManyValues, kMaxValues)))};
    }

    std::uint32_t tagIndex(const std::string& tag) {
      if (tag.empty()) return 0;
      auto [it, fresh] = tagIndex_.emplace(tag, static_cast<std::uint32_t>(t_.tags_.size()));
      if (fresh) t_.tags_.push_back(tag);
      return it->second;
    }

    Tape& t_;
    std::vector<Open> open_;
    std::size_t values_ = 0;
    std::map<std::string, std::uint32_t, std::less<>> tagIndex_;
  };

  // Stops at the first node of a document that follows the first.
  struct SecondDocument final : YAML::EventHandler {
    struct Found {
      int line;
    };
    int line = 0;
    void OnDocumentStart(const YAML::Mark& mark) override { line = std::max(mark.line, 0); }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override { throw Found{line}; }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { throw Found{mark.line}; }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  const std::string&) override {
      throw Found{mark.line};
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
      throw Found{mark.line};
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
      throw Found{mark.line};
    }
    void OnMapEnd() override {}
  };

  struct Anchor {
    std::uint32_t at = 0;    // its event
    std::size_t values = 1;  // what an alias of it counts for
  };

  std::uint32_t resolved(std::uint32_t at) const {
    return events_[at].type == Type::alias ? events_[at].b : at;
  }
  // The event after the node at `at` and all it holds.
  std::uint32_t next(std::uint32_t at) const {
    const Event& e = events_[at];
    return e.type == Type::sequence || e.type == Type::map ? e.b : at + 1;
  }

  std::vector<Event> events_;
  std::string text_;
  std::vector<std::string> tags_{std::string()};
  std::vector<Anchor> anchors_;
};

using Node = Tape::Node;

const char* wanted(const Shape& s) {
  switch (s.kind) {
    case Shape::Kind::any:
      return "a value";
    case Shape::Kind::string:
      return "a string";
    case Shape::Kind::boolean:
      return "a boolean";
    case Shape::Kind::integer:
      return "an integer";
    case Shape::Kind::number:
      return "a number";
    case Shape::Kind::list:
      return "a list";
    case Shape::Kind::map:
    case Shape::Kind::record:
      return "a mapping";
  }
  return "a value";
}

const char* found(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "an integer";
    case json::value_t::number_float:
      return "a number";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "a list";
    default:
      return "a mapping";
  }
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// An integer literal: nothing when `s` is none; null when it is one too large for JSON to hold
// as an integer, which callers refuse rather than round.
std::optional<json> integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool signedBase = false;  // a base that may follow a sign
  if (s.starts_with("0o")) {
    base = 8, s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 1 && s.front() == '0') {
    // The platform reads its files by the older rules, where a leading zero means octal: a
    // file mode written 0644 is 420 there, and must be here.
    base = 8, signedBase = true, s.remove_prefix(1);
  }
  if (s.empty() || (base != 10 && negative && !signedBase)) return std::nullopt;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (isDigit(c) && (base == 10 || c < '8'));
    if (!ok) return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (ec != std::errc()) return json(nullptr);
  if (!negative) return n <= std::uint64_t(INT64_MAX) ? json(std::int64_t(n)) : json(n);
  if (n <= std::uint64_t(INT64_MAX)) return json(-std::int64_t(n));
  if (n == std::uint64_t(INT64_MAX) + 1) return json(INT64_MIN);
  return json(nullptr);
}

// A decimal fraction, as integer() does for integers.
std::optional<json> fraction(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t start = i;
    while (i < body.size() && isDigit(body[i])) ++i;
    if (i == start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec != std::errc()) return json(nullptr);  // beyond the range of a double
  return json(s.front() == '-' ? -d : d);
}

bool isSpecialFloat(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  for (std::string_view w : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})
    if (s == w) return true;
  return false;
}

std::optional<json> boolean(std::string_view s) {
  for (std::string_view w : {"true", "True", "TRUE"})
    if (s == w) return json(true);
  for (std::string_view w : {"false", "False", "FALSE"})
    if (s == w) return json(false);
  return std::nullopt;
}

// Refuses what the reader would refuse for its depth or its size once the aliases are expanded,
// in the order the reader walks, without recursion.
base::Result<void> checkExpanded(const Node& root) {
  struct Pending {
    Node node;
    int line;  // of the parent, or of the key the node is the value of
    int depth;
  };
  std::vector<Pending> pending{{root, 1, 0}};
  std::vector<Pending> children;
  std::size_t values = 0;
  while (!pending.empty()) {
    Pending p = pending.back();
    pending.pop_back();
    if (p.depth > kMaxDepth)
      return base::failf("line {}: nesting deeper than {} levels", p.line, kMaxDepth);
    if (++values > kMaxValues)
      return base::failf("line {}: {}", p.line, fmt::format(kTooManyValues, kMaxValues));
    int line = p.node.markLine() >= 0 && !p.node.isNull() ? p.node.markLine() + 1 : p.line;
    children.clear();
    if (p.node.isSequence()) {
      for (Node item : p.node) children.push_back({item, line, p.depth + 1});
    } else if (p.node.isMap()) {
      for (auto it = p.node.begin(); it != p.node.end(); ++it) {
        Node key = *it;
        int at = key.markLine() >= 0 ? key.markLine() + 1 : line;
        children.push_back({*++it, at, p.depth + 1});
      }
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return {};
}

class Reader {
 public:
  explicit Reader(Mode mode) : mode_(mode) {}

  base::Result<json> read(const Node& n, const Shape& shape, const std::string& path, int line,
                          int depth) {
    if (depth > kMaxDepth) return failAt(line, "nesting deeper than {} levels", kMaxDepth);
    if (++values_ > kMaxValues) return failAt(line, kTooManyValues, kMaxValues);
    if (n.markLine() >= 0 && !n.isNull()) line = n.markLine() + 1;
    json v;
    if (n.isMap()) {
      TRY(collectionTag(n, "map", path, line));
      if (shape.kind == Shape::Kind::record) return readRecord(n, shape, path, line, depth);
      if (shape.kind != Shape::Kind::map && shape.kind != Shape::Kind::any)
        return wrongKind(shape, json::object(), path, line);
      return readMap(n, shape, path, line, depth);
    }
    if (n.isSequence()) {
      TRY(collectionTag(n, "seq", path, line));
      if (shape.kind != Shape::Kind::list && shape.kind != Shape::Kind::any)
        return wrongKind(shape, json::array(), path, line);
      const Shape& items = shape.items ? *shape.items : any_;
      v = json::array();
      std::size_t i = 0;
      for (Node item : n) {
        v.push_back(TRY(read(item, items, fmt::format("{}[{}]", path, i++), line, depth + 1)));
      }
      return v;
    }
    v = TRY(resolve(n, path, line));
    return check(shape, std::move(v), path, line);
  }

 private:
  template <class... Args>
  std::unexpected<base::Error> failAt(int line, fmt::format_string<Args...> f, Args&&... args) {
    return base::failf("line {}: {}", line, fmt::format(f, std::forward<Args>(args)...));
  }

  static std::string quotedPath(const std::string& path) {
    return path.empty() ? "the document" : fmt::format("\"{}\"", path);
  }

  std::unexpected<base::Error> wrongKind(const Shape& shape, const json& v, const std::string& path,
                                         int line) {
    return failAt(line, "{} needs {}, not {}", quotedPath(path), wanted(shape), found(v));
  }

  base::Result<void> collectionTag(const Node& n, std::string_view kind, const std::string& path,
                                   int line) {
    const std::string& tag = n.tag();
    if (tag.empty() || tag == "?" || tag == "!" || tag == std::string(kCoreTag) + std::string(kind))
      return {};
    return failAt(line, "{} has the unknown tag {}", quotedPath(path), tag);
  }

  // The JSON value of a scalar or null node.
  base::Result<json> resolve(const Node& n, const std::string& path, int line) {
    const std::string& tag = n.tag();
    std::string s(n.scalar());
    auto bad = [&](std::string_view what) -> std::unexpected<base::Error> {
      return failAt(line, "{}: \"{}\" is not {}", quotedPath(path), s, what);
    };
    if (tag.empty() && n.isNull()) return json(nullptr);
    if (tag == "!") return json(s);
    if (tag == "?") {
      if (auto b = boolean(s)) return *b;
      std::optional<json> number = integer(s);
      if (!number) number = fraction(s);
      if ((number && number->is_null()) || isSpecialFloat(s))
        return bad("a number that JSON can hold");
      if (number) return *number;
      return json(s);
    }
    if (!tag.starts_with(kCoreTag))
      return failAt(line, "{} has the unknown tag {}", quotedPath(path), tag);
    std::string_view type = std::string_view(tag).substr(kCoreTag.size());
    if (type == "str") return json(s);
    if (type == "null") return json(nullptr);
    if (type == "bool") {
      if (auto b = boolean(s)) return *b;
      return bad("a boolean");
    }
    if (type == "int") {
      if (auto i = integer(s); i && !i->is_null()) return *i;
      return bad("an integer that JSON can hold");
    }
    if (type == "float") {
      std::optional<json> number = integer(s);
      if (!number) number = fraction(s);
      if (number && number->is_number_integer()) return json(number->get<double>());
      if (number && !number->is_null()) return *number;
      return bad("a number that JSON can hold");
    }
    return failAt(line, "{} has the unknown tag {}", quotedPath(path), tag);
  }

  base::Result<json> check(const Shape& shape, json v, const std::string& path, int line) {
    bool ok = false;
    switch (shape.kind) {
      case Shape::Kind::any:
        return v;
      case Shape::Kind::string:
        ok = v.is_string();
        break;
      case Shape::Kind::boolean:
        ok = v.is_boolean();
        break;
      case Shape::Kind::number:
        ok = v.is_number();
        break;
      case Shape::Kind::integer:
        ok = v.is_number_integer();
        if (ok) {
          bool inRange =
              v.is_number_unsigned()
                  ? v.get<std::uint64_t>() <= std::uint64_t(shape.max) && shape.max >= 0
                  : v.get<std::int64_t>() >= shape.min && v.get<std::int64_t>() <= shape.max;
          if (!inRange)
            return failAt(line, "{} needs an integer from {} to {}, not {}", quotedPath(path),
                          shape.min, shape.max, v.dump());
        }
        break;
      default:
        break;
    }
    if (ok || v.is_null()) return v;
    return wrongKind(shape, v, path, line);
  }

  static std::string childPath(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
  }

  // The key of a mapping's entry as written, refusing keys that are not scalars and keys
  // written before in the same mapping.
  base::Result<std::string> key(const Node& k, const std::string& path, int line,
                                std::map<std::string, int>& seen) {
    if (k.markLine() >= 0) line = k.markLine() + 1;
    if (!k.isscalar() && !k.isNull())
      return failAt(line, "a key of {} is not a scalar", quotedPath(path));
    std::string text = k.isNull() ? std::string("null") : std::string(k.scalar());
    auto [it, fresh] = seen.emplace(text, line);
    if (!fresh)
      return failAt(line, "repeated key \"{}\" (first at line {})", childPath(path, text),
                    it->second);
    return text;
  }

  base::Result<json> readMap(const Node& n, const Shape& shape, const std::string& path, int line,
                             int depth) {
    const Shape& values = shape.items ? *shape.items : any_;
    json v = json::object();
    std::map<std::string, int> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
      std::string k = TRY(key(*it, path, line, seen));
      Node value = *++it;
      int at = seen[k];
      v[k] = TRY(read(value, values, childPath(path, k), at, depth + 1));
    }
    return v;
  }

  base::Result<json> readRecord(const Node& n, const Shape& shape, const std::string& path,
                                int line, int depth) {
    json v = json::object();
    std::map<std::string, int> seen;
    std::map<std::string_view, int> filled;  // field key -> line of the key that set it
    for (auto it = n.begin(); it != n.end(); ++it) {
      std::string k = TRY(key(*it, path, line, seen));
      Node value = *++it;
      int at = seen[k];
      const Field* field = nullptr;
      for (const Field& f : shape.fields)
        if (f.key == k) field = &f;
      if (!field)
        for (const Field& f : shape.fields)
          if (equalFold(f.key, k)) {
            field = &f;
            break;
          }
      if (!field) {
        if (mode_ == Mode::lenient) continue;
        return failAt(at, "unknown key \"{}\"", childPath(path, k));
      }
      auto [prior, fresh] = filled.emplace(field->key, at);
      if (!fresh && mode_ == Mode::strict)
        return failAt(at, "repeated key \"{}\" (first at line {})", childPath(path, field->key),
                      prior->second);
      v[field->key] = TRY(read(value, field->shape, childPath(path, field->key), at, depth + 1));
    }
    return v;
  }

  Mode mode_;
  std::size_t values_ = 0;
  const Shape any_{};
};

}  // namespace

base::Result<std::string> ToYAML(std::string_view text) {
  // The writer recurses over the document.
  TRY(base::CheckJSONDepth(text));
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return base::failf("invalid JSON: {}", e.what());
  }
  std::string out;
  if (isBlock(doc))
    block(out, doc, 0, false);
  else
    scalar(out, doc);
  return out;
}

base::Result<std::string> ToJSON(std::string_view yaml, const Shape& shape, Mode mode) {
  Tape tape = TRY(Tape::read(yaml));
  if (tape.empty()) return std::string("null");
  TRY(checkExpanded(tape.root()));
  Reader r(mode);
  json v = TRY(r.read(tape.root(), shape, "", 1, 0));
  try {
    return v.dump();
  } catch (const json::exception&) {
    return base::failf("the text is not valid UTF-8");
  }
}

}  // namespace yamljson
