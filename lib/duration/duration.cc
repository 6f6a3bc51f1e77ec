/*
 * Converts between text such as "1h30m" and a signed count of nanoseconds. Parse takes an optional
 * sign and then number and unit pairs, adding them up in uint64_t; its digit helpers consume what
 * they read from the front of the view. Format fills a buffer from its end towards its start, so
 * its helpers take the index of the first byte already written and return the new one.
 */
#include "lib/duration/duration.h"

#include <cstdint>
#include <limits>

#include "lib/strconv/strconv.h"

namespace duration {
namespace {

// The offending text quoted, so non-printable bytes stay visible.
std::string quote(std::string_view s) { return strconv::QuoteControlBytes(s); }

std::unexpected<base::Error> invalid(std::string_view orig) {
  return base::failf("time: invalid duration {}", quote(orig));
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Parse cuts out the whole unit before comparing, so "m" cannot match the start of "ms" and the
// order of entries does not matter.
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},                                          // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

// Leading decimal digits as an integer; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Keeps the multiplication from wrapping. At the limit, 922337203685477580 times 10 plus 8 is
    // exactly 2^63 and passes, while a last digit of 9 fails the check below.
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits: value and scale, dropping digits past precision.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // Digits beyond the precision are still consumed, or they would be taken for the start of the
    // unit.
    if (overflow) continue;
    if (x > std::numeric_limits<int64_t>::max() / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + uint64_t(s[i] - '0');
    if (y > uint64_t(std::numeric_limits<int64_t>::max())) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

base::Result<Duration> Parse(std::string_view text) {
  std::string_view orig = text, s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(orig);
    size_t before = s.size();
    if (!leadingInt(s, v)) return invalid(orig);
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b = s.size();
      leadingFraction(s, f, scale);
      post = b != s.size();
    }
    // One side of the point may be empty, as in "1.s" or ".5s", but not both.
    if (!pre && !post) return invalid(orig);
    // The unit runs to the next digit or point, so in "1h30m" it is "h", while "1h 30m" gives "h "
    // and is refused as unknown.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    if (i == 0) return base::failf("time: missing unit in duration {}", quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& c : kUnits)
      if (c.name == u) unit = &c;
    if (!unit) return base::failf("time: unknown unit {} in duration {}", quote(u), quote(orig));
    if (v > (uint64_t{1} << 63) / unit->nanos) return invalid(orig);
    v *= unit->nanos;
    if (f > 0) {
      // For "1.5s", f is 5 and scale is 10, which adds 5 * (1000000000 / 10) = 500000000. The cast
      // drops what is below a nanosecond, so "0.5ns" gives 0.
      v += uint64_t(double(f) * (double(unit->nanos) / scale));
      if (v > (uint64_t{1} << 63)) return invalid(orig);
    }
    total += v;
    if (total > (uint64_t{1} << 63)) return invalid(orig);
  }
  if (neg) return Duration(-static_cast<int64_t>(total));
  // The loop lets a total of exactly 2^63 through, one more than a positive int64_t can hold.
  if (total > uint64_t(std::numeric_limits<int64_t>::max())) return invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v/10^prec into buf ending at w, dropping trailing zeros of the fraction.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come out lowest first, so zeros are skipped until the first nonzero digit. With v =
  // 1500 and prec = 3 this writes ".5" and leaves v = 1 for fmtInt.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = char('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string Format(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  // Negating as unsigned also works for the lowest int64_t, whose magnitude has no signed
  // counterpart.
  uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  bool neg = n < 0;
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before "s" for the unit's prefix.
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // After this u holds whole seconds. For 3723.5 seconds it is 3723, which splits into 3
    // seconds, 2 minutes and 1 hour: "1h2m3.5s". Lower units are kept even when zero, as in
    // "1h0m0s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace duration
