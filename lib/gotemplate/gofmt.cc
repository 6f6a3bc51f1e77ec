/*
 * Renders values as text by the rules of Go's fmt and strconv packages. The free functions at the
 * end each build a Printer over the caller's string and append to it. For a format string,
 * doPrintf turns one directive at a time into flags and an operand, printArg settles nil and %T,
 * and printValue picks a formatter by kind, calling itself for nested elements. The formatters
 * read width, precision and signs from flags shared by the whole directive, so a method that
 * changes one briefly puts it back. Floats go through formatFloat, which gets rounded digits first
 * and lays them out second.
 */
#include "lib/gotemplate/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/strconv/strconv.h"

namespace gotemplate {

namespace {

// Index 16 holds the letter of the 0x prefix, so choosing a table fixes the case of digits and
// prefix together.
constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";

// The decimal digits of a float: value = 0.d[0]d[1]... × 10^dp, without
// leading or trailing zeros (none at all for zero).
struct Digits {
  std::string d;
  int dp = 0;
};

// Reads the output of "%e"-style conversions: "d.ddde±x".
Digits fromScientific(const char* s) {
  Digits digs;
  const char* p = s;
  for (; *p && *p != 'e'; p++) {
    if (*p >= '0' && *p <= '9') digs.d += *p;
  }
  int exp = *p == 'e' ? std::atoi(p + 1) : 0;
  // The point moves from behind the first digit to before it, which raises the exponent by one:
  // 1234.5 arrives as "1.2345e+03" and becomes digits 12345 with dp 4.
  digs.dp = exp + 1;
  size_t lead = digs.d.find_first_not_of('0');
  if (lead == std::string::npos) return Digits{};
  while (!digs.d.empty() && digs.d.back() == '0') digs.d.pop_back();
  return digs;
}

// Reads the output of "%f": "ddd.ddd".
Digits fromFixed(const std::string& s) {
  Digits digs;
  size_t dot = s.find('.');
  std::string intPart = s.substr(0, dot);
  digs.d = intPart + (dot == std::string::npos ? "" : s.substr(dot + 1));
  // The point first sits after the integer digits. "0.0125" gives digits 00125 with dp 1; dropping
  // the two leading zeros leaves 125 with dp -1, that is 0.125 × 10^-1.
  digs.dp = static_cast<int>(intPart.size());
  size_t lead = digs.d.find_first_not_of('0');
  if (lead == std::string::npos) return Digits{};
  digs.d.erase(0, lead);
  digs.dp -= static_cast<int>(lead);
  while (!digs.d.empty() && digs.d.back() == '0') digs.d.pop_back();
  return digs;
}

// The first snprintf only measures, because a large double in fixed notation can run to hundreds
// of digits. The second also writes a terminating NUL, hence the extra byte that resize then
// drops. The spec must take an int precision followed by a double.
std::string cformat(const char* spec, int prec, double v) {
  int n = std::snprintf(nullptr, 0, spec, prec, v);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), spec, prec, v);
  s.resize(static_cast<size_t>(n));
  return s;
}

// Prints one digit, then prec decimals, then the exponent. It cuts or fills with zeros but does
// not round, so the digits must already be rounded to the wanted length.
void fmtE(std::string& out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out += '-';
  int nd = static_cast<int>(d.d.size());
  out += nd != 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; i++) out += '0';
  }
  out += fmt;
  // dp belongs to the form 0.d, while the output has one digit before the point, hence the minus
  // one. Zero has no digits and prints e+00.
  int exp = nd == 0 ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  // The exponent has at least two digits, as in e+05, and three from 100 on, which is enough for a
  // double.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + (exp / 10) % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

// Like fmtE, this expects digits that are already rounded. Places not covered by stored digits
// become zeros: digit 1 with dp 3 prints as 100.
void fmtF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) out += '-';
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; m++) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++) {
      // j is the index in d of the i-th decimal. For digits 125 with dp -1, i = 1 gives j = -1 and
      // prints '0', then i = 2 gives j = 0 and prints '1', leading to 0.0125.
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.d[static_cast<size_t>(j)] : '0';
    }
  }
}

}  // namespace

