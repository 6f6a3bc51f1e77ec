// Fuzzes the HTTP/1.1 request reader as a client would reach it: the input
// comes over a socket in pieces of sizes it chooses, and each request's
// verdict (read or refused, its head and its body) is held against
// http-parser's on the same bytes, request after request of a pipelined
// input. The oracle lives in this target alone; the program does not link
// it. A difference aborts, unless it is one of these, each with its reason
// beside its check:
//  - refused here, read by http-parser (refusedOnPurpose,
//    trailersRefusedOnPurpose): a version other than 1.0 and 1.1; more than
//    one space between the parts of the request line; a control byte, a tab
//    too, in the target; a folded line; a field name that is no token; a CR
//    not before an LF; a NUL; a control byte but the tab in a value; past
//    the bounds of the head (200 fields of 16 KiB); two Host headers; a
//    coding other than chunked alone; trailers that break the head's rules;
//  - read here, refused by http-parser (acceptedOnPurpose): a method that is
//    a token it does not know; a target of a form it does not parse; a field
//    whose name only begins with Transfer-Encoding; a chunked list with
//    empty elements or tabs; a Content-Length repeated with the same value;
//    past its own bound on the head;
//  - where http-parser's lax build parts from HTTP (Message::lax).
// This reader takes a bare LF for a line's end and any visible target,
// absolute ones too; so does http-parser, and neither shows here.
#include <http_parser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/httpserve/fuzz/entry.h"
#include "tests/fuzz/verdict.h"

namespace fz = httpserve::fuzzing;

