/*
 * Converts between raw bytes, code points and escaped literals. DecodeRune is the base: the
 * quoting, counting and escaping loops call it at an index and advance by the size it reports, and
 * U+FFFD with size 1 is their mark for an invalid byte. Writing goes through AppendRune for UTF-8
 * and AppendEscapedRune for escapes. Reading literals goes the other way, with Unquote looping
 * over UnquoteChar. The number parsing at the end shares only hexValue with the rest. No state is
 * kept between calls.
 */
#include "lib/strconv/strconv.h"

#include <limits>

namespace strconv {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Taking an unsigned char keeps b >> 4 within 0 to 15, a valid index into kHex.
void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Requires i < s.size(), since s[i] is read unchecked. The size is at least 1 on every path, so
// loops that advance by it terminate.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& size) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size = 1;
  if (c < 0x80) return c;
  // 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1 could start only overlong forms, and leads
  // above 0xf4 would exceed U+10FFFF.
  if (c < 0xc2 || c > 0xf4) return 0xfffd;
  std::size_t want = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  if (i + want > s.size()) return 0xfffd;
  unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  // The second byte's range is what rules out overlong forms, surrogates and
  // values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c == 0xe0) lo = 0xa0;
  if (c == 0xed) hi = 0x9f;
  if (c == 0xf0) lo = 0x90;
  if (c == 0xf4) hi = 0x8f;
  if (c1 < lo || c1 > hi) return 0xfffd;
  // The lead byte gives its low bits and each later byte six more. For e2 82 ac: 0x2, then 0x82,
  // then 0x20ac, the euro sign.
  char32_t r = c & (want == 2 ? 0x1f : want == 3 ? 0x0f : 0x07);
  r = (r << 6) | (c1 & 0x3f);
  for (std::size_t k = 2; k < want; k++) {
    unsigned char ck = static_cast<unsigned char>(s[i + k]);
    if (ck < 0x80 || ck > 0xbf) return 0xfffd;
    r = (r << 6) | (ck & 0x3f);
  }
  // Set only after every byte has passed, so a failure leaves size at 1 and the caller resumes at
  // the very next byte.
  size = want;
  return r;
}

int ValidLength(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t size;
  char32_t r = DecodeRune(s, 0, size);
  // A U+FFFD that is really in the text takes three bytes, so size 1 is what identifies an invalid
  // sequence.
  return r == 0xfffd && size == 1 ? 0 : static_cast<int>(size);
}

std::optional<char> JSONEscape(char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
      return e;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

// The branches pick the shortest form, as UTF-8 demands. For U+00E9, 0xc0 | 3 and 0x80 | 0x29 give
// the bytes c3 a9.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, size = 0; i < s.size(); i += size, n++) DecodeRune(s, i, size);
  return n;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  if (r <= 0xa0) return false;  // C1 controls and the no-break space
  switch (r) {
    case 0xad:
    case 0x61c:
    case 0x6dd:
    case 0x70f:
    case 0x1680:
    case 0x180e:
    case 0x3000:
    case 0xfeff:
      return false;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;  // spaces and zero-width marks
  if (r >= 0x2028 && r <= 0x202f) return false;  // separators, bidi controls, narrow space
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r >= 0xd800 && r <= 0xf8ff) return false;  // surrogates and private use
  if (r >= 0xfdd0 && r <= 0xfdef) return false;  // non-characters
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  // The mask drops the plane number and the lowest bit, so 0xfffe and 0x1ffff both reduce to
  // 0xfffe.
  if ((r & 0xfffe) == 0xfffe) return false;  // U+xFFFE and U+xFFFF of every plane
  // Plane 14 holds tag characters and the variation selectors; only the
  // latter print. Planes 15 and 16 are private use.
  if (r >= 0xe0000) return r >= 0xe0100 && r <= 0xe01ef;
  return true;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Must come before the printable test, because the delimiter and the backslash are printable and
  // would otherwise be copied bare. The other kind of quote needs no escape and falls through.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    AppendRune(out, r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  // Named escapes are already handled, and what is left here fits two hex digits.
  if (r < ' ' || r == 0x7f) {
    appendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kHex[(r >> s) & 0xf];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kHex[(r >> s) & 0xf];
  }
}