// A negative prec asks for the shortest digits that read back as the same double. Otherwise prec
// counts decimals for 'e', 'E' and 'f', and significant digits for other letters, which all get
// the %g treatment.
std::string formatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Taken from the sign bit rather than a comparison with zero, so negative zero keeps its sign
  // and prints "-0".
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  bool shortest = prec < 0;
  Digits digs;
  if (shortest) {
    if (a != 0) {
      char buf[64];
      // to_chars writes no terminating NUL, so one byte is held back for it; fromScientific reads
      // up to that NUL.
      auto res = std::to_chars(buf, buf + sizeof(buf) - 1, a, std::chars_format::scientific);
      *res.ptr = '\0';
      digs = fromScientific(buf);
    }
    // Sets prec to just what shows all the digits: 1234.5 has nd 5 and dp 4, so 'e' takes 4
    // decimals and 'f' takes 1.
    int nd = static_cast<int>(digs.d.size());
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(nd - 1, 0);
        break;
      case 'f':
        prec = std::max(nd - digs.dp, 0);
        break;
      default:
        prec = nd;
    }
  } else if (fmt == 'f') {
    digs = fromFixed(cformat("%.*f", prec, a));
  } else {
    if ((fmt == 'g' || fmt == 'G') && prec == 0) prec = 1;
    // snprintf does the rounding. Its %e form already has one digit before the point, so sig
    // significant digits need a precision of sig - 1; the minimum of 1 for %g keeps that from
    // going negative.
    int sig = (fmt == 'e' || fmt == 'E') ? prec + 1 : prec;
    digs = fromScientific(cformat("%.*e", sig - 1, a).c_str());
  }

  std::string out;
  int nd = static_cast<int>(digs.d.size());
  switch (fmt) {
    case 'e':
    case 'E':
      fmtE(out, neg, digs, prec, fmt);
      return out;
    case 'f':
      fmtF(out, neg, digs, prec);
      return out;
    default: {
      int eprec = prec;
      if (eprec > nd && nd >= digs.dp) eprec = nd;
      // Shortest output switches to an exponent from a million on.
      if (shortest) eprec = 6;
      int exp = digs.dp - 1;
      // With shortest digits, 0.0001 has exp -4 and is written out, while 0.00001 becomes 1e-05;
      // likewise 100000 is written out and 1000000 becomes 1e+06.
      if (exp < -4 || exp >= eprec) {
        // %g shows no trailing zeros, so prec shrinks to the stored digits. It counts the digit
        // before the point too, which fmtE does not, hence prec - 1.
        if (prec > nd) prec = nd;
        fmtE(out, neg, digs, prec - 1, fmt == 'G' ? 'E' : 'e');
        return out;
      }
      // Significant digits turn into decimals here. 1234.5 with prec 10 has dp 4, so prec drops to
      // nd = 5 and one decimal is left. Shortest 100 has prec 1 and dp 3, and max() turns the
      // negative difference into no decimals.
      if (prec > digs.dp) prec = nd;
      fmtF(out, neg, digs, std::max(prec - digs.dp, 0));
      return out;
    }
  }
}

namespace {

struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // Under %v these stand in for plus and sharp, so that '+' and '#' change the notation of the
  // whole value without reaching the number and string formatters as signs or prefixes.
  bool plusV = false, sharpV = false;
  // Kept apart from the numbers because a precision of 0 that was given acts differently from none
  // at all.
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

// Bounds widths, precisions and argument numbers; parsenum also relies on it to stop before an int
// could overflow.
bool tooLarge(int x) { return !(-1000000 < x && x < 1000000); }

// The state of one print call, after Go's fmt printer.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void doPrintf(std::string_view format, std::span<const Value> a);
  void doPrint(std::span<const Value> a);
  void doPrintln(std::span<const Value> a);
  void printArg(const Value& v, char32_t verb);

 private:
  void printValue(const Value& v, char32_t verb, int depth);
  void badVerb(const Value& v, char32_t verb);
  void fmtBool(const Value& v, char32_t verb);
  void fmtInteger(const Value& v, char32_t verb);
  void fmtFloatVerb(const Value& v, char32_t verb);
  void fmtString(const Value& v, const std::string& s, char32_t verb);

  void writePadding(int n);
  void pad(std::string_view s);
  void padString(std::string_view s) { pad(s); }
  std::string truncate(std::string_view s) const;
  void fmtS(std::string_view s) { pad(truncate(s)); }
  void fmtQ(std::string_view s);
  void fmtSx(std::string_view s, std::string_view digits);
  void fmtInt(std::uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits);
  void fmtC(std::uint64_t c);
  void fmtQc(std::uint64_t c);
  void fmtUnicode(std::uint64_t u);
  void fmtFloat(double v, char verb, int prec);