namespace {

struct Message {
  std::string method, url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool headed = false, complete = false, keepAlive = true, upgrade = false;
  // http-parser, as Debian builds it (not strict), takes any byte after a CR
  // for the LF, and any two bytes after a chunk's data for its CRLF; and it
  // reads a byte past ASCII in a chunk size as a 0 digit, anything after a
  // space behind a chunk size as its extension, and a bare LF in a chunk's
  // extension as part of it (where this reader ends the line, as in the
  // head). Where the bytes of a message lean on that, the two readers may
  // part, and this one is the one that keeps to HTTP.
  bool lax = false;
  bool chunked = false;
  uint64_t chunk = 0;                        // the size of the chunk being read
  size_t trailers = std::string_view::npos;  // where the trailers begin
  int major = 0, minor = 0;
  size_t begin = 0, end = 0;  // of its bytes in the stream, `end` once complete
};

struct Oracle {
  std::vector<Message> messages;
  enum { kNone, kChunkHeader, kChunkEnd } paused = kNone;
  http_errno error = HPE_OK;
  size_t errorAt = 0;
  bool lastValue = false;  // of the header callbacks, the last was a value
};

Oracle& of(http_parser* p) { return *static_cast<Oracle*>(p->data); }
Message& last(http_parser* p) { return of(p).messages.back(); }

int onBegin(http_parser* p) {
  of(p).messages.emplace_back();
  of(p).lastValue = false;
  return 0;
}
int onURL(http_parser* p, const char* at, size_t n) {
  last(p).url.append(at, n);
  return 0;
}
// Trailers come to the same callbacks; nothing here reads them.
int onField(http_parser* p, const char* at, size_t n) {
  auto& m = last(p);
  if (m.headed) return 0;
  if (of(p).lastValue || m.headers.empty()) m.headers.emplace_back();
  of(p).lastValue = false;
  m.headers.back().first.append(at, n);
  return 0;
}
int onValue(http_parser* p, const char* at, size_t n) {
  if (last(p).headed) return 0;
  last(p).headers.back().second.append(at, n);
  of(p).lastValue = true;
  return 0;
}
int onHeaders(http_parser* p) {
  auto& m = last(p);
  m.headed = true;
  m.method = http_method_str(static_cast<http_method>(p->method));
  m.major = p->http_major;
  m.minor = p->http_minor;
  m.upgrade = p->upgrade;
  m.chunked = p->flags & F_CHUNKED;
  return 0;
}
int onBody(http_parser* p, const char* at, size_t n) {
  last(p).body.append(at, n);
  return 0;
}
// These stop the parser, to look at the bytes of the chunk's size and
// those that ended its data.
int onChunkHeader(http_parser* p) {
  last(p).chunk = p->content_length;
  of(p).paused = Oracle::kChunkHeader;
  http_parser_pause(p, 1);
  return 0;
}
int onChunkComplete(http_parser* p) {
  if (last(p).chunk == 0) return 0;
  of(p).paused = Oracle::kChunkEnd;
  http_parser_pause(p, 1);
  return 0;
}
int onComplete(http_parser* p) {
  auto& m = last(p);
  m.complete = true;
  m.keepAlive = http_should_keep_alive(p);
  // Stops the parser here, so that the message's end is known.
  http_parser_pause(p, 1);
  return 0;
}

Oracle parse(std::string_view s) {
  Oracle o;
  http_parser_settings cb{};
  cb.on_message_begin = onBegin;
  cb.on_url = onURL;
  cb.on_header_field = onField;
  cb.on_header_value = onValue;
  cb.on_headers_complete = onHeaders;
  cb.on_body = onBody;
  cb.on_message_complete = onComplete;
  cb.on_chunk_header = onChunkHeader;
  cb.on_chunk_complete = onChunkComplete;
  http_parser p;
  http_parser_init(&p, HTTP_REQUEST);
  p.data = &o;
  size_t at = 0;
  while (at < s.size()) {
    size_t n = http_parser_execute(&p, &cb, s.data() + at, s.size() - at);
    at += n;
    auto err = HTTP_PARSER_ERRNO(&p);
    if (err == HPE_PAUSED && o.paused != Oracle::kNone) {
      auto& m = o.messages.back();
      if (o.paused == Oracle::kChunkEnd && (at < 2 || s.substr(at - 2, 2) != "\r\n")) m.lax = true;
      if (o.paused == Oracle::kChunkHeader) {
        size_t from = at >= 2 ? s.rfind('\n', at - 2) : std::string_view::npos;
        std::string_view line = s.substr(from == std::string_view::npos ? 0 : from + 1);
        std::string_view size = line.substr(0, line.find_first_of("; \t\r\n"));
        for (unsigned char c : size)
          if (c >= 0x80) m.lax = true;
        std::string_view rest = line.substr(size.size());
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        if (!rest.empty() && rest.front() != ';' && rest.front() != '\r' && rest.front() != '\n')
          m.lax = true;
        if (m.chunk == 0) m.trailers = at;
      }
      o.paused = Oracle::kNone;
      http_parser_pause(&p, 0);
      continue;
    }
    if (err == HPE_PAUSED) {
      o.messages.back().end = at;
      if (p.upgrade) break;  // another protocol from here
      http_parser_pause(&p, 0);
      continue;
    }
    if (err != HPE_OK) {
      o.error = err;
      o.errorAt = at;
    }
    break;
  }
  for (size_t i = 1; i < o.messages.size(); i++) o.messages[i].begin = o.messages[i - 1].end;
  for (auto& m : o.messages) {
    std::string_view raw = s.substr(m.begin, m.complete ? m.end - m.begin : std::string_view::npos);
    for (size_t cr = raw.find('\r'); cr != std::string_view::npos; cr = raw.find('\r', cr + 1))
      if (cr + 1 >= raw.size() || raw[cr + 1] != '\n') m.lax = true;
    if (!m.chunked) continue;
    size_t body = std::min(raw.find("\n\r\n"), raw.find("\n\n"));
    for (size_t lf = raw.find('\n', body + 1); lf != std::string_view::npos;
         lf = raw.find('\n', lf + 1))
      if (raw[lf - 1] != '\r') m.lax = true;
  }
  return o;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lines of a message's head as this reader splits them: at LF, less a
// CR before it.
std::vector<std::string_view> headLines(std::string_view raw) {
  std::vector<std::string_view> lines;
  bool started = false;
  while (!raw.empty()) {
    size_t nl = raw.find('\n');
    std::string_view line = raw.substr(0, nl);
    raw.remove_prefix(nl == std::string_view::npos ? raw.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (started) break;
      continue;
    }
    started = true;
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
  }
  return lines;
}

bool hasCTL(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 32 && c != '\t') || c == 127) return true;
  return false;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
      return false;
  return true;
}

