// Fuzzes the own way's reply reader. The first byte of an input seeds the
// sizes of the pieces the rest arrives in, as from a socket; the reader's
// verdict (refused, or accepted with a status and a body) must not depend on
// them. It is also compared with that of http-parser, the oracle, on the same
// bytes; each rule where the two are known to part is written in
// `expectedToDiffer`.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <http_parser.h>

#include "lib/http/reply.h"
#include "tests/fuzz/verdict.h"

namespace {

using http::detail::ReplyHead;
using http::detail::ReplyReader;
using http::detail::ReplySource;

class Pieces final : public ReplySource {
 public:
  Pieces(std::string_view bytes, std::uint32_t seed) : bytes_(bytes), state_(seed) {}
  base::Result<bool> More(std::string& into) override {
    if (at_ == bytes_.size()) return false;
    size_t n = std::min<size_t>(1 + next() % 97, bytes_.size() - at_);
    into.append(bytes_.substr(at_, n));
    at_ += n;
    return true;
  }
  bool Available() override { return at_ < bytes_.size() && next() % 2 == 0; }

 private:
  std::uint32_t next() {
    state_ = state_ * 1103515245u + 12345u;
    return state_ >> 16;
  }
  std::string_view bytes_;
  size_t at_ = 0;
  std::uint32_t state_;
};

struct Verdict {
  bool accepted = false;
  int status = 0;
  std::string body;
  bool operator==(const Verdict&) const = default;
};

Verdict ours(std::string_view bytes, std::uint32_t seed, size_t piece) {
  Pieces source(bytes, seed);
  ReplyReader reader(source, piece);
  ReplyHead head;
  Verdict v;
  if (!reader.ReadHead(head)) return v;
  v.status = head.status;
  for (;;) {
    auto p = reader.Next();
    if (!p) return {false, 0, {}};
    if (p->empty()) break;
    v.body += *p;
    if (v.body.size() > bytes.size()) tests::fuzz::Broken("more body than bytes");
  }
  v.accepted = true;
  return v;
}

struct Oracle {
  http_parser parser;
  std::string body;
  int status = 0;
  bool done = false;
};

Verdict theirs(std::string_view bytes) {
  Oracle o;
  http_parser_init(&o.parser, HTTP_RESPONSE);
  o.parser.data = &o;
  http_parser_settings s{};
  s.on_body = [](http_parser* p, const char* at, size_t n) {
    static_cast<Oracle*>(p->data)->body.append(at, n);
    return 0;
  };
  s.on_message_complete = [](http_parser* p) {
    auto* o = static_cast<Oracle*>(p->data);
    if (p->status_code / 100 == 1 && p->status_code != 101) {
      o->body.clear();
      return 0;
    }
    o->done = true;
    o->status = p->status_code;
    http_parser_pause(p, 1);
    return 0;
  };
  http_parser_execute(&o.parser, &s, bytes.data(), bytes.size());
  if (!o.done && HTTP_PARSER_ERRNO(&o.parser) == HPE_OK)
    http_parser_execute(&o.parser, &s, nullptr, 0);  // the end of the stream
  auto e = HTTP_PARSER_ERRNO(&o.parser);
  if (!o.done || (e != HPE_OK && e != HPE_PAUSED)) return {};
  return {true, o.status, o.body};
}

bool ctl(char c) { return (static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127; }
bool token(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool foldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}
std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The next line at `at`, without its CRLF. A line cut short is refused by
// both; one at whose cut http-parser sees a CR alone as a line end, or one
// ended by an LF alone (where http-parser reads CR and LF each on its own),
// is a place where they may part.
enum class Line { Ok, Cut, Differs };
Line nextLine(std::string_view in, size_t& at, std::string_view& line) {
  size_t eol = in.find('\n', at);
  if (eol == std::string_view::npos)
    return in.substr(at).find('\r') != std::string_view::npos ? Line::Differs : Line::Cut;
  line = in.substr(at, eol - at);
  at = eol + 1;
  if (!line.ends_with('\r')) return Line::Differs;
  line.remove_suffix(1);
  return Line::Ok;
}

// Whether the bytes hold something on which this reader and http-parser 2.9
// (as Debian builds it: not strict) are known to decide differently. Each
// test names the rule this reader follows.
bool expectedToDiffer(std::string_view in) {
  // http-parser refuses a head over 80 KiB; this reader allows 256 KiB.
  if (in.size() > 80 * 1024) return true;
  size_t at = 0;
  bool chunked = false;
  for (bool final = false; !final;) {
    size_t lengths = 0, encodings = 0;
    bool first = true, interim = false, bodiless = false, connection = false, http11 = false;
    std::string_view lastCoding;
    for (;;) {
      std::string_view line;
      if (Line l = nextLine(in, at, line); l != Line::Ok) return l == Line::Differs;
      // An empty line before the status line: no reply here, skipped by http-parser.
      if (line.empty() && first) return true;
      if (line.empty()) break;
      // A CR or a NUL inside a line is no line end here; other controls are
      // kept in values here and refused there.
      for (char c : line)
        if (ctl(c)) return true;
      if (first) {
        // Here: "HTTP/" digit "." digit, one space, three digits, a space or
        // the end. http-parser takes longer versions, one to three digits
        // and runs of spaces.
        if (line.size() < 12 || line[8] != ' ' ||
            line.substr(9, 3).find_first_not_of("0123456789") != std::string_view::npos ||
            (line.size() > 12 && line[12] != ' ') || line.substr(0, 5) != "HTTP/" ||
            line[6] != '.' || !digit(line[5]) || !digit(line[7]))
          return true;
        int code = std::atoi(std::string(line.substr(9, 3)).c_str());
        interim = code / 100 == 1 && code != 101;
        bodiless = code / 100 == 1 || code == 204 || code == 304;
        http11 = line.substr(5, 3) == "1.1";
        first = false;
        continue;
      }
      // Folded lines: joined here, told apart by http-parser's own rules.
      if (line[0] == ' ' || line[0] == '\t') return true;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return true;
      for (char c : line.substr(0, colon))
        if (!token(c)) return true;  // http-parser takes spaces in a name
      std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
      bool framing = foldEq(name, "Content-Length") || foldEq(name, "Transfer-Encoding");
      // Whitespace after a framing value is no part of it here (RFC 9110 5.5);
      // http-parser reads it into the value.
      if (framing && (line.back() == ' ' || line.back() == '\t')) return true;
      // http-parser takes a longer name that begins with that of a framing
      // field ("Transfer-EncodingX") for it in part.
      for (std::string_view framing : {"Content-Length", "Transfer-Encoding", "Connection"})
        if (name.size() > framing.size() && foldEq(name.substr(0, framing.size()), framing))
          return true;
      if (foldEq(name, "Content-Length")) {
        ++lengths;
        // A list of equal values is one length here, an error there.
        if (value.find(',') != std::string_view::npos) return true;
      }
      if (foldEq(name, "Transfer-Encoding")) {
        ++encodings;
        lastCoding = trim(value.substr(value.rfind(',') + 1));
        // http-parser reads codings by its own matching of "chunked".
        if (value.find(',') != std::string_view::npos || !foldEq(value, "chunked")) return true;
      }
      if (foldEq(name, "Connection") || foldEq(name, "Upgrade")) connection = true;
    }
    // Equal lengths repeated, or both framings: accepted here as RFC 9110 and
    // 9112 allow, refused by http-parser.
    if (lengths > 1 || (lengths && encodings) || encodings > 1) return true;
    // A 1xx, 204 or 304 reply has no body whatever its fields say; http-parser
    // reads the one they announce.
    if (bodiless && (lengths || encodings)) return true;
    // After an interim reply that closes, http-parser takes no more bytes.
    if (interim && (connection || !http11)) return true;
    final = !interim;
    if (final) {
      if (connection) return true;  // an upgrade, or a close: http-parser's own rules
      chunked = encodings == 1 && foldEq(lastCoding, "chunked");
    }
  }
  if (!chunked) return false;
  // The chunked framing, walked by its strict grammar: each loose form is
  // read one way here and another by a lenient http-parser (which takes any
  // two bytes after a chunk's data, and spaces after a size).
  for (;;) {
    std::string_view line;
    if (Line l = nextLine(in, at, line); l != Line::Ok) return l == Line::Differs;
    // http-parser's table of hexadecimal digits stops at 0x7f: a byte above
    // is a digit 0 there, no digit here.
    for (char c : line)
      if (static_cast<unsigned char>(c) > 0x7f) return true;
    size_t digits = 0;
    while (digits < line.size() && hex(line[digits])) ++digits;
    if (digits == 0) return false;  // both refuse
    if (digits > 15) return true;   // sizes near 2^64: each has its own limit
    if (digits < line.size() && line[digits] != ';') return true;
    for (char c : line.substr(digits))
      if (ctl(c)) return true;
    std::uint64_t size = std::strtoull(std::string(line.substr(0, digits)).c_str(), nullptr, 16);
    if (size == 0) break;
    if (size > in.size() - at) return false;  // cut: both refuse
    at += size;
    if (in.substr(at, 2) != "\r\n") return in.size() - at >= 2 || in.substr(at) != "\r";
    at += 2;
  }
  // The trailer: fields as in the head.
  for (;;) {
    std::string_view line;
    if (Line l = nextLine(in, at, line); l != Line::Ok) return l == Line::Differs;
    if (line.empty()) return false;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return true;
    for (char c : line)
      if (ctl(c)) return true;
    for (char c : line.substr(0, colon))
      if (!token(c)) return true;
    // A framing field in the trailer frames nothing here; http-parser holds
    // it to its rules for the head.
    std::string_view name = line.substr(0, colon);
    if (foldEq(name, "Content-Length") || foldEq(name, "Transfer-Encoding")) return true;
  }
}

std::string shown(const Verdict& v) {
  if (!v.accepted) return "refused";
  return std::to_string(v.status) + " \"" + tests::fuzz::Shown(v.body) + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) {
    tests::fuzz::Verdict("empty");
    return 0;
  }
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Verdict v = ours(bytes, data[0], 16384);
  // Other pieces, and a piece size far smaller: the same verdict.
  if (!(ours(bytes, data[0] * 7919u + 1, 7) == v))
    tests::fuzz::Broken("other pieces, another verdict: " + shown(v));
  Verdict oracle = theirs(bytes);
  bool differs = !(oracle == v);
  if (differs && !expectedToDiffer(bytes))
    tests::fuzz::Broken("http-parser reads " + shown(oracle) + ", this reader " + shown(v));
  tests::fuzz::Verdict(shown(v) + (differs ? "; http-parser differs, as expected" : ""));
  return 0;
}
