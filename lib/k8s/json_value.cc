/*
 * Parses JSON text into a tree of Value nodes and writes such trees back in compact form. The
 * parser is recursive descent: document() calls value(), which dispatches on the first byte and
 * comes back through array() and object() for nested content. Its methods share the read position,
 * the budget of values and the first error, and return false to unwind. The writer appends to one
 * output string, with quote() doing the escaping and value() walking a tree.
 */
#include "lib/k8s/json_value.h"

#include <fmt/format.h>

#include "lib/base/depth.h"
#include "lib/strconv/strconv.h"

namespace k8s::json {
namespace {

// Documents from the resource API nest a few dozen levels at most; the limit keeps a hostile
// document from exhausting the stack of the recursive parser.
using base::kMaxDepth;

// A byte as the JSON decoders of the platform's tools name it in their errors:
// the byte read as a code point (Latin-1), quoted as Go quotes it.
std::string quoteChar(unsigned char c) {
  // Both quote characters are handled by hand because Quote() escapes for double quotes, while the
  // result here stands in single ones. Other bytes go through Quote() and have its outer quotes
  // cut off, so a newline reads '\n'.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  strconv::AppendRune(rune, c);
  std::string quoted = strconv::Quote(rune);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Good for one document: the position, the budget and the error are not reset. When a method
// returns false, err_ is set and the caller must return at once.
class Parser {
 public:
  Parser(std::string_view in, std::size_t maxValues)
      : in_(in), maxValues_(maxValues), valuesLeft_(maxValues) {}

  base::Result<Value> document() {
    Value v;
    if (!value(v, 0)) return fail();
    skipSpace();
    // Only white space may follow the value, so "1 2" fails at the 2.
    if (pos_ < in_.size()) {
      error("invalid character " + quoteChar(in_[pos_]) + " after top-level value");
      return fail();
    }
    return v;
  }

 private:
  std::unexpected<base::Error> fail() const { return base::fail(base::Error(err_)); }

  // Keeps the first error and returns false, so callers can write `return error(...)`. The offset
  // is the current position, which is why code that has stepped past a bad byte steps back before
  // calling.
  bool error(std::string what) {
    if (err_.empty()) err_ = fmt::format("{} at offset {}", what, pos_);
    return false;
  }
  bool tooDeep() { return error(fmt::format("nesting deeper than {} levels", kMaxDepth)); }
  bool eof() {
    if (err_.empty()) err_ = "unexpected end of JSON input";
    return false;
  }

  void skipSpace() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool value(Value& v, int depth) {
    skipSpace();
    if (pos_ >= in_.size()) return eof();
    // Bounds the memory a small text can claim. Containers, elements and member values each take
    // one from the budget, keys take none: "[1,2]" needs three.
    if (valuesLeft_-- == 0) return error(fmt::format("more than {} values", maxValues_));
    char c = in_[pos_];
    switch (c) {
      case '{':
        // Only containers add a level, so scalars may sit inside the deepest one allowed.
        return object(v, depth + 1);
      case '[':
        return array(v, depth + 1);
      case '"':
        v.kind = Value::Kind::String;
        return string(v.text);
      case 't':
        v.kind = Value::Kind::True;
        return literal("true");
      case 'f':
        v.kind = Value::Kind::False;
        return literal("false");
      case 'n':
        v.kind = Value::Kind::Null;
        return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        return error("invalid character " + quoteChar(c) + " looking for beginning of value");
    }
  }

  // Compares byte by byte so that the error points at the first mismatch: "nulx" fails at the x,
  // and "nul" is an unexpected end. What follows the word is left for the caller to judge.
  bool literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= in_.size()) return eof();
      if (in_[pos_] != word[i])
        return error(fmt::format("invalid character {} in literal {} (expecting '{}')",
                                 quoteChar(in_[pos_]), word, word[i]));
    }
    return true;
  }

  // Needs at least one digit, which rejects "1." and "1e" as well as a minus sign with no number.
  bool digits() {
    std::size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    if (pos_ > start) return true;
    if (pos_ >= in_.size()) return eof();
    return error("invalid character " + quoteChar(in_[pos_]) + " in numeric literal");
  }

