// What the fuzz targets of the server share: one input served as if a client
// had sent it, and what the server made of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/httpserve/server.h"

namespace httpserve::fuzzing {

// A request as the handler saw it.
struct Seen {
  std::string method, target, authority;
  Fields headers;
  std::string body;
  bool whole = false;  // the body was read to its end
};

struct Outcome {
  std::vector<Seen> requests;
  std::string sent;         // what the server wrote back
  bool refused = false;     // the reader itself answered an error
  bool handedOver = false;  // the connection went on in HTTP/2
};

// The stream of bytes an HTTP/1.1 input stands for: all but its first byte,
// which chooses the sizes of the pieces in which they come.
std::string_view HTTP1Stream(std::string_view input);

// Serves `input` on one HTTP/1.1 connection: its stream arrives in pieces
// and ends; the handler reads each body to its end and answers 200.
Outcome ServeHTTP1(std::string_view input);

// The frames that an HTTP/2 input stands for, behind an empty SETTINGS (and
// the client's preface before it, `fromClient`): past the input's first
// byte, which chooses the sizes of the pieces they come in, a few bytes
// choose each frame's type, flags and stream, the next ones its payload.
std::string HTTP2Frames(std::string_view input, bool fromClient = true);

// Pieces of `s` of sizes from 1 to `most` (all of it when 0), by a fixed
// sequence that `most` seeds.
std::vector<std::string> Split(std::string_view s, unsigned most);

// Serves `input` on one HTTP/2 connection; the handler reads each body and
// answers with headers, a body and trailers.
Outcome ServeHTTP2(std::string_view input);

// One line for each request seen, then how the connection ended: what a
// regression case fixes as its verdict.
std::string Verdict(const Outcome& out);

// What the targets hold every input to past ending without a crash: no handler sees more
// fields than the reader keeps, nor a field past the bound of a line. "" when the bounds
// held, else the first one broken.
std::string BoundsBroken(const Outcome& out);

}  // namespace httpserve::fuzzing