  // Only appended to, so text already in the caller's string stays. The string must outlive the
  // Printer.
  std::string& out_;
  // Default flags at construction, replaced at the start of each directive. doPrint and doPrintln
  // leave them at the defaults.
  Flags f_;
};

void Printer::writePadding(int n) {
  // Callers pass width minus length, which is zero or negative once the text fills the field.
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
  if (!f_.widPresent || f_.wid == 0) {
    out_.append(s);
    return;
  }
  // Width counts code points, not bytes: "é" takes one place although it is two bytes in UTF-8.
  int width = f_.wid - static_cast<int>(strconv::RuneCount(s));
  if (!f_.minus) {
    writePadding(width);
    out_.append(s);
  } else {
    out_.append(s);
    writePadding(width);
  }
}

std::string Printer::truncate(std::string_view s) const {
  if (f_.precPresent) {
    int n = f_.prec;
    for (size_t i = 0, size = 0; i < s.size(); i += size) {
      // Precision counts code points as well, and the cut falls between them: "héllo" with
      // precision 2 is cut at byte 3 and gives "hé".
      if (n-- <= 0) return std::string(s.substr(0, i));
      strconv::DecodeRune(s, i, size);
    }
  }
  return std::string(s);
}

void Printer::fmtQ(std::string_view s) {
  // Truncation comes before quoting, so the quotes and escapes do not count against the precision.
  std::string t = truncate(s);
  if (f_.sharp && strconv::CanBackquote(t)) {
    padString("`" + t + "`");
    return;
  }
  pad(strconv::QuoteWith(t, '"', f_.plus));
}

