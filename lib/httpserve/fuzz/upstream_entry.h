// The upstream client's fuzz target's one request to a back office whose
// answer the input makes.
#pragma once

#include <string>
#include <string_view>

#include "lib/httpserve/server.h"

namespace httpserve::fuzzing {

struct Answer {
  int status = 0;  // 0 when no head came
  httpserve::Fields headers, trailers;
  std::string body;
  bool whole = false;  // the body came to its end
  std::string error;
};

// Sends a GET upstream to a back office on loopback that answers with the
// frames the input stands for (HTTP2Frames, from the server's side, stream 1
// being the request's), then closes; reads the answer as the relay does.
Answer AskUpstream(std::string_view input);

// The same request through the loop's client (LoopUpstream), on a loop of
// its own, with the answer's body taken and its window given back as it
// comes, as the loop's relay does.
Answer AskLoopUpstream(std::string_view input);

// The status and the counts of what came, or the error: what a regression
// case fixes as its verdict.
std::string Verdict(const Answer& a);

// What the target holds every answer to past ending without a crash: no more fields than
// the client keeps (200 in the head, 200 in the trailers), none past 16 KiB. "" when the
// bounds held, else the first one broken.
std::string BoundsBroken(const Answer& a);

}  // namespace httpserve::fuzzing