std::string QuoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out(1, quote);
  for (std::size_t i = 0, size = 0; i < s.size(); i += size) {
    char32_t r = DecodeRune(s, i, size);
    // The original byte is written as \xNN, which keeps it recoverable; passing U+FFFD on would
    // lose which byte it was.
    if (r == 0xfffd && size == 1) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      continue;
    }
    AppendEscapedRune(out, r, quote, asciiOnly);
  }
  out += quote;
  return out;
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0, size = 0; i < s.size(); i += size) {
    char32_t r = DecodeRune(s, i, size);
    // A valid multibyte character fits a raw literal unless it is the byte order mark. Past this
    // branch size is 1, so U+FFFD can only mean an invalid byte.
    if (size > 1) {
      if (r == 0xfeff) return false;
      continue;
    }
    if (r == 0xfffd) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7f) return false;
  }
  return true;
}

bool IsDisplayControl(char32_t r) {
  return r < 0x20 || (r >= 0x7f && r < 0xa0) || (r >= 0x202a && r <= 0x202e) ||
         (r >= 0x2066 && r <= 0x2069);
}

std::string EscapeControls(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedControls(out, text, keepLines);
  return out;
}

void AppendEscapedControls(std::string& out, std::string_view text, bool keepLines) {
  // Bytes from 0x80 up fail this test whether char is signed or not, so they reach the decoder
  // below.
  auto plain = [](char c) { return c >= 0x20 && c < 0x7f; };
  for (std::size_t i = 0, size = 0; i < text.size(); i += size) {
    // Printable ASCII, nearly all of what is written, is copied a run at a time.
    std::size_t end = i;
    while (end < text.size() && plain(text[end])) ++end;
    // The whole run becomes the step of the outer loop, which adds size to i.
    if (end > i) {
      out.append(text, i, end - i);
      size = end - i;
      continue;
    }
    char32_t r = DecodeRune(text, i, size);
    if (r == 0xFFFD && size == 1) {  // a byte that starts no UTF-8 sequence
      appendHexByte(out, static_cast<unsigned char>(text[i]));
    } else if ((r == '\n' || r == '\t') && keepLines) {
      out += static_cast<char>(r);
    } else if (IsDisplayControl(r)) {
      // Every display control is unprintable to IsPrint, so this call always writes an escape.
      // Quotes and backslashes in the text do not come here; they are copied unchanged.
      AppendEscapedRune(out, r, '"', false);
    } else {
      out.append(text.substr(i, size));
    }
  }
}

std::string Shorten(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The text is longer than max here, so text[end] exists. While the first byte left out is a
  // continuation byte, the cut would split a character and moves back. With 511 letters, a
  // two-byte character and max 512, it ends at 511.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "... (" + std::to_string(text.size()) + " bytes in all)";
  return out;
}

std::string Snippet(std::string_view body) {
  constexpr std::string_view space = " \n\r\t";
  std::size_t first = body.find_first_not_of(space);
  if (first == std::string_view::npos) return "";
  // A non-space character was found above, so the search from the end finds one too.
  body = body.substr(first, body.find_last_not_of(space) - first + 1);
  // The whole trimmed body is examined, not just the part to be quoted, so a control byte far
  // beyond the cut still turns the result into a byte count.
  for (std::string_view rest = body; !rest.empty();) {
    int n = ValidLength(rest);
    unsigned char c = static_cast<unsigned char>(rest[0]);
    if (n == 0 || (n == 1 && c < 0x20 && c != '\n' && c != '\r' && c != '\t'))
      return std::to_string(body.size()) + " bytes that are not text";
    rest.remove_prefix(n);
  }
  // Shortening comes first so that the cut cannot fall inside an escape; the escaped result may
  // therefore exceed kSnippetSize.
  return EscapeControls(Shorten(body, kSnippetSize), false);
}

