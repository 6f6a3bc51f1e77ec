/*
 * Feeds fixed strings to the header-name, trailer and status-code helpers and compares whole
 * results, so entry order, trimming and escaping all count.
 */
#include "cli/internal/client/grpchelper/grpcweb_frame.h"

#include "lib/http/http.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tovra::client::grpchelper::grpcweb {
namespace {

TEST(GRPCWeb, CanonicalHeaderKey) {
  // Letters are upper-cased at the start and after each hyphen, and lower-cased elsewhere; a name
  // with a space comes back unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"cli-command-args", "Cli-Command-Args"},
      {"authorization", "Authorization"},
      {"AUTHORIZATION", "Authorization"},
      {"grpc-accept-encoding", "Grpc-Accept-Encoding"},
      {"x-a--b", "X-A--B"},
      {"bad key", "bad key"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(http::CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(GRPCWeb, ParseTrailer) {
  std::ostringstream debug;
  // Only the first colon splits a line, so "all: good" stays whole, and the final CRLF adds no
  // empty entry.
  Metadata md = parseTrailer("Grpc-Status:  0 \r\ngrpc-message: all: good\r\nnovalue\r\n", &debug);
  Metadata want = {{"grpc-status", "0"}, {"grpc-message", "all: good"}, {"novalue", ""}};
  EXPECT_EQ(md, want);
  // The trace keeps the key's case as received, though the metadata key is lower-cased.
  EXPECT_EQ(debug.str(),
            "DEBUG:   Grpc-Status: 0\nDEBUG:   grpc-message: all: good\nDEBUG:   novalue: \n");
}

TEST(GRPCWeb, TraceLinesOfATrailerAreEscaped) {
  std::ostringstream debug;
  Metadata md =
      parseTrailer("grpc-message: boom \x1b]0;PWNED\x07\x1b[2J\r\nx\x9b: \xff\r\n", &debug);
  // Escaping is for the trace alone: the metadata keeps the raw control and non-UTF-8 bytes.
  Metadata want = {{"grpc-message", "boom \x1b]0;PWNED\x07\x1b[2J"}, {"x\x9b", "\xff"}};
  EXPECT_EQ(md, want);
  EXPECT_EQ(debug.str(),
            "DEBUG:   grpc-message: boom \\x1b]0;PWNED\\a\\x1b[2J\nDEBUG:   x\\x9b: \\xff\n");
}

TEST(GRPCWeb, ParseStatusCode) {
  EXPECT_EQ(parseStatusCode("0").value(), Code::OK);
  EXPECT_EQ(parseStatusCode("16").value(), Code::Unauthenticated);
  // The largest 32-bit value still parses; one more is a range error, while a sign is a syntax
  // error.
  EXPECT_EQ(static_cast<uint32_t>(parseStatusCode("4294967295").value()), 4294967295u);
  EXPECT_EQ(parseStatusCode("4294967296").error().text(),
            "parsing \"4294967296\": value out of range");
  EXPECT_EQ(parseStatusCode("-1").error().text(), "parsing \"-1\": invalid syntax");
  EXPECT_EQ(parseStatusCode("").error().text(), "parsing \"\": invalid syntax");
}

}  // namespace
}  // namespace tovra::client::grpchelper::grpcweb
