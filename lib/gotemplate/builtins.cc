/*
 * Implements the operations of the template language that need nothing but values: indexing,
 * slicing, length, comparison, truth and escaping. They choose their path by the kind of the
 * value, and those that can fail return a failed Result, to which the caller adds the function's
 * name. Numbers go through compareNumbers, which eq and lt share, and le is built from those two.
 * Index arguments go through indexArg, so index and slice have the same range rules except at the
 * end. Nothing here keeps state between calls.
 */
#include "lib/gotemplate/builtins.h"

#include "lib/gotemplate/gofmt.h"
#include "lib/strconv/strconv.h"

namespace gotemplate {
namespace {

using K = Value::Kind;

// A struct value whose data points nowhere. isNil() does not cover it, so eq() asks for both.
bool isNilStruct(const Value& v) { return v.kind() == K::Struct && v.data()->isNil(); }
bool isNumber(const Value& v) {
  return v.kind() == K::Int || v.kind() == K::Uint || v.kind() == K::Float;
}

// Three-way comparison of two numbers of any kind. Integers and floats
// compare by value: JSON data makes 3 an integer and 3.5 a float, and a
// template comparing a field with a constant should not depend on which.
int compareNumbers(const Value& a, const Value& b) {
  if (a.kind() == K::Float || b.kind() == K::Float) {
    auto wide = [](const Value& v) -> long double {
      if (v.kind() == K::Int) return static_cast<long double>(v.asInt());
      if (v.kind() == K::Uint) return static_cast<long double>(v.asUint());
      return v.asFloat();
    };
    long double x = wide(a), y = wide(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.kind() == K::Int && b.kind() == K::Int) {
    return a.asInt() < b.asInt() ? -1 : a.asInt() > b.asInt() ? 1 : 0;
  }
  if (a.kind() == K::Uint && b.kind() == K::Uint) {
    return a.asUint() < b.asUint() ? -1 : a.asUint() > b.asUint() ? 1 : 0;
  }
  if (a.kind() == K::Int) {  // int against uint
    // The sign is checked before the cast: -1 would turn into 18446744073709551615 and compare as
    // larger than any other unsigned value.
    if (a.asInt() < 0) return -1;
    auto x = static_cast<std::uint64_t>(a.asInt());
    return x < b.asUint() ? -1 : x > b.asUint() ? 1 : 0;
  }
  // Only uint against int is left. The swapped call ends in the branch above, so this recurses
  // once, and the sign is turned back.
  return -compareNumbers(b, a);
}

// Elements [begin, end) of a list, which it keeps alive.
class Slice final : public Data {
 public:
  // The bounds are not checked here: slice() has made sure that begin <= end <= the list's size.
  Slice(std::shared_ptr<const Data> list, std::size_t begin, std::size_t end)
      : list_(std::move(list)), begin_(begin), end_(end) {}
  Value::Kind kind() const override { return Value::Kind::List; }
  std::string typeName() const override { return list_->typeName(); }
  std::size_t size() const override { return end_ - begin_; }
  // A slice of a slice adds up the offsets: element 0 of a slice from 2, taken from a slice from
  // 1, is element 3 of the list.
  Value at(std::size_t i) const override { return list_->at(begin_ + i); }
  std::optional<Value> find(std::string_view) const override { return std::nullopt; }

 private:
  std::shared_ptr<const Data> list_;
  std::size_t begin_, end_;
};

std::string printed(const Value& v) {
  std::string s;
  printValue(s, v);
  return s;
}

// An integer index into something of length `cap`; `inclusive` lets it be cap.
base::Result<std::int64_t> indexArg(const Value& index, std::int64_t cap, bool inclusive) {
  std::int64_t x;
  if (index.kind() == K::Int) {
    x = index.asInt();
  } else if (index.kind() == K::Uint) {
    // Too large for int64; -1 takes its place so that the range check below refuses it, and the
    // error then names -1.
    x = index.asUint() > static_cast<std::uint64_t>(INT64_MAX)
            ? -1
            : static_cast<std::int64_t>(index.asUint());
  } else if (isNil(index)) {
    return base::failf("cannot index slice/array with nil");
  } else {
    return base::failf("cannot index slice/array with type {}", index.typeName());
  }
  // With cap 3, an element index may be 0 to 2 and a slice bound 0 to 3.
  if (x < 0 || x > cap || (!inclusive && x == cap)) return base::failf("index out of range: {}", x);
  return x;
}

}  // namespace

bool isNil(const Value& v) {
  using K = Value::Kind;
  return v.kind() == K::Missing || v.kind() == K::Nil;
}

bool truth(const Value& v) {
  switch (v.kind()) {
    case K::Missing:
    case K::Nil:
      return false;
    case K::Bool:
      return v.asBool();
    case K::Int:
      return v.asInt() != 0;
    case K::Uint:
      return v.asUint() != 0;
    case K::Float:
      return v.asFloat() != 0;
    case K::String:
      return !v.asString().empty();
    case K::List:
    case K::Map:
      return v.data()->size() != 0;
    case K::Struct:
      return !v.data()->isNil();
  }
  return false;
}

// Applies the indexes from left to right, each to the result of the one before; with none, the
// item itself comes back.
base::Result<Value> index(const Value& item, std::span<const Value> indexes) {
  if (isNil(item)) return base::failf("index of untyped nil");
  Value cur = item;
  for (const Value& idx : indexes) {
    switch (cur.kind()) {
      case K::Missing:
      case K::Nil:
        return base::failf("index of nil pointer");
      case K::String: {
        const std::string& s = cur.asString();
        auto x = TRY(indexArg(idx, static_cast<std::int64_t>(s.size()), false));
        // The result is the byte's number, not a character: index 1 of "abc" is 98. The cast keeps
        // bytes from 0x80 up positive.
        cur = Value::OfInt(static_cast<unsigned char>(s[static_cast<size_t>(x)]));
        break;
      }
      case K::List: {
        auto x = TRY(indexArg(idx, static_cast<std::int64_t>(cur.data()->size()), false));
        cur = cur.data()->at(static_cast<size_t>(x));
        break;
      }
      case K::Map: {
        if (isNil(idx)) return base::failf("value is nil; should be of type string");
        if (idx.kind() != K::String) {
          return base::failf("value has type {}; should be string", idx.typeName());
        }
        // An absent key gives nil, not a failure; a further index on it fails above.
        cur = cur.data()->find(idx.asString()).value_or(Value::Nil());
        break;
      }
      default:
        return base::failf("can't index item of type {}", cur.typeName());
    }
  }
  return cur;
}

base::Result<Value> slice(const Value& item, std::span<const Value> indexes) {
  if (isNil(item)) return base::failf("slice of untyped nil");
  if (indexes.size() > 3) return base::failf("too many slice indexes: {}", indexes.size());
  std::int64_t cap;
  if (item.kind() == K::String) {
    if (indexes.size() == 3) return base::failf("cannot 3-index slice a string");
    cap = static_cast<std::int64_t>(item.asString().size());
  } else if (item.kind() == K::List) {
    cap = static_cast<std::int64_t>(item.data()->size());
  } else {
    return base::failf("can't slice item of type {}", item.typeName());
  }
  // Defaults for omitted bounds. For a list of 5, bounds 1 and 3 make {1, 3, 5} and give elements
  // 1 and 2; bound 2 alone makes {2, 5, 5}.
  std::int64_t idx[3] = {0, cap, cap};
  for (size_t i = 0; i < indexes.size(); i++) idx[i] = TRY(indexArg(indexes[i], cap, true));
  if (idx[0] > idx[1]) return base::failf("invalid slice index: {} > {}", idx[0], idx[1]);
  // The third index is checked against the second and the size; the result does not carry it.
  if (indexes.size() == 3 && idx[1] > idx[2]) {
    return base::failf("invalid slice index: {} > {}", idx[1], idx[2]);
  }
  if (item.kind() == K::String) {
    return Value::OfString(
        item.asString().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
  }
  return Value::Of(std::make_shared<Slice>(item.shared(), static_cast<std::size_t>(idx[0]),
                                           static_cast<std::size_t>(idx[1])));
}

base::Result<Value> length(const Value& item) {
  switch (item.kind()) {
    case K::Missing:
    case K::Nil:
      return base::failf("len of nil pointer");
    case K::String:
      // Counts bytes: "é" has length 2 in UTF-8.
      return Value::OfInt(static_cast<std::int64_t>(item.asString().size()));
    case K::List:
    case K::Map:
      return Value::OfInt(static_cast<std::int64_t>(item.data()->size()));
    default:
      return base::failf("len of type {}", item.typeName());
  }
}

// Compares `a` with each of the others and stops at the first equal one, so eq 1 1 "x" is true,
// though "x" alone would be an error.
base::Result<bool> eq(const Value& a, std::span<const Value> others) {
  if (others.empty()) return base::failf("missing argument for comparison");
  for (const Value& b : others) {
    bool same = false;
    if (isNumber(a) && isNumber(b)) {
      same = compareNumbers(a, b) == 0;
    } else if (isNil(a) || isNil(b)) {
      // Nil against a value that is not nil is unequal, not an error; a nil struct equals nil.
      // This must precede the kind check, which would fail.
      same = (isNil(a) || isNilStruct(a)) && (isNil(b) || isNilStruct(b));
    } else if (a.isNamed() && b.kind() == K::String) {
      same = a.asString() == b.asString();
    } else if (b.isNamed() && a.kind() == K::String) {
      same = a.asString() == b.asString();
    } else if (a.kind() != b.kind()) {
      return base::failf("incompatible types for comparison");
    } else if (a.kind() == K::Bool) {
      same = a.asBool() == b.asBool();
    } else if (a.kind() == K::String) {
      same = a.asString() == b.asString();
    } else {
      return base::failf("non-comparable type {}: {}", printed(a), a.typeName());
    }
    if (same) return true;
  }
  return false;
}

base::Result<bool> lt(const Value& a, const Value& b) {
  auto basic = [](const Value& v) {
    return isNumber(v) || v.kind() == K::Bool || v.kind() == K::String;
  };
  if (!basic(a) || !basic(b)) return base::failf("invalid type for comparison");
  if (isNumber(a) && isNumber(b)) return compareNumbers(a, b) < 0;
  if (a.kind() != b.kind()) return base::failf("incompatible types for comparison");
  // Booleans get past the first check, so a boolean against a string is reported as incompatible
  // and two booleans as invalid here.
  if (a.kind() == K::Bool) return base::failf("invalid type for comparison");
  return a.asString() < b.asString();
}

base::Result<bool> le(const Value& a, const Value& b) {
  // An error of lt() returns here, so eq() is reached with two numbers or two strings.
  if (TRY(lt(a, b))) return true;
  Value others[] = {b};
  return eq(a, others);
}

// One pass over the input: the & of an entity written here is not escaped again. A zero byte
// becomes U+FFFD in UTF-8.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\xef\xbf\xbd";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string jsEscape(std::string_view s) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, size = 1; i < s.size(); i += size) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size = 1;
    if (c >= 0x80) {
      char32_t r = strconv::DecodeRune(s, i, size);
      if (strconv::IsPrint(r)) {
        out.append(s.substr(i, size));
      } else {
        out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(r));
      }
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      default:
        if (c < ' ') {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Works on bytes, so "é" becomes %C3%A9. A space becomes + and a literal + becomes %2B, which
// keeps the two apart.
std::string urlQueryEscape(std::string_view s) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

}  // namespace gotemplate
