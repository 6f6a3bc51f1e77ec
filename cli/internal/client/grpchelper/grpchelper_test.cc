/*
 * Checks the client's call plumbing without a server: statuses carried through wrapped errors,
 * call contexts, host and port splitting, dialing, and the counting of a reply's items. The tests
 * are independent of each other. Only the dial test touches the network, through a loopback
 * Listener that has to stay unconnected. The item counts are traced from wire bytes written by
 * hand, and each one is then used as the limit for CheckReplyItems, at the exact number and one
 * below it.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "cli/internal/client/grpchelper/connection.h"
#include "cli/internal/client/grpchelper/reply_items.h"
#include "cli/internal/client/grpchelper/tls.h"
#include "lib/http/dial.h"

namespace tovra::client::grpchelper {
namespace {

using namespace std::chrono_literals;

TEST(Status, TextAndCodeSurviveWrapping) {
  // Wrapping puts its prefix before the whole status text, while grpcCode and grpcMessage still
  // reach the status inside, so callers can add context without losing the code.
  base::Error err = base::wrap("unable to get project", statusError(Code::NotFound, "no such"));
  EXPECT_EQ(err.text(), "unable to get project: rpc error: code = NotFound desc = no such");
  EXPECT_EQ(grpcCode(err), Code::NotFound);
  EXPECT_EQ(grpcMessage(err), "no such");
  // A plain error reads as Unknown, the same as a real Unknown status would; only the null from
  // grpcStatus tells the two apart.
  EXPECT_EQ(grpcCode(base::Error("plain")), Code::Unknown);
  EXPECT_EQ(grpcStatus(base::Error("plain")), nullptr);
  // A code with no name is printed by its number, so an unexpected value from a peer stays
  // readable.
  EXPECT_EQ(statusError(static_cast<Code>(42), "x").text(), "rpc error: code = Code(42) desc = x");
  EXPECT_EQ(codeName(Code::Unauthenticated), "Unauthenticated");
  EXPECT_TRUE(isEndOfStream(base::wrap("unable to x", endOfStreamError())));
  EXPECT_EQ(endOfStreamError().text(), "EOF");
}

TEST(CallContext, TextMetadataIsPrintableASCII) {
  CallContext c;
  // The two UTF-8 bytes of the accented letter become %C3%A9, and CR LF becomes %0D%0A, so a value
  // cannot begin a header line of its own. The percent sign at the end is left as it is.
  c.appendMetadata("Cli-Command-Args", "tovra projects new x Caf\xc3\xa9 a\r\nX-Evil: 1\t100%");
  // The explicit length is needed because the value begins with a NUL byte, which would end a C
  // string. Under a "-bin" key the bytes are stored unescaped.
  c.appendMetadata("trace-bin", std::string("\x00\xff", 2));
  ASSERT_EQ(c.metadata().size(), 2u);
  EXPECT_EQ(c.metadata()[0].second, "tovra projects new x Caf%C3%A9 a%0D%0AX-Evil: 1%09100%");
  EXPECT_EQ(c.metadata()[1].second, std::string("\x00\xff", 2));
}

TEST(CallContext, CopiesShareCancellationNotMetadata) {
  // An hour is far longer than the test runs, so only the cancellation below can end this context.
  CallContext a = CallContext::withTimeout(1h);
  a.appendMetadata("Cli-Command-Args", "tovra projects list");
  // The copy takes the metadata present at this moment; what is appended to it later stays out of
  // the first context.
  CallContext b = a;
  b.appendMetadata("Authorization", "bearer t");
  EXPECT_EQ(a.metadata().size(), 1u);
  EXPECT_EQ(b.metadata().size(), 2u);
  EXPECT_TRUE(a.err().has_value());

  int runs = 0;
  {
    auto hook = a.onCancel([&] { ++runs; });
    // The amount of 100 makes a wrong call visible: were this hook still registered at the
    // cancellation, runs would be 101 rather than 1.
    auto gone = a.onCancel([&] { runs += 100; });
    // Assigning an empty handle removes the registration, so a hook lasts only as long as its
    // handle is kept.
    gone = {};
    // Cancelling the copy has to run the hook registered on the first context, and the second
    // cancel must not run it again.
    b.cancel();
    b.cancel();
  }
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(a.cancelled());
  EXPECT_EQ(a.err().error().text(), "rpc error: code = Canceled desc = context canceled");
  // A hook registered on a cancelled context runs at once.
  auto late = a.onCancel([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(CallContext, DeadlinePasses) {
  // A negative timeout puts the deadline in the past, so the test needs no sleep.
  CallContext ctx = CallContext::withTimeout(-1s);
  EXPECT_EQ(grpcCode(ctx.err().error()), Code::DeadlineExceeded);
  EXPECT_EQ(grpcMessage(ctx.err().error()), "context deadline exceeded");
  EXPECT_FALSE(CallContext().deadline().has_value());
}

TEST(TLS, SplitHostPort) {
  struct Case {
    std::string in, host, port;
  } cases[] = {
      {"api.tovra.io:443", "api.tovra.io", "443"},
      {"localhost:8080", "localhost", "8080"},
      {"[::1]:9000", "::1", "9000"},
      {"example.com", "example.com", "443"},
      {"[::1]", "::1", "443"},
      {"::1", "::1", "443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The second argument is the port used when the input names none. A bare "::1" is taken whole
    // as the host; splitting it at its last colon would give port 1.
    auto [host, port] = http::SplitHostPort(c.in, "443");
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// A listening socket that nobody should connect to.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener() {
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
    // can therefore read the real port only after bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The kernel completes connections into this queue without an accept, so a dial that connects
    // would be noticed even though nothing here accepts.
    listen(fd, 8);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd); }
  // A listening socket polls readable once a connection waits to be accepted. With none, the call
  // lasts the whole wait, about 200 ms over the four dials below.
  bool connected(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
};

// What a dial costs is measured by bench/transport_bench.
TEST(Dial, OpensNothing) {
  Listener l;
  std::ostringstream err;
  std::string host = fmt::format("127.0.0.1:{}", l.port);
  for (bool web : {false, true}) {
    for (bool insecure : {false, true}) {
      SCOPED_TRACE(fmt::format("web={} insecure={}", web, insecure));
      auto conn = Dial(host, insecure, web, "tovra/test", false, err);
      ASSERT_TRUE(conn.has_value());
      EXPECT_FALSE(l.connected(50ms));
    }
  }
  EXPECT_EQ(err.str(), "");
  // gRPC-Web dials even an unreachable host; the call reports it.
  auto conn = Dial("127.0.0.1:1", true, true, "tovra/test", false, err);
  ASSERT_TRUE(conn.has_value());
}

// The items of a reply as its bytes tell them, against the well-known messages that lists,
// maps and packed numbers come in: each is counted as the parser would make it.
TEST(ReplyItems, CountsWhatTheParserMakes) {
  using namespace std::string_literals;
  const auto* list = google::protobuf::ListValue::descriptor();
  const auto* value = google::protobuf::Value::descriptor();
  const auto* strct = google::protobuf::Struct::descriptor();
  const auto* sources = google::protobuf::SourceCodeInfo::descriptor();
  // For "a list within a value", tag 0x0a opens a value (1), 0x32 opens the list inside it (2),
  // and two empty values follow (4). In the packed list of long numbers, ff 01 is one varint, so a
  // location and two numbers make 3.
  struct Case {
    const char* name;
    const google::protobuf::Descriptor* type;
    std::string bytes;
    std::size_t items;
  } cases[] = {
      {"three empty values", list, "\x0a\x00\x0a\x00\x0a\x00"s, 3},
      {"a list within a value", list, "\x0a\x06\x32\x04\x0a\x00\x0a\x00"s, 4},
      {"a map entry and its value", strct, "\x0a\x05\x0a\x01k\x12\x00"s, 3},
      {"a map entry without its value", strct, "\x0a\x03\x0a\x01k"s, 2},
      {"a packed list", sources, "\x0a\x05\x0a\x03\x01\x02\x03"s, 4},
      {"a packed list of long numbers", sources, "\x0a\x05\x0a\x03\xff\x01\x05"s, 3},
      {"the same list unpacked", sources, "\x0a\x04\x08\x01\x08\x02"s, 3},
      {"a field the message does not know", list, "\x48\x01\x0a\x00"s, 2},
      {"a known field of another wire type", list, "\x08\x01"s, 1},
      {"scalars of a message", value, "\x11\x00\x00\x00\x00\x00\x00\xf0\x3f\x20\x01"s, 0},
      {"a string of a message", value, "\x1a\x03\x61\x62\x63"s, 0},
      {"nothing", list, ""s, 0},
      {"what precedes a cut", list, "\x0a\x00\x0a\x05\x0a\x00"s, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound of 100 is above each expected count, so the count runs to its end.
    EXPECT_EQ(CountReplyItems(c.bytes, *c.type, 100), c.items);
    EXPECT_TRUE(CheckReplyItems(c.bytes, *c.type, c.items));
    // With no items, c.items - 1 would wrap round to the largest size_t and refuse nothing.
    if (c.items == 0) continue;
    auto refused = CheckReplyItems(c.bytes, *c.type, c.items - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "the reply message holds more than " + std::to_string(c.items - 1) + " items");
  }
  // Past the bound the count stops, whatever the bytes hold after.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "\x0a\x00"s;
  // Stopping at 11, one past the bound, is enough to tell a reply over the limit from one that
  // exactly fills it with 10.
  EXPECT_EQ(CountReplyItems(many, *list, 10), 11u);
}

}  // namespace
}  // namespace tovra::client::grpchelper