  bool number(Value& v) {
    std::size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size()) return eof();
    // A leading zero ends the integer part. In "01" the number is "0", and the caller then rejects
    // the 1.
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    v.kind = Value::Kind::Number;
    // The spelling is kept instead of a converted number, so long integers and forms such as "1e5"
    // lose nothing here.
    v.text.assign(in_.substr(start, pos_ - start));
    return true;
  }

  // Reads four hex digits in either case, or returns -1 with the error set. "20AC" goes 2, 32,
  // 522, 8364, which is 0x20AC.
  int hex4() {
    int r = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ >= in_.size()) return eof(), -1;
      char c = in_[pos_];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0)
        return error("invalid character " + quoteChar(c) + " in \\u hexadecimal character escape"),
               -1;
      r = r * 16 + d;
    }
    return r;
  }

  // Expects the position on the opening quote and leaves it after the closing one. Each round
  // copies a plain run, then handles the byte that stopped it: the closing quote, a raw control
  // character, a non-ASCII sequence or a backslash.
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    out.clear();
    for (;;) {
      // Copy the plain run in one go: large values are mostly plain text.
      std::size_t run = pos_;
      while (run < in_.size()) {
        unsigned char c = in_[run];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(in_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= in_.size()) return eof();
      unsigned char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return error("invalid character " + quoteChar(c) + " in string literal");
      if (c >= 0x80) {
        // A length of 0 marks bytes that are not valid UTF-8; they are refused here, while
        // Writer::quote() replaces them.
        int n = strconv::ValidLength(in_.substr(pos_));
        if (n == 0) return error("invalid UTF-8 in string literal");
        out.append(in_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      // A backslash escape.
      ++pos_;
      if (pos_ >= in_.size()) return eof();
      char e = in_[pos_++];
      if (std::optional<char> plain = strconv::JSONEscape(e)) {
        out += *plain;
        continue;
      }
      switch (e) {
        case 'u': {
          int r = hex4();
          if (r < 0) return false;
          // A high surrogate needs a second escape for its low half: D83D then DE00 gives 0x10000
          // + 0xF400 + 0x200 = 0x1F600. In D83D then 0041 the second escape is read again, so the
          // result is U+FFFD followed by "A".
          if (r >= 0xD800 && r < 0xDC00 && in_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            int lo = hex4();
            if (lo < 0) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;  // a lone high surrogate; the next escape stands on its own
            }
          }
          // Lone surrogates cannot be UTF-8; they read as the replacement character.
          if (r >= 0xD800 && r < 0xE000) r = 0xFFFD;
          strconv::AppendRune(out, char32_t(r));
          break;
        }
        default:
          --pos_;
          return error("invalid character " + quoteChar(e) + " in string escape code");
      }
    }
  }

  bool array(Value& v, int depth) {
    if (depth > kMaxDepth) return tooDeep();
    v.kind = Value::Kind::Array;
    ++pos_;
    skipSpace();
    // The empty array is settled before the loop. Inside it a value must follow each comma, so
    // "[1,]" fails at the bracket.
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      v.items.emplace_back();
      // Parsed in place. Deeper calls add to the element's own children and not to this list, so
      // the reference stays valid.
      if (!value(v.items.back(), depth)) return false;
      skipSpace();
      if (pos_ >= in_.size()) return eof();
      char c = in_[pos_++];
      if (c == ']') return true;
      if (c != ',') {
        --pos_;
        return error("invalid character " + quoteChar(c) + " after array element");
      }
    }
  }

  bool object(Value& v, int depth) {
    if (depth > kMaxDepth) return tooDeep();
    v.kind = Value::Kind::Object;
    ++pos_;
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= in_.size()) return eof();
      if (in_[pos_] != '"')
        return error("invalid character " + quoteChar(in_[pos_]) +
                     " looking for beginning of object key string");
      // Members are appended in input order, and a repeated key gets its own entry instead of
      // replacing the earlier one.
      v.members.emplace_back();
      auto& [key, member] = v.members.back();
      if (!string(key)) return false;
      skipSpace();
      if (pos_ >= in_.size()) return eof();
      if (in_[pos_] != ':')
        return error("invalid character " + quoteChar(in_[pos_]) + " after object key");
      ++pos_;
      if (!value(member, depth)) return false;
      skipSpace();
      if (pos_ >= in_.size()) return eof();
      char c = in_[pos_++];
      if (c == '}') return true;
      if (c != ',') {
        --pos_;
        return error("invalid character " + quoteChar(c) + " after object key:value pair");
      }
    }
  }

  std::string_view in_;
  const std::size_t maxValues_;
  std::size_t valuesLeft_;
  std::size_t pos_ = 0;
  std::string err_;
};

}  // namespace

const char* kindName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::False:
    case Value::Kind::True:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "value";
}

base::Result<Value> parse(std::string_view text, std::size_t maxValues) {
  return Parser(text, maxValues).document();
}

void Writer::integer(std::int64_t n) {
  sep();
  fmt::format_to(std::back_inserter(out_), "{}", n);
}

// The key goes through quote(), so it gets the same escapes as other quoted text. Its value has to
// be written next.
void Writer::key(std::string_view k) {
  sep();
  quote(k);
  out_ += ':';
  afterKey_ = true;
}

// Copies plain runs whole and escapes the rest. The characters <, > and & are escaped too, so that
// the output can stand inside HTML.
void Writer::quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char c = s[run];
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++run;
    }
    out_.append(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
        case '\\':
          out_ += '\\', out_ += char(c);
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:  // other controls and the HTML characters
          out_ += "\\u00";
          out_ += hex[c >> 4];
          out_ += hex[c & 0xF];
      }
      ++i;
      continue;
    }
    int n = strconv::ValidLength(s.substr(i));
    if (n == 0) {
      // Each undecodable byte becomes one replacement character and moves on by one byte, so the
      // output remains valid UTF-8.
      out_ += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 are line ends to JavaScript; written raw they would break JSONP.
    if (seq == "\u2028" || seq == "\u2029") {
      out_ += seq == "\u2028" ? "\\u2028" : "\\u2029";
    } else {
      out_.append(seq);
    }
    i += n;
  }
  out_ += '"';
}

void Writer::value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return null();
    case Value::Kind::False:
      return boolean(false);
    case Value::Kind::True:
      return boolean(true);
    case Value::Kind::Number:
      sep();
      // The stored spelling is written without a check, so a tree built by hand must hold valid
      // number text. sep() is called directly because this branch appends the text itself.
      out_ += v.text;
      return;
    case Value::Kind::String:
      return string(v.text);
    case Value::Kind::Array:
      beginArray();
      for (const Value& item : v.items) value(item);
      return endArray();
    case Value::Kind::Object:
      beginObject();
      // Members come out in stored order, without sorting, and repeated keys are written again.
      for (const auto& [k, m] : v.members) {
        key(k);
        value(m);
      }
      return endObject();
  }
}

// Text that is parsed and then compacted loses its white space but keeps its key order and number
// spelling; escapes in strings may change form, since quote() chooses its own.
std::string compact(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace k8s::json