void Printer::fmtSx(std::string_view s, std::string_view digits) {
  int length = static_cast<int>(s.size());
  // For hex output the precision counts input bytes, unlike in truncate.
  if (f_.precPresent && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      // The exact output size is computed up front so that padding can be written directly. With
      // both space and '#', each byte has its own prefix: "abc" gives 6 * 2 + 2 = 14 for "0x61
      // 0x62 0x63".
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input, or precision 0, prints no prefix, only the padding.
    if (f_.widPresent) writePadding(f_.wid);
    return;
  }
  if (f_.widPresent && f_.wid > width && !f_.minus) writePadding(f_.wid - width);
  if (f_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (int i = 0; i < length; i++) {
    if (f_.space && i > 0) {
      out_ += ' ';
      if (f_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    unsigned char c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xf];
  }
  if (f_.widPresent && f_.wid > width && f_.minus) writePadding(f_.wid - width);
}

void Printer::fmtInt(std::uint64_t u, int base, bool isSigned, char32_t verb,
                     std::string_view digits) {
  bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
  // Unsigned negation wraps, so even the smallest int64 yields its magnitude 2^63, which an int64
  // could not hold.
  if (negative) u = -u;
  int prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      bool oldZero = f_.zero;
      // These blanks must not turn into zeros under the '0' flag, or a value meant to be invisible
      // would show digits.
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = oldZero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.widPresent) {
    // Zero padding is done by asking for more digits: -5 under %05d gets prec 4, so the digits are
    // 0005 and the sign makes it -0005. A prefix from '#' comes on top of the width.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) prec--;  // room for the sign
  }
  // Built back to front, since division yields the lowest digit first. Prefixes are therefore
  // appended reversed ("b0" for 0b), and the sign goes last to end up in front.
  std::string buf;
  do {
    buf += digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u > 0);
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (f_.sharp) {
    if (base == 2) {
      buf += "b0";
    } else if (base == 8) {
      // The octal mark is a leading zero, so it is left out when precision or the value itself
      // already put one there.
      if (buf.back() != '0') buf += '0';
    } else if (base == 16) {
      buf += digits[16];
      buf += '0';
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf += '-';
  } else if (f_.plus) {
    buf += '+';
  } else if (f_.space) {
    buf += ' ';
  }
  std::string s(buf.rbegin(), buf.rend());
  // Zero padding was done above as precision, or is off because of one.
  bool oldZero = f_.zero;
  f_.zero = false;
  pad(s);
  f_.zero = oldZero;
}

void Printer::fmtC(std::uint64_t c) {
  std::string s;
  // Values beyond the last code point become U+FFFD. That includes negative integers, which arrive
  // here as huge unsigned numbers.
  strconv::AppendRune(s, c > 0x10ffff ? 0xfffd : static_cast<char32_t>(c));
  pad(s);
}

void Printer::fmtQc(std::uint64_t c) {
  char32_t r = c > 0x10ffff ? 0xfffd : static_cast<char32_t>(c);
  // Surrogates are not characters on their own, so they get the replacement character too.
  if (r >= 0xd800 && r <= 0xdfff) r = 0xfffd;
  std::string s = "'";
  strconv::AppendEscapedRune(s, r, '\'', f_.plus);
  s += '\'';
  pad(s);
}

void Printer::fmtUnicode(std::uint64_t u) {
  int prec = 4;
  if (f_.precPresent && f_.prec > 4) prec = f_.prec;
  std::string hex;
  for (std::uint64_t x = u;; x >>= 4) {
    hex.insert(hex.begin(), kUpperHex[x & 0xf]);
    // Tested after the digit is stored, so zero still yields one digit. The fill to at least four
    // then turns 0x41 into U+0041.
    if (x < 16) break;
  }
  while (static_cast<int>(hex.size()) < prec) hex.insert(hex.begin(), '0');
  std::string s = "U+" + hex;
  if (f_.sharp && u <= 0x10ffff && strconv::IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    strconv::AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  bool oldZero = f_.zero;
  f_.zero = false;
  pad(s);
  f_.zero = oldZero;
}

void Printer::fmtFloat(double v, char verb, int prec) {
  // The argument is only the default of the verb; a precision in the directive wins.
  if (f_.precPresent) prec = f_.prec;
  std::string num = formatFloat(v, verb, prec);
  // From here on num[0] is always a sign or a blank and the number starts at index 1. The code
  // below depends on that, and an unwanted '+' is dropped at the end.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are no numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    bool oldZero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = oldZero;
    return;
  }
  // '#' keeps the decimal point, and for %g the trailing zeros.
  if (f_.sharp) {
    // Counts the significant digits still owed for %g. With 1.5 and no precision it starts at 6,
    // drops to 4 after '1' and '5', and four zeros are added: 1.50000. Other verbs start at 0 and
    // gain at most the point.
    int digits = 0;
    if (verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool hasPoint = false, sawNonzero = false;
    for (size_t i = 1; i < num.size(); i++) {
      char c = num[i];
      if (c == '.') {
        hasPoint = true;
      } else if (c == 'e' || c == 'E') {
        // The exponent is set aside so that the point and zeros land before it, as in 1.00e+05.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') sawNonzero = true;
        if (sawNonzero) digits--;
      }
    }
    if (!hasPoint) {
      // A lone zero was not counted in the loop, yet its digit fills one place: five zeros follow,
      // giving 0.00000.
      if (num.size() == 2 && num[1] == '0') digits--;
      num += '.';
    }
    for (; digits > 0; digits--) num += '0';
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && !f_.minus && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
      // For -2.5 under %06.1f this writes '-', two zeros, then 2.5, giving -002.5.
      out_ += num[0];
      writePadding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

// Reports a verb that does not suit the value inside the output instead of failing. The value is
// then printed with 'v', which each formatter accepts, so this cannot call itself without end.
void Printer::badVerb(const Value& v, char32_t verb) {
  out_ += "%!";
  strconv::AppendRune(out_, verb);
  out_ += '(';
  if (v.kind() == Value::Kind::Missing || v.kind() == Value::Kind::Nil) {
    out_ += "<nil>";
  } else {
    out_ += v.typeName();
    out_ += '=';
    printArg(v, 'v');
  }
  out_ += ')';
}

void Printer::fmtBool(const Value& v, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    padString(v.asBool() ? "true" : "false");
  } else {
    badVerb(v, verb);
  }
}

void Printer::fmtInteger(const Value& v, char32_t verb) {
  bool isSigned = v.kind() == Value::Kind::Int;
  std::uint64_t u = isSigned ? static_cast<std::uint64_t>(v.asInt()) : v.asUint();
  switch (verb) {
    case 'v':
      // Go syntax shows unsigned integers in hex, so 255 prints as 0xff, while signed ones stay
      // decimal. '#' was cleared for %v and is switched on only for the prefix.
      if (f_.sharpV && !isSigned) {
        bool sharp = f_.sharp;
        f_.sharp = true;
        fmtInt(u, 16, false, 'v', kLowerHex);
        f_.sharp = sharp;
      } else {
        fmtInt(u, 10, isSigned, verb, kLowerHex);
      }
      break;
    case 'd':
      fmtInt(u, 10, isSigned, verb, kLowerHex);
      break;
    case 'b':
      fmtInt(u, 2, isSigned, verb, kLowerHex);
      break;
    case 'o':
    case 'O':
      fmtInt(u, 8, isSigned, verb, kLowerHex);
      break;
    case 'x':
      fmtInt(u, 16, isSigned, verb, kLowerHex);
      break;
    case 'X':
      fmtInt(u, 16, isSigned, verb, kUpperHex);
      break;
    case 'c':
      fmtC(u);
      break;
    case 'q':
      fmtQc(u);
      break;
    case 'U':
      fmtUnicode(u);
      break;
    default:
      badVerb(v, verb);
  }
}

void Printer::fmtFloatVerb(const Value& v, char32_t verb) {
  switch (verb) {
    case 'v':
      fmtFloat(v.asFloat(), 'g', -1);
      break;
    case 'g':
    case 'G':
      fmtFloat(v.asFloat(), static_cast<char>(verb), -1);
      break;
    case 'f':
    case 'F':
      // 'F' is passed on as 'f', because formatFloat would treat 'F' like %g.
      fmtFloat(v.asFloat(), 'f', 6);
      break;
    case 'e':
    case 'E':
      fmtFloat(v.asFloat(), static_cast<char>(verb), 6);
      break;
    default:
      badVerb(v, verb);
  }
}

// s is the text to print, which can differ from the content of v when v supplies its own text; v
// is used only for the report in badVerb.
void Printer::fmtString(const Value& v, const std::string& s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        fmtQ(s);
      } else {
        fmtS(s);
      }
      break;
    case 's':
      fmtS(s);
      break;
    case 'x':
      fmtSx(s, kLowerHex);
      break;
    case 'X':
      fmtSx(s, kUpperHex);
      break;
    case 'q':
      fmtQ(s);
      break;
    default:
      badVerb(v, verb);
  }
}

void Printer::printArg(const Value& v, char32_t verb) {
  using K = Value::Kind;
  // Handled before printValue so that a nil operand honours the width under %v and %T, and gives a
  // bad verb report under others. A nil nested in a container takes neither path.
  if (v.kind() == K::Missing || v.kind() == K::Nil) {
    if (verb == 'T' || verb == 'v') {
      padString("<nil>");
    } else {
      badVerb(v, verb);
    }
    return;
  }
  if (verb == 'T') {
    fmtS(v.typeName());
    return;
  }
  printValue(v, verb, 0);
}

void Printer::printValue(const Value& v, char32_t verb, int depth) {
  using K = Value::Kind;
  if (v.kind() == K::Struct && v.data()->isNil()) {
    out_ += "<nil>";
    return;
  }
  // Values with a text of their own print it for the verbs that take text,
  // as Go's Stringer does.
  if (!f_.sharpV && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
    // Checked before the switch on kind, so it also holds for elements inside lists, maps and
    // structs. Other verbs such as 'd' skip it and see the underlying value.
    if (v.isNamed()) {
      fmtString(v, v.asString(), verb);
      return;
    }
    if (v.kind() == K::Struct) {
      if (std::optional<std::string> text = v.data()->text()) {
        fmtString(v, *text, verb);
        return;
      }
    }
  }
  switch (v.kind()) {
    case K::Missing:
    case K::Nil:
      // A nil element of a list or map.
      out_ += f_.sharpV && !v.isNilPointer() ? "interface {}(nil)" : "<nil>";
      return;
    case K::Bool:
      fmtBool(v, verb);
      return;
    case K::Int:
    case K::Uint:
      fmtInteger(v, verb);
      return;
    case K::Float:
      fmtFloatVerb(v, verb);
      return;
    case K::String:
      fmtString(v, v.asString(), verb);
      return;
    case K::List: {
      if (f_.sharpV) {
        out_ += v.typeName() + "{";
      } else {
        out_ += '[';
      }
      const Data& list = *v.data();
      for (std::size_t i = 0; i < list.size(); i++) {
        if (i > 0) out_ += f_.sharpV ? ", " : " ";
        // Verb and flags apply to each element, not to the list: integers 1 and 2 under %03d print
        // as [001 002].
        printValue(list.at(i), verb, depth + 1);
      }
      out_ += f_.sharpV ? '}' : ']';
      return;
    }
    case K::Map: {
      out_ += f_.sharpV ? v.typeName() + "{" : "map[";
      bool first = true;
      v.data()->each([&](std::string_view key, const Value& e) {
        if (!first) out_ += f_.sharpV ? ", " : " ";
        first = false;
        // Keys are formatted with the same verb as the elements, so one that does not suit strings
        // yields a bad verb report for each key. Entries come in the order each() delivers them.
        Value k = Value::OfString(std::string(key));
        fmtString(k, k.asString(), verb);
        out_ += ':';
        printValue(e, verb, depth + 1);
        return true;
      });
      out_ += f_.sharpV ? '}' : ']';
      return;
    }
    case K::Struct: {
      if (f_.sharpV) out_ += v.typeName();
      out_ += '{';
      bool first = true;
      v.data()->each([&](std::string_view name, const Value& field) {
        if (!first) out_ += f_.sharpV ? ", " : " ";
        first = false;
        if (f_.plusV || f_.sharpV) {
          out_.append(name);
          out_ += ':';
        }
        printValue(field, verb, depth + 1);
        return true;
      });
      out_ += '}';
      return;
    }
  }
}

// Parses a decimal number in format[start, end); on overflow the rest of the
// format is consumed, as Go does.
int parsenum(std::string_view s, size_t start, size_t end, bool& isnum, size_t& newi) {
  isnum = false;
  int num = 0;
  if (start >= end) {
    newi = end;
    return 0;
  }
  for (newi = start; newi < end && s[newi] >= '0' && s[newi] <= '9'; newi++) {
    // Checked before the next digit is added, so 1234567 is accepted while 12345678 is refused.
    if (tooLarge(num)) {
      isnum = false;
      newi = end;
      return 0;
    }
    num = num * 10 + (s[newi] - '0');
    isnum = true;
  }
  return num;
}

void Printer::doPrintf(std::string_view format, std::span<const Value> a) {
  size_t end = format.size();
  // Index of the next operand. It runs on across directives; '*' consumes one as well, and an
  // explicit index moves it, after which counting goes on from there.
  size_t argNum = 0;
  bool afterIndex = false;
  // Once an index has been tried anywhere, unused operands are no longer reported at the end.
  bool reordered = false;
  bool goodArgNum = true;
  const size_t numArgs = a.size();

  // An explicit argument index "[n]" at format[i].
  auto argNumber = [&](size_t& i) {
    if (i >= end || format[i] != '[') return false;
    reordered = true;
    // There must be at least three bytes: [n].
    if (end - i < 3) {
      goodArgNum = false;
      i += 1;
      return false;
    }
    for (size_t j = i + 1; j < end; j++) {
      if (format[j] == ']') {
        bool ok;
        size_t newi;
        int n = parsenum(format, i + 1, j, ok, newi);
        // The brackets must hold a number and nothing else. On failure i still moves past ']', so
        // the verb is found and can be reported as a bad index.
        if (!ok || newi != j) {
          goodArgNum = false;
          i = j + 1;
          return false;
        }
        i = j + 1;
        // Indexes start at 1 in the format and at 0 in the span. One out of range leaves argNum as
        // it was and only marks the directive bad.
        if (n - 1 >= 0 && static_cast<size_t>(n - 1) < numArgs) {
          argNum = static_cast<size_t>(n - 1);
          return true;
        }
        goodArgNum = false;
        return true;
      }
    }
    goodArgNum = false;
    i += 1;
    return false;
  };
  auto intFromArg = [&](int& num) {
    bool isInt = false;
    num = 0;
    if (argNum < numArgs) {
      const Value& v = a[argNum];
      if (v.kind() == Value::Kind::Int && v.asInt() >= INT32_MIN && v.asInt() <= INT32_MAX) {
        num = static_cast<int>(v.asInt());
        isInt = true;
      } else if (v.kind() == Value::Kind::Uint && v.asUint() <= INT32_MAX) {
        num = static_cast<int>(v.asUint());
        isInt = true;
      }
      // The operand is used up even if it is no usable integer, so later directives stay aligned
      // with theirs.
      argNum++;
      if (tooLarge(num)) {
        num = 0;
        isInt = false;
      }
    }
    return isInt;
  };

  for (size_t i = 0; i < end;) {
    goodArgNum = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) out_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;  // the '%'
    f_ = Flags{};
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // Together with the '-' case this makes '-' win in either order: "%-05d" and "%0-5d" both
        // pad with blanks on the right.
        f_.zero = !f_.minus;  // zero padding only on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    afterIndex = argNumber(i);

    if (i < end && format[i] == '*') {
      i++;
      f_.widPresent = intFromArg(f_.wid);
      if (!f_.widPresent) out_ += "%!(BADWIDTH)";
      // A negative width from an operand means left alignment, as if '-' had been written.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      afterIndex = false;
    } else {
      f_.wid = parsenum(format, i, end, f_.widPresent, i);
      // An index must stand directly before '*' or the verb, so digits after it, as in %[3]2d,
      // make the directive bad.
      if (afterIndex && f_.widPresent) goodArgNum = false;
    }

    if (i < end && format[i] == '.') {
      i++;
      if (afterIndex) goodArgNum = false;
      afterIndex = argNumber(i);
      if (i < end && format[i] == '*') {
        i++;
        f_.precPresent = intFromArg(f_.prec);
        if (f_.prec < 0) {
          // A negative precision counts as unusable and is reported below, unlike a negative
          // width.
          f_.prec = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) out_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        f_.prec = parsenum(format, i, end, f_.precPresent, i);
        // A point without a number means precision 0, so %.f prints no decimals.
        if (!f_.precPresent) {
          f_.prec = 0;
          f_.precPresent = true;
        }
      }
    }

    // The index for the operand itself, as the last one in %[3]*.[2]*[1]f. It is skipped if one
    // was just read for this place.
    if (!afterIndex) afterIndex = argNumber(i);

    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }

    size_t size;
    char32_t verb = strconv::DecodeRune(format, i, size);
    i += size;

    if (verb == '%') {
      out_ += '%';  // takes no operand and ignores width and precision
    } else if (!goodArgNum) {
      out_ += "%!";
      strconv::AppendRune(out_, verb);
      out_ += "(BADINDEX)";
    } else if (argNum >= numArgs) {
      out_ += "%!";
      strconv::AppendRune(out_, verb);
      out_ += "(MISSING)";
    } else {
      // Moving the flags keeps %+v of 5 at "5" rather than "+5", while structs print their field
      // names.
      if (verb == 'v') {
        f_.sharpV = f_.sharp;
        f_.sharp = false;
        f_.plusV = f_.plus;
        f_.plus = false;
      }
      printArg(a[argNum], verb);
      argNum++;
    }
  }

  if (!reordered && argNum < numArgs) {
    // Clears what the last directive left, or its width and signs would shape the leftover
    // operands.
    f_ = Flags{};
    out_ += "%!(EXTRA ";
    for (size_t k = argNum; k < numArgs; k++) {
      if (k > argNum) out_ += ", ";
      const Value& v = a[k];
      if (v.kind() == Value::Kind::Missing || v.kind() == Value::Kind::Nil) {
        out_ += "<nil>";
      } else {
        out_ += v.typeName();
        out_ += '=';
        printArg(v, 'v');
      }
    }
    out_ += ')';
  }
}

void Printer::doPrint(std::span<const Value> a) {
  bool prevString = false;
  for (size_t i = 0; i < a.size(); i++) {
    bool isString = a[i].kind() == Value::Kind::String;
    // A blank goes between two operands only if neither is a string: 1, 2, "a", 3 prints as "1
    // 2a3".
    if (i > 0 && !isString && !prevString) out_ += ' ';
    printArg(a[i], 'v');
    prevString = isString;
  }
}

// Unlike doPrint, separates all operands with a blank, strings included, and ends the line even
// when there are none.
void Printer::doPrintln(std::span<const Value> a) {
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0) out_ += ' ';
    printArg(a[i], 'v');
  }
  out_ += '\n';
}

}  // namespace

void sprint(std::string& out, std::span<const Value> args) { Printer(out).doPrint(args); }

void sprintln(std::string& out, std::span<const Value> args) { Printer(out).doPrintln(args); }

void sprintf(std::string& out, std::string_view format, std::span<const Value> args) {
  Printer(out).doPrintf(format, args);
}

// Goes through printArg, so a nil value prints as <nil> and the text matches what a plain %v
// gives.
void printValue(std::string& out, const Value& v) { Printer(out).printArg(v, 'v'); }

}  // namespace gotemplate