// Why this reader refuses a message that http-parser reads; nullptr when no
// reason is known, a finding.
const char* refusedOnPurpose(const Message& m, std::string_view raw) {
  // Versions past 1.1 are not HTTP/1.1's to read.
  if (m.major != 1 || m.minor > 1) return "version";
  auto lines = headLines(raw);
  if (lines.empty()) return nullptr;
  // One space between the three parts of the request line: with more, a
  // space-separated part of the target would be hidden.
  if (lines[0] != m.method + " " + m.url + " HTTP/1." + std::to_string(m.minor))
    return "request line spacing";
  // A target with a control byte (http-parser's lax build takes a tab) is
  // read apart by peers on the way.
  if (hasCTL(m.url) || m.url.find('\t') != std::string::npos) return "control byte in the target";
  int hosts = 0;
  for (size_t i = 1; i < lines.size(); i++) {
    auto line = lines[i];
    // Folded lines, and names that are no tokens ("Host :", a space in a
    // name), are how a field is smuggled past a proxy.
    if (line.front() == ' ' || line.front() == '\t') return "obs-fold";
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return "field name";
    // A CR not before an LF ends a line for some peers and not for others.
    if (line.find('\r') != std::string_view::npos) return "lone CR";
    if (line.find('\0') != std::string_view::npos) return "NUL";
    // A peer on the way may end the value at a control byte, or refuse the
    // request for it once this end has passed it on.
    if (hasCTL(line.substr(colon + 1))) return "control byte in a value";
    if (line.size() > 16 * 1024) return "line bound";
    hosts += lower(line.substr(0, colon)) == "host";
  }
  // The bounds of a request head.
  if (lines.size() > 201 || raw.size() > 200 * 16 * 1024) return "field count bound";
  if (hosts > 1) return "two Host headers";
  // Chunked is the one coding understood here, and it must be the only
  // one: a body under another would be passed on still coded.
  for (const auto& [name, value] : m.headers)
    if (lower(name) == "transfer-encoding" && lower(trim(value)) != "chunked") return "coding";
  int codings = 0;
  for (const auto& [name, value] : m.headers) codings += lower(name) == "transfer-encoding";
  if (codings > 1) return "coding";
  return nullptr;
}

// Why this reader refuses trailers that http-parser reads: they are held
// to the rules of the head's fields, since a peer on the way may read them
// as such.
const char* trailersRefusedOnPurpose(std::string_view raw) {
  auto lines = headLines(raw);
  if (lines.size() > 201) return "trailer count bound";
  for (auto line : lines) {
    if (line.front() == ' ' || line.front() == '\t') return "obs-fold";
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return "field name";
    if (line.find('\0') != std::string_view::npos) return "NUL";
    if (hasCTL(line.substr(colon + 1))) return "control byte in a value";
  }
  return nullptr;
}