// Works on bytes without decoding, so UTF-8 and invalid bytes alike pass through unchanged from
// 0x80 up.
std::string QuoteControlBytes(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      appendHexByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Requires i < s.size(). On failure i may already stand past the backslash and the letter, so a
// caller has to stop, as Unquote does.
bool UnquoteChar(std::string_view s, size_t& i, char q, char32_t& value, bool& multibyte) {
  multibyte = false;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == static_cast<unsigned char>(q)) return false;
  if (c >= 0x80) {
    size_t size;
    value = strconv::DecodeRune(s, i, size);
    i += size;
    multibyte = true;
    return true;
  }
  if (c != '\\') {
    value = c;
    i++;
    return true;
  }
  if (i + 1 >= s.size()) return false;
  char e = s[i + 1];
  i += 2;
  switch (e) {
    case 'a':
      value = '\a';
      return true;
    case 'b':
      value = '\b';
      return true;
    case 'f':
      value = '\f';
      return true;
    case 'n':
      value = '\n';
      return true;
    case 'r':
      value = '\r';
      return true;
    case 't':
      value = '\t';
      return true;
    case 'v':
      value = '\v';
      return true;
    case '\\':
      value = '\\';
      return true;
    case '\'':
    case '"':
      // Only the literal's own quote may be escaped: \' fails inside a double-quoted literal.
      if (e != q) return false;
      value = static_cast<unsigned char>(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      std::uint32_t v = 0;
      for (size_t k = 0; k < n; k++) {
        int h = hexValue(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      i += n;
      if (e == 'x') {
        value = v;
        return true;
      }
      if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
      value = v;
      multibyte = true;
      return true;
    }
    default:
      // An octal escape has exactly three digits. For \101, v goes 1, 8, 65, the letter A; \400
      // would be 256 and does not fit a byte.
      if (e >= '0' && e <= '7') {
        if (i + 2 > s.size()) return false;
        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
        for (size_t k = 0; k < 2; k++) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<std::uint32_t>(d - '0');
        }
        if (v > 255) return false;
        i += 2;
        value = v;
        return true;
      }
      return false;
  }
}

bool Unquote(std::string_view lit, std::string& out) {
  out.clear();
  if (lit.size() < 2) return false;
  if (lit[0] == '`') {
    for (char c : lit.substr(1, lit.size() - 2)) {
      if (c != '\r') out += c;  // raw strings drop carriage returns
    }
    return true;
  }
  std::string_view s = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < s.size();) {
    char32_t v;
    bool multibyte;
    // Passing the double quote makes a bare one inside the body an error.
    if (!UnquoteChar(s, i, '"', v, multibyte)) return false;
    if (multibyte) {
      strconv::AppendRune(out, v);
    } else {
      out += static_cast<char>(v);
    }
  }
  return true;
}

// A scan that remembers the last kind of character: '^' for the start, '0' for a digit, '_' for an
// underscore and '!' for anything else.
bool UnderscoreOK(std::string_view s) {
  // Underscores must sit between digits, or right after a base prefix.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      std::string_view("bBoOxX").find(s[1]) != std::string_view::npos) {
    i = 2;
    // The prefix counts as a digit, which lets an underscore follow it directly, as in 0x_1f.
    saw = '0';
    hex = s[1] == 'x' || s[1] == 'X';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && hexValue(c) >= 0)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

bool ParseUint(std::string_view s, std::uint64_t& out) {
  // Underscore placement is settled here, so the digit loop can simply skip them. A leading sign
  // passes this check but fails as a digit below.
  if (s.empty() || !UnderscoreOK(s)) return false;
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0' && s.size() > 1) {
    char b = s[1];
    if (b == 'x' || b == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (b == 'o' || b == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (b == 'b' || b == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      // A bare leading zero means octal: "017" leaves "17", which is 15.
      s.remove_prefix(1);
    }
    prefixed = true;
  }
  if (s.empty() && prefixed && base != 8) return false;
  std::uint64_t v = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    int d = hexValue(c);
    if (d < 0 || d >= base) return false;
    // Tests v * base + d against the maximum without computing it. For 18446744073709551615 the
    // last step has v = 1844674407370955161 and d = 5, where the limit equals v and passes; with d
    // = 6 the limit is one lower and the number is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) /
                static_cast<unsigned>(base)) {
      return false;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    any = true;
  }
  if (!any && !(prefixed && base == 8)) return false;
  // Written only on success, so a failed parse leaves the caller's value alone.
  out = v;
  return true;
}

}  // namespace strconv
