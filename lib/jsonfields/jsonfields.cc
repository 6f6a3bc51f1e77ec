#include "lib/jsonfields/jsonfields.h"

#include <array>
#include <cstdint>

namespace jsonfields {
namespace {

// A number's integer part beyond this many digits may be out of a double's range.
constexpr std::size_t kMaxDigits = 300;

class reader {
 public:
  reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  bool atEnd() const { return p_ == end_; }

  // The rest of a string whose opening quote was taken, decoded to `out` when given.
  bool string(std::string* out) {
    while (true) {
      const char* run = p_;
      while (p_ < end_ && plain(static_cast<unsigned char>(*p_))) ++p_;
      if (out) out->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      std::size_t n = utf8Length();
      if (n == 0) return false;
      if (out) out->append(p_, n);
      p_ += n;
    }
  }

  // A value of any kind, checked and passed over; arrays and objects without recursion.
  bool skipValue() {
    // Whether each open container is an object, innermost last.
    std::array<bool, kMaxDepth> objects{};
    int depth = 0;
    while (true) {
      // A value starts here.
      skipSpace();
      if (p_ == end_) return false;
      char c = *p_;
      bool closed = false;
      if (c == '{' || c == '[') {
        // One level is the object whose member this value is.
        if (depth + 1 >= kMaxDepth) return false;
        ++p_;
        skipSpace();
        if (take(c == '{' ? '}' : ']')) {
          closed = true;
        } else {
          objects[static_cast<std::size_t>(depth++)] = c == '{';
          if (c == '{' && !memberKey()) return false;
          continue;
        }
      }
      if (!closed && !scalar()) return false;
      // After a value: the end of its container, or the next element.
      while (true) {
        if (depth == 0) return true;
        skipSpace();
        bool object = objects[static_cast<std::size_t>(depth - 1)];
        if (take(',')) {
          if (object && !memberKey()) return false;
          break;
        }
        if (!take(object ? '}' : ']')) return false;
        --depth;
      }
    }
  }

 private:
  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // A member's key and its colon, inside a value that is passed over.
  bool memberKey() {
    skipSpace();
    if (!take('"') || !string(nullptr)) return false;
    skipSpace();
    return take(':');
  }

  bool scalar() {
    char c = *p_;
    if (c == '"') {
      ++p_;
      return string(nullptr);
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?, without an exponent: a parser may find one out of range.
  bool number() {
    take('-');
    if (p_ == end_ || !digit(*p_)) return false;
    const char* start = p_;
    if (*p_ == '0')
      ++p_;
    else
      while (p_ < end_ && digit(*p_)) ++p_;
    if (static_cast<std::size_t>(p_ - start) > kMaxDigits) return false;
    if (take('.')) {
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    return !at('e') && !at('E');
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // An escape at the backslash.
  bool escape(std::string* out) {
    ++p_;
    if (p_ == end_) return false;
    char c = *p_++;
    char plainChar = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plainChar = c;
        break;
      case 'b':
        plainChar = '\b';
        break;
      case 'f':
        plainChar = '\f';
        break;
      case 'n':
        plainChar = '\n';
        break;
      case 'r':
        plainChar = '\r';
        break;
      case 't':
        plainChar = '\t';
        break;
      case 'u': {
        int unit = hex4();
        if (unit < 0) return false;
        auto code = static_cast<std::uint32_t>(unit);
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (!take('\\') || !take('u')) return false;
          int low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        }
        if (out) appendUTF8(*out, code);
        return true;
      }
      default:
        return false;
    }
    if (out) out->push_back(plainChar);
    return true;
  }

  static void appendUTF8(std::string& out, std::uint32_t code) {
    auto byte = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
    if (code < 0x80) {
      byte(code);
    } else if (code < 0x800) {
      byte(0xC0 | (code >> 6));
      byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      byte(0xE0 | (code >> 12));
      byte(0x80 | ((code >> 6) & 0x3F));
      byte(0x80 | (code & 0x3F));
    } else {
      byte(0xF0 | (code >> 18));
      byte(0x80 | ((code >> 12) & 0x3F));
      byte(0x80 | ((code >> 6) & 0x3F));
      byte(0x80 | (code & 0x3F));
    }
  }

  // The length of the well-formed UTF-8 sequence at p_ (RFC 3629: no overlong forms, no
  // surrogates, nothing past U+10FFFF); 0 when there is none.
  std::size_t utf8Length() const {
    auto at = [&](std::size_t i) -> unsigned {
      return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u;
    };
    auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return b >= lo && b <= hi;
    };
    unsigned b0 = at(0);
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
      return cont(at(1), lo, hi) && cont(at(2)) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
      return cont(at(1), lo, hi) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    }
    return 0;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool ReadStringFields(std::string_view text, std::span<Field> fields) {
  // Kinds other than a string, by field, of the last member of each key read so far.
  std::uint64_t other = 0;
  if (fields.size() > 64) return false;
  for (Field& f : fields) {
    f.present = false;
    f.value.clear();
  }
  // A key with escapes is decoded here; most have none and are compared in place.
  thread_local std::string decodedKey;
  reader r(text);
  r.skipSpace();
  if (!r.take('{')) return false;
  r.skipSpace();
  if (!r.take('}')) {
    while (true) {
      r.skipSpace();
      if (!r.take('"')) return false;
      decodedKey.clear();
      if (!r.string(&decodedKey)) return false;
      r.skipSpace();
      if (!r.take(':')) return false;
      r.skipSpace();
      std::size_t which = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == decodedKey) which = i;
      if (which < fields.size() && r.take('"')) {
        Field& f = fields[which];
        f.value.clear();
        if (!r.string(&f.value)) return false;
        f.present = true;
        other &= ~(std::uint64_t{1} << which);
      } else {
        if (!r.skipValue()) return false;
        if (which < fields.size()) {
          fields[which].present = false;
          other |= std::uint64_t{1} << which;
        }
      }
      r.skipSpace();
      if (r.take(',')) continue;
      if (r.take('}')) break;
      return false;
    }
  }
  r.skipSpace();
  return r.atEnd() && other == 0;
}

}  // namespace jsonfields