// Why this reader reads a message that http-parser refuses.
const char* acceptedOnPurpose(const Oracle& oracle, std::string_view stream, size_t begin) {
  std::string_view raw = stream.substr(begin);
  switch (oracle.error) {
    // Any token is a method here: what it means is the handler's business.
    case HPE_INVALID_METHOD:
      return "method";
    // So is the form of the target (the handler answers 404 for what it does
    // not know); this reader keeps out only what ends a target or hides a
    // second one.
    case HPE_INVALID_URL:
      return "target form";
    case HPE_INVALID_TRANSFER_ENCODING:
      // http-parser takes a field whose name begins with Transfer-Encoding
      // ("Transfer-Encodingx") for that one; it is another field. And it
      // refuses a list that says "chunked" alone with empty elements
      // (", chunked") or tabs around it, as a list may have.
      for (auto line : headLines(raw)) {
        size_t colon = line.find(':');
        std::string name = lower(line.substr(0, colon));
        if (name.starts_with("transfer-encoding") && name != "transfer-encoding") return "name";
        if (name != "transfer-encoding" || colon == std::string_view::npos) continue;
        std::string items;
        for (std::string_view list = line.substr(colon + 1);;) {
          size_t comma = list.find(',');
          std::string item = lower(trim(list.substr(0, comma)));
          if (!item.empty()) items += items.empty() ? item : "," + item;
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
        if (items == "chunked") return "list form";
      }
      return nullptr;
    // Equal lengths, repeated, say one length.
    case HPE_UNEXPECTED_CONTENT_LENGTH:
      return "repeated length";
    // http-parser's bound on the head is not this reader's.
    case HPE_HEADER_OVERFLOW:
      return "head bound";
    default:
      return nullptr;
  }
}

// Every byte of `s`, as one line.
std::string show(std::string_view s) { return tests::fuzz::Shown(s, s.size()); }

void differ(const char* what, size_t i, std::string_view stream, const fz::Outcome& ours,
            const Oracle& oracle) {
  if (i < oracle.messages.size() && oracle.messages[i].lax) return;
  std::fprintf(stderr, "difference at request %zu: %s\nstream: %s\nours:\n%s", i, what,
               show(stream).c_str(), fz::Verdict(ours).c_str());
  for (const auto& m : oracle.messages)
    std::fprintf(stderr, "oracle: %s %s headed=%d complete=%d body=%zu\n", m.method.c_str(),
                 show(m.url).c_str(), m.headed, m.complete, m.body.size());
  std::fprintf(stderr, "oracle error: %s at %zu\n", http_errno_name(oracle.error), oracle.errorAt);
  std::abort();
}

// Whether this reader keeps the connection after request `o`.
bool keepsAlive(const fz::Seen& o, int minor) {
  bool keep = false, close = false;
  for (const auto& f : o.headers) {
    if (f.name != "connection") continue;
    for (std::string_view list = f.value;;) {
      size_t comma = list.find(',');
      std::string item = lower(trim(list.substr(0, comma)));
      keep |= item == "keep-alive";
      close |= item == "close";
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return minor == 0 ? keep : !close;
}

void compare(std::string_view stream, const fz::Outcome& ours, const Oracle& oracle) {
  for (size_t i = 0;; i++) {
    const fz::Seen* o = i < ours.requests.size() ? &ours.requests[i] : nullptr;
    const Message* m = i < oracle.messages.size() ? &oracle.messages[i] : nullptr;
    size_t begin = m ? m->begin : (oracle.messages.empty() ? 0 : oracle.messages.back().end);
    size_t end = m && m->complete         ? m->end
                 : oracle.error != HPE_OK ? oracle.errorAt
                                          : stream.size();
    std::string_view raw = stream.substr(begin, end > begin ? end - begin : 0);
    bool mHead = m && m->headed;
    if (!o && !mHead) return;
    if (!o) {
      // The last request before HTTP/2 is not one for the handler.
      if (ours.handedOver && i == ours.requests.size()) return;
      // Neither read it whole: the Upgrade form to HTTP/2 reads its body
      // before the switch, with no handler, and one cut short ends there.
      if (!m->complete && !ours.refused) return;
      if (!refusedOnPurpose(*m, raw)) differ("refused here only", i, stream, ours, oracle);
      return;
    }
    if (!mHead) {
      if (!acceptedOnPurpose(oracle, stream, begin))
        differ("read here only", i, stream, ours, oracle);
      return;
    }
    if (o->method != m->method || o->target != m->url)
      return differ("request line", i, stream, ours, oracle);
    if (o->headers.size() != m->headers.size())
      return differ("field count", i, stream, ours, oracle);
    for (size_t h = 0; h < o->headers.size(); h++)
      if (o->headers[h].name != lower(m->headers[h].first) ||
          o->headers[h].value != trim(m->headers[h].second))
        return differ("field", i, stream, ours, oracle);
    if (o->whole != m->complete) {
      // A body that http-parser broke off at an error.
      if (!m->complete && oracle.error != HPE_OK && acceptedOnPurpose(oracle, stream, begin))
        return;
      // http-parser holds a trailer to the rules of the head's framing
      // fields (a Content-Length); here the trailers frame nothing.
      if (o->whole && m->trailers != std::string_view::npos && oracle.errorAt >= m->trailers &&
          (oracle.error == HPE_INVALID_CONTENT_LENGTH ||
           oracle.error == HPE_UNEXPECTED_CONTENT_LENGTH ||
           oracle.error == HPE_INVALID_TRANSFER_ENCODING))
        return;
      if (o->whole || !m->complete || m->trailers == std::string_view::npos)
        return differ("body complete", i, stream, ours, oracle);
      if (!trailersRefusedOnPurpose(stream.substr(m->trailers, m->end - m->trailers)))
        return differ("body complete", i, stream, ours, oracle);
      return;
      return differ("body complete", i, stream, ours, oracle);
    }
    // What a body cut short holds depends on where each reader stops.
    if (!o->whole) return;
    if (o->body != m->body) return differ("body", i, stream, ours, oracle);
    // Where http-parser was lax, the two may read the next request from
    // different places.
    if (m->upgrade || m->lax) return;
    if (keepsAlive(*o, m->minor) != m->keepAlive) {
      // http-parser takes no tab for the white space around an item of the
      // list, nor an empty item, as a list may have.
      for (auto line : headLines(stream.substr(m->begin))) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || lower(line.substr(0, colon)) != "connection")
          continue;
        for (std::string_view list = line.substr(colon + 1);;) {
          size_t comma = list.find(',');
          std::string_view item = list.substr(0, comma);
          if (trim(item).empty() || item.find('\t') != std::string_view::npos) return;
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
      }
      // It lets a Connection field among the trailers decide; here they
      // change nothing, as trailers may not.
      if (m->trailers != std::string_view::npos) {
        for (auto line : headLines(stream.substr(m->trailers, m->end - m->trailers)))
          if (lower(line.substr(0, line.find(':'))) == "connection") return;
      }
      return differ("connection kept", i, stream, ours, oracle);
    }
    if (!m->keepAlive) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ours = fz::ServeHTTP1(input);
  if (auto broken = fz::BoundsBroken(ours); !broken.empty())
    tests::fuzz::Broken("past the bounds of the head: " + broken);
  auto stream = fz::HTTP1Stream(input);
  compare(stream, ours, parse(stream));
  tests::fuzz::Verdict(fz::Verdict(ours));
  return 0;
}
