// For tests of generated stubs: a connection that records what the stubs ask
// of it. A unary reply is filled from `filled`, a stream yields `replies` and
// then ends, and any step ("Invoke", "NewStream", "SendMsg", "CloseSend",
// "RecvMsg") can be told to fail with Unavailable.
#pragma once

#include <google/protobuf/message.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/client/grpchelper/connection.h"
#include "cli/internal/client/grpchelper/status.h"

namespace tovra::client::grpchelper {

class RecordingConnection : public Connection {
 public:
  struct Stream : ClientStream {
    explicit Stream(RecordingConnection& owner) : owner(owner) {}
    base::Result<Metadata> Header() override { return Metadata{}; }
    Metadata Trailer() const override { return {}; }
    base::Result<void> CloseSend() override { return owner.step("CloseSend"); }
    const CallContext& Context() const override { return ctx; }
    base::Result<void> SendMsg(const google::protobuf::Message& m) override {
      owner.request = m.GetTypeName();
      owner.sent = m.SerializeAsString();
      return owner.step("SendMsg");
    }
    base::Result<bool> RecvMsg(google::protobuf::Message& m) override {
      owner.reply = m.GetTypeName();
      TRY(owner.step("RecvMsg"));
      if (owner.replies.empty()) return false;
      m.ParseFromString(owner.replies.front());
      owner.replies.pop_front();
      return true;
    }
    RecordingConnection& owner;
    CallContext ctx;
  };

  base::Result<void> Invoke(const CallContext&, std::string_view m,
                            const google::protobuf::Message& req, google::protobuf::Message& rep,
                            const CallOptions&) override {
    called(m);
    request = req.GetTypeName();
    reply = rep.GetTypeName();
    TRY(step("Invoke"));
    rep.ParseFromString(filled);
    return {};
  }
  base::Result<std::unique_ptr<ClientStream>> NewStream(const CallContext&, const StreamDesc& d,
                                                        std::string_view m,
                                                        const CallOptions&) override {
    called(m);
    desc = &d;
    TRY(step("NewStream"));
    return std::make_unique<Stream>(*this);
  }

  base::Result<void> step(const std::string& name) {
    steps.push_back(name);
    if (name == failAt) return base::fail(statusError(Code::Unavailable, "down"));
    return {};
  }

  std::vector<std::string> methods;  // every call, in order
  std::string method;                // the last one
  std::string request, reply, sent;  // type names; the last request's bytes
  const StreamDesc* desc = nullptr;
  std::vector<std::string> steps;
  std::string failAt;
  std::string filled;
  std::deque<std::string> replies;

 private:
  void called(std::string_view m) {
    method = m;
    methods.emplace_back(m);
  }
};

// One operation of a generated stub, called on a given connection with an empty
// request; a stream is read to its end.
using StubCall = std::function<base::Result<void>(std::shared_ptr<Connection>)>;

template <class Client, class Req, class Resp>
StubCall callWithEmptyRequest(base::Result<Resp> (Client::*op)(const CallContext&, const Req&,
                                                               const CallOptions&) const) {
  return [op](std::shared_ptr<Connection> conn) -> base::Result<void> {
    Client client(std::move(conn));
    auto out = TRY((client.*op)(CallContext(), Req(), {}));
    if constexpr (requires { out.Recv(); }) {
      while (TRY(out.Recv())) {
      }
    }
    return {};
  };
}

// A row of a stub test's table: the full method name the operation must send,
// and for a stream the description it must open at its position.
struct StubOperation {
  std::string method;
  StubCall invoke;
  const ServiceDesc* service = nullptr;  // streams only
  int position = -1;
};

}  // namespace tovra::client::grpchelper
