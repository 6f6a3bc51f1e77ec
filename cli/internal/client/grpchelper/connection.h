// The one interface through which the generated stubs reach a gRPC endpoint:
// a unary call and the opening of a stream. Dial makes it over native gRPC
// (TLS that insists on HTTP/2, or plain text) or over gRPC-Web on HTTP/1.1,
// and every stub runs unchanged on either.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/client/grpchelper/status.h"
#include "lib/base/error.h"

namespace google::protobuf {
class Message;
}

namespace tovra::client::grpchelper {

// Metadata entries in order; a key may repeat.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The per-call setting of a call: a deadline (or none), a cancellation and the
// outgoing metadata. Copies share one cancellation, so cancelling any copy ends
// every call made under any of them; deadline and metadata belong to each copy.
class CallContext {
  struct CancelState;

 public:
  using Clock = std::chrono::system_clock;

  CallContext();
  // A fresh context whose deadline is now + `timeout`.
  static CallContext withTimeout(Clock::duration timeout);

  std::optional<Clock::time_point> deadline() const { return deadline_; }
  void setDeadline(Clock::time_point when) { deadline_ = when; }

  const Metadata& metadata() const { return metadata_; }
  // Values of text keys go out as header values, which hold printable ASCII
  // only: other bytes are sent percent-encoded (see MetadataText). Keys
  // ending in "-bin" carry bytes and are kept as given.
  void appendMetadata(std::string key, std::string value);

  // Safe from any thread; calls under way end with Canceled.
  void cancel() const;
  bool cancelled() const;
  // Canceled "context canceled" after cancel(), DeadlineExceeded "context deadline
  // exceeded" once the deadline has passed, success otherwise.
  base::Result<void> err() const;

  // Runs `fn` when the context is cancelled (at once when it already is) until
  // the returned hook is destroyed. Transports use it to abort a call in flight;
  // `fn` runs on the cancelling thread and must not touch the context.
  class CancelHook {
   public:
    CancelHook() = default;
    CancelHook(CancelHook&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    CancelHook& operator=(CancelHook&& other) noexcept;
    ~CancelHook();

   private:
    friend class CallContext;
    std::shared_ptr<CancelState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] CancelHook onCancel(std::function<void()> fn) const;

 private:
  std::shared_ptr<CancelState> cancel_;
  std::optional<Clock::time_point> deadline_;
  Metadata metadata_;
};

// Options of one call, passed through the stubs unchanged. Neither transport
// needs any yet; the parameter keeps the stubs' signatures stable.
struct CallOptions {};

// One stream of a service, as the stubs open it.
struct StreamDesc {
  std::string_view name;
  bool serverStreams = false;
  bool clientStreams = false;
};

// What the generated code knows of a service: its full name, its unary
// operations and its streams in schema order, and the schema file it came from.
struct ServiceDesc {
  std::string_view serviceName;
  std::span<const std::string_view> methods;
  std::span<const StreamDesc> streams;
  std::string_view metadata;
};

// An open call. Not thread-safe: it belongs to the task that opened it.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // The reply's header metadata; waits for the reply when it has not come yet.
  virtual base::Result<Metadata> Header() = 0;
  // The trailer metadata; empty before the call has ended.
  virtual Metadata Trailer() const = 0;
  // Closes the sending side.
  virtual base::Result<void> CloseSend() = 0;
  virtual const CallContext& Context() const = 0;
  virtual base::Result<void> SendMsg(const google::protobuf::Message& message) = 0;
  // Receives the next message into `message`: true when one came, false at the
  // clean end of the stream; a failed call is an error.
  virtual base::Result<bool> RecvMsg(google::protobuf::Message& message) = 0;
};

// A call whose messages travel as opaque bytes, so that a relay needs no
// schema. Unlike ClientStream, one task may send while another receives.
class RawStream {
 public:
  virtual ~RawStream() = default;
  // The reply's header metadata, once it has come; a call that failed before
  // sending any is its error.
  virtual base::Result<Metadata> Header() = 0;
  virtual base::Result<void> Send(std::string_view message) = 0;
  // No more messages from this side.
  virtual base::Result<void> CloseSend() = 0;
  // The last message and the end of this side at once. It may return before
  // the message has left: the stream keeps it.
  virtual base::Result<void> SendLast(std::string_view message) {
    TRY(Send(message));
    return CloseSend();
  }
  // The next message: true when one came, false at the clean end of the call;
  // a failed call is its error.
  virtual base::Result<bool> Recv(std::string& message) = 0;
  // The trailer metadata, once Recv has reported the end.
  virtual Metadata Trailer() const = 0;
  // Ends the call at once; Header and Recv then report it cancelled.
  virtual void Cancel() = 0;
  // Whether the next Recv returns without waiting; false when unknown.
  virtual bool Ready() { return false; }
};

class Connection {
 public:
  virtual ~Connection() = default;
  // `method` is the full method name, "/package.Service/Method".
  virtual base::Result<void> Invoke(const CallContext& ctx, std::string_view method,
                                    const google::protobuf::Message& request,
                                    google::protobuf::Message& reply,
                                    const CallOptions& options = {}) = 0;
  virtual base::Result<std::unique_ptr<ClientStream>> NewStream(
      const CallContext& ctx, const StreamDesc& desc, std::string_view method,
      const CallOptions& options = {}) = 0;
  // A stream with both sides streaming; only native gRPC has them.
  virtual base::Result<std::unique_ptr<RawStream>> NewRawStream(const CallContext& ctx,
                                                                std::string_view method);
  // The same for a caller that makes every call of the stream but Cancel
  // from one thread, which then takes the stream's completions itself, with
  // no other thread between it and the network.
  virtual base::Result<std::unique_ptr<RawStream>> NewOneThreadRawStream(const CallContext& ctx,
                                                                         std::string_view method) {
    return NewRawStream(ctx, method);
  }
};

// Credentials asked before every call for metadata entries to add to it.
class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  // `uri` holds the address of the call ("https://host:port/package.Service/Method").
  virtual base::Result<std::map<std::string, std::string>> GetRequestMetadata(
      const CallContext& ctx, const std::vector<std::string>& uri) = 0;
  // False lets the entries travel over plain text too.
  virtual bool RequireTransportSecurity() const = 0;
};

// Makes a connection to `host` ("name:port"; no port is added). Nothing is sent
// and no socket is opened here: native gRPC connects on the first call, and
// gRPC-Web opens one HTTP exchange per call. `insecure` selects plain text
// instead of TLS; `grpcWeb` selects gRPC-Web (which uses only the first of
// `credentials`). Trace lines of `debug` and the hint about a peer that refuses
// HTTP/2 go to `errOut`. TLS trusts the system's roots, or the PEM file named by
// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH or else SSL_CERT_FILE.
base::Result<std::shared_ptr<Connection>> Dial(
    std::string_view host, bool insecure, bool grpcWeb, std::string_view userAgent, bool debug,
    std::ostream& errOut, std::vector<std::shared_ptr<PerRPCCredentials>> credentials = {});

// `value` as a metadata or header value: bytes outside printable ASCII
// (control characters such as a line break, and every byte of a non-ASCII
// character) become "%XX". A user's arguments travel with every call this way,
// so an accented word cannot abort the call nor a line break add a header.
std::string MetadataText(std::string_view value);

}  // namespace tovra::client::grpchelper
