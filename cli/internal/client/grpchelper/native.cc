// Native gRPC over grpc++. Every operation goes through grpc's generic stub as
// serialized bytes, so one code path serves all methods of all schemas. The
// channel itself is made on the first call: building it costs the start-up of
// grpc's runtime, which a command that never calls should not pay.
#include <google/protobuf/message.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "cli/internal/client/grpchelper/reply_items.h"
#include "cli/internal/client/grpchelper/tls.h"
#include "cli/internal/client/grpchelper/transports.h"
#include "lib/base/read.h"
#include "lib/strings/strings.h"

namespace tovra::client::grpchelper {
namespace {

using Serializer = grpc::SerializationTraits<google::protobuf::Message>;
constexpr std::chrono::milliseconds kMaxProbe{10000};
// The most a file of trust roots may take; the system's whole store is a small part of it.
constexpr std::size_t kMaxRootsFile = 4 << 20;

Metadata toMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  Metadata out;
  for (const auto& [k, v] : md)
    out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// Wait for the one operation in flight on a call's private queue.
bool await(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  return cq.Next(&tag, &ok) && ok;
}

void drain(grpc::CompletionQueue& cq) {
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

// grpc writes its own error lines to standard error (a refused handshake, for
// one); every failure already reaches the caller as a status, so they would
// only repeat it. GRPC_VERBOSITY set by the user keeps them for a diagnosis.
void quietLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* verbosity = std::getenv("GRPC_VERBOSITY");
    if (!verbosity || !*verbosity) gpr_set_log_function([](gpr_log_func_args*) {});
  });
}

class Channel {
 public:
  Channel(std::string host, bool insecure, std::string userAgent, std::ostream& errOut,
          std::vector<std::shared_ptr<PerRPCCredentials>> credentials)
      : host_(std::move(host)),
        insecure_(insecure),
        userAgent_(std::move(userAgent)),
        errOut_(errOut),
        credentials_(std::move(credentials)) {}

  base::Result<grpc::GenericStub*> stub() {
    std::call_once(once_, [this] { open(); });
    if (openError_) return base::fail(*openError_);
    return stub_.get();
  }

  // Deadline, outgoing metadata (lower-cased, as gRPC requires) and the entries
  // of the per-call credentials, which we add ourselves so that they travel
  // over plain text too.
  base::Result<void> prepare(grpc::ClientContext& cc, const CallContext& ctx,
                             std::string_view method) {
    TRY(ctx.err());
    if (ctx.deadline()) cc.set_deadline(*ctx.deadline());
    for (const auto& [k, v] : ctx.metadata()) cc.AddMetadata(strings::ToLower(k), v);
    if (insecure_) {
      for (const auto& c : credentials_)
        if (c && c->RequireTransportSecurity())
          return base::fail(
              statusError(Code::Unauthenticated,
                          "transport: cannot send secure credentials on an insecure connection"));
    }
    std::string uri = fmt::format("{}://{}{}", insecure_ ? "http" : "https", host_, method);
    Metadata extra = TRY(requestMetadata(credentials_, ctx, uri));
    for (const auto& [k, v] : extra) cc.AddMetadata(strings::ToLower(k), v);
    return {};
  }

  // A failed call as an error. A TLS channel that could not connect may face a
  // peer that refuses HTTP/2; grpc gives no hook into its handshake, so a
  // handshake of our own tells that case apart and explains it.
  base::Error toError(const grpc::Status& st, const CallContext& ctx) {
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE && !insecure_ && channel_ &&
        channel_->GetState(false) != GRPC_CHANNEL_READY) {
      auto budget = kMaxProbe;
      if (ctx.deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *ctx.deadline() - CallContext::Clock::now());
        budget = std::min(budget, left);
      }
      if (budget.count() > 0)
        if (auto alpn = checkALPN(host_, budget, errOut_)) return *alpn;
    }
    return statusError(static_cast<Code>(st.error_code()), st.error_message());
  }

 private:
  void open() {
    quietLibraryLog();
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (insecure_) {
      creds = grpc::InsecureChannelCredentials();
    } else {
      grpc::SslCredentialsOptions opts;
      if (std::string file = trustedRootsFile(); !file.empty()) {
        auto pem = base::ReadFileAtMost(file, kMaxRootsFile);
        if (!pem || pem->empty()) {
          std::string why =
              !pem && pem.error().as<base::ReadTooLarge>() ? ": " + pem.error().text() : "";
          openError_ = statusError(
              Code::Unavailable, fmt::format("unable to read trusted roots from {}{}", file, why));
          return;
        }
        opts.pem_root_certs = std::move(*pem);
      }
      creds = grpc::SslCredentials(opts);
    }
    grpc::ChannelArguments args;
    args.SetUserAgentPrefix(userAgent_);
    channel_ = grpc::CreateCustomChannel(host_, creds, args);
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
  }

  std::string host_;
  bool insecure_;
  std::string userAgent_;
  std::ostream& errOut_;
  std::vector<std::shared_ptr<PerRPCCredentials>> credentials_;
  std::once_flag once_;
  std::optional<base::Error> openError_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

base::Result<grpc::ByteBuffer> serialize(const google::protobuf::Message& m) {
  grpc::ByteBuffer bb;
  bool own = false;
  grpc::Status st = Serializer::Serialize(m, &bb, &own);
  if (!st.ok())
    return base::fail(statusError(Code::Internal, "failed to encode the request message"));
  return bb;
}

base::Result<void> parse(grpc::ByteBuffer& bb, google::protobuf::Message& m) {
  std::vector<grpc::Slice> slices;
  if (!bb.Dump(&slices).ok())
    return base::fail(statusError(Code::Internal, "failed to decode the reply message"));
  std::string bytes;
  bytes.reserve(bb.Length());
  for (const grpc::Slice& s : slices)
    bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  auto parsed = ParseReply(bytes, m);
  if (!parsed) return base::fail(statusError(Code::ResourceExhausted, parsed.error().text()));
  if (!*parsed)
    return base::fail(statusError(Code::Internal, "failed to decode the reply message"));
  return {};
}

class NativeStream : public ClientStream {
 public:
  NativeStream(std::shared_ptr<Channel> channel, const CallContext& ctx)
      : channel_(std::move(channel)), ctx_(ctx) {}

  ~NativeStream() override {
    if (rw_ && !done_) {
      cc_.TryCancel();
      grpc::Status ignored;
      rw_->Finish(&ignored, this);
      await(cq_);
    }
    hook_ = {};
    drain(cq_);
  }

  base::Result<void> start(std::string_view method) {
    grpc::GenericStub* stub = TRY(channel_->stub());
    TRY(channel_->prepare(cc_, ctx_, method));
    hook_ = ctx_.onCancel([this] { cc_.TryCancel(); });
    rw_ = stub->PrepareCall(&cc_, std::string(method), &cq_);
    rw_->StartCall(this);
    if (!await(cq_)) return base::fail(finish());
    return {};
  }

  base::Result<Metadata> Header() override {
    if (!headerRead_ && !done_) {
      rw_->ReadInitialMetadata(this);
      headerRead_ = true;
      if (!await(cq_)) return base::fail(finish());
    }
    return toMetadata(cc_.GetServerInitialMetadata());
  }

  Metadata Trailer() const override { return trailer_; }

  base::Result<void> CloseSend() override {
    if (done_) return ended();
    rw_->WritesDone(this);
    if (!await(cq_)) return base::fail(finish());
    return {};
  }

  const CallContext& Context() const override { return ctx_; }

  base::Result<void> SendMsg(const google::protobuf::Message& message) override {
    if (done_) return ended();
    grpc::ByteBuffer bb = TRY(serialize(message));
    rw_->Write(bb, this);
    if (!await(cq_)) return base::fail(finish());
    return {};
  }

  base::Result<bool> RecvMsg(google::protobuf::Message& message) override {
    if (done_) {
      if (error_) return base::fail(*error_);
      return false;
    }
    grpc::ByteBuffer bb;
    rw_->Read(&bb, this);
    headerRead_ = true;
    if (!await(cq_)) {
      base::Error err = finish();
      if (!error_) return false;
      return base::fail(std::move(err));
    }
    if (auto ok = parse(bb, message); !ok) {
      cc_.TryCancel();
      finish();
      error_ = ok.error();
      return base::fail(ok.error());
    }
    return true;
  }

 private:
  // Ends the call and keeps its status; returns the status as an error (an
  // empty one when the call ended well).
  base::Error finish() {
    if (!done_) {
      grpc::Status st;
      rw_->Finish(&st, this);
      await(cq_);
      done_ = true;
      trailer_ = toMetadata(cc_.GetServerTrailingMetadata());
      if (!st.ok()) error_ = channel_->toError(st, ctx_);
    }
    return error_ ? *error_ : base::Error();
  }

  base::Result<void> ended() {
    if (error_) return base::fail(*error_);
    return base::failf("the call has already ended");
  }

  std::shared_ptr<Channel> channel_;
  CallContext ctx_;
  grpc::ClientContext cc_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
  CallContext::CancelHook hook_;
  bool headerRead_ = false;
  bool done_ = false;
  std::optional<base::Error> error_;
  Metadata trailer_;
};

// A raw stream on grpc's callback interface, which allows a read and a write
// in flight at once, behind blocking calls. A hold keeps the call alive until
// the reading side has seen its end, so that no operation starts on a call
// that grpc has already finished.
void copyOut(grpc::ByteBuffer& in, std::string& message) {
  message.clear();
  std::vector<grpc::Slice> slices;
  (void)in.Dump(&slices);
  for (const auto& s : slices) message.append(reinterpret_cast<const char*>(s.begin()), s.size());
}

// Why a raw call failed: its status once it has `ended` with one.
base::Error callError(Channel& channel, bool ended, const grpc::Status& status,
                      const CallContext& ctx, const char* fallback) {
  if (ended && !status.ok()) return channel.toError(status, ctx);
  return statusError(Code::Unknown, fallback);
}

class RawCall final : public RawStream,
                      private grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  RawCall(std::shared_ptr<Channel> channel, const CallContext& ctx)
      : channel_(std::move(channel)), ctx_(ctx) {}

  ~RawCall() override {
    cc_.TryCancel();
    hook_ = {};
    if (!started_) return;
    {
      std::lock_guard lock(mu_);
      release();
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }

  base::Result<void> start(std::string_view method) {
    grpc::GenericStub* stub = TRY(channel_->stub());
    TRY(channel_->prepare(cc_, ctx_, method));
    hook_ = ctx_.onCancel([this] { cc_.TryCancel(); });
    stub->PrepareBidiStreamingCall(&cc_, std::string(method), grpc::StubOptions(), this);
    AddHold();
    StartCall();
    started_ = true;
    return {};
  }

  base::Result<Metadata> Header() override {
    std::unique_lock lock(mu_);
    // The first message often comes with the header: asking for it now
    // saves a wake-up between the two.
    startRead();
    cv_.wait(lock, [this] { return headerDone_ || done_; });
    if (headerOK_) return toMetadata(cc_.GetServerInitialMetadata());
    release();
    cv_.wait(lock, [this] { return done_; });
    return base::fail(endError());
  }

  base::Result<void> Send(std::string_view message) override {
    grpc::Slice slice(message.data(), message.size());
    std::unique_lock lock(mu_);
    if (released_) return base::fail(endError("the call has ended"));
    out_ = grpc::ByteBuffer(&slice, 1);
    writeDone_ = false;
    StartWrite(&out_);
    cv_.wait(lock, [this] { return writeDone_; });
    if (!writeOK_) return base::fail(endError("the call has ended"));
    return {};
  }

  base::Result<void> SendLast(std::string_view message) override {
    grpc::Slice slice(message.data(), message.size());
    std::lock_guard lock(mu_);
    if (released_) return base::fail(endError("the call has ended"));
    if (closedSend_) return base::fail(endError("the sending side is closed"));
    closedSend_ = true;
    out_ = grpc::ByteBuffer(&slice, 1);
    writeDone_ = false;
    // Nothing waits for the write: a failed one ends the call, which the
    // reply side reports.
    StartWriteLast(&out_, grpc::WriteOptions());
    return {};
  }

  base::Result<void> CloseSend() override {
    std::lock_guard lock(mu_);
    if (!released_ && !closedSend_) StartWritesDone();
    closedSend_ = true;
    return {};
  }

  base::Result<bool> Recv(std::string& message) override {
    std::unique_lock lock(mu_);
    if (!released_) {
      startRead();
      cv_.wait(lock, [this] { return readDone_; });
      reading_ = false;
      if (readOK_) {
        copyOut(in_, message);
        return true;
      }
      release();
    }
    cv_.wait(lock, [this] { return done_; });
    if (status_.ok()) return false;
    return base::fail(endError());
  }

  void Cancel() override { cc_.TryCancel(); }

  Metadata Trailer() const override {
    std::lock_guard lock(mu_);
    if (!done_) return {};
    return toMetadata(cc_.GetServerTrailingMetadata());
  }

 private:
  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard lock(mu_);
    headerDone_ = true;
    headerOK_ = ok;
    cv_.notify_all();
  }
  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    readDone_ = true;
    readOK_ = ok;
    cv_.notify_all();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writeDone_ = true;
    writeOK_ = ok;
    cv_.notify_all();
  }
  void OnWritesDoneDone(bool) override {}
  void OnDone(const grpc::Status& status) override {
    std::lock_guard lock(mu_);
    status_ = status;
    done_ = true;
    cv_.notify_all();
  }

  // Under mu_; at most one read is under way.
  void startRead() {
    if (reading_ || released_) return;
    reading_ = true;
    readDone_ = false;
    StartRead(&in_);
  }

  // Under mu_.
  void release() {
    if (released_) return;
    released_ = true;
    RemoveHold();
  }
  base::Error endError(const char* fallback = "") {
    return callError(*channel_, done_, status_, ctx_, fallback);
  }

  std::shared_ptr<Channel> channel_;
  CallContext ctx_;
  grpc::ClientContext cc_;
  CallContext::CancelHook hook_;
  // Recursive: grpc may run a reaction on the thread that starts the
  // operation, inside the lock.
  mutable std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  grpc::ByteBuffer in_, out_;
  grpc::Status status_;
  bool started_ = false;
  bool released_ = false;
  bool closedSend_ = false;
  bool headerDone_ = false, headerOK_ = false;
  bool reading_ = false, readDone_ = false, readOK_ = false;
  bool writeDone_ = false, writeOK_ = false;
  bool done_ = false;
};

// The same stream for a caller that makes every call but Cancel from one
// thread: the completions are taken in that thread's own waits, on a queue of
// the call's, so that no other thread stands between the call and the
// network.
class PumpedCall final : public RawStream {
 public:
  PumpedCall(std::shared_ptr<Channel> channel, const CallContext& ctx)
      : channel_(std::move(channel)), ctx_(ctx) {}

  ~PumpedCall() override {
    hook_ = {};
    if (rw_) {
      if (!finished_) cc_.TryCancel();
      requestFinish();
      for (int op = 0; op < kOps; op++) waitFor(static_cast<Op>(op));
    }
    drain(cq_);
  }

  base::Result<void> start(std::string_view method) {
    grpc::GenericStub* stub = TRY(channel_->stub());
    TRY(channel_->prepare(cc_, ctx_, method));
    hook_ = ctx_.onCancel([this] { cc_.TryCancel(); });
    // The header goes with the first message (or the close), in one batch.
    cc_.set_initial_metadata_corked(true);
    rw_ = stub->PrepareCall(&cc_, std::string(method), &cq_);
    rw_->StartCall(nullptr);
    return {};
  }

  base::Result<Metadata> Header() override {
    if (!metaAsked_) {
      metaAsked_ = true;
      begin(Op::Meta);
      rw_->ReadInitialMetadata(tag(Op::Meta));
    }
    waitFor(Op::Meta);
    if (ok_[Op::Meta]) return toMetadata(cc_.GetServerInitialMetadata());
    finish();
    return base::fail(endError());
  }

  base::Result<void> Send(std::string_view message) override {
    TRY(write(message, false));
    waitFor(Op::Write);
    if (!ok_[Op::Write]) return base::fail(endError("the call has ended"));
    return {};
  }

  base::Result<void> SendLast(std::string_view message) override { return write(message, true); }

  base::Result<void> CloseSend() override {
    if (closedSend_ || finished_) return {};
    closedSend_ = true;
    waitFor(Op::Write);
    begin(Op::WritesDone);
    rw_->WritesDone(tag(Op::WritesDone));
    return {};
  }

  base::Result<bool> Recv(std::string& message) override {
    if (!finished_) {
      waitFor(Op::Meta);
      begin(Op::Read);
      rw_->Read(&in_, tag(Op::Read));
      waitFor(Op::Read);
      if (ok_[Op::Read]) {
        copyOut(in_, message);
        return true;
      }
      finish();
    }
    if (status_.ok()) return false;
    return base::fail(endError());
  }

  void Cancel() override { cc_.TryCancel(); }

  Metadata Trailer() const override {
    if (!finished_) return {};
    return toMetadata(cc_.GetServerTrailingMetadata());
  }

 private:
  enum Op { Meta, Write, WritesDone, Read, Finish, kOps };

  static void* tag(Op op) { return reinterpret_cast<void*>(static_cast<intptr_t>(op) + 1); }
  void begin(Op op) { pending_[op] = true; }

  // Takes completions until `op` has none under way.
  void waitFor(Op op) {
    while (pending_[op]) {
      void* t = nullptr;
      bool ok = false;
      if (!cq_.Next(&t, &ok)) return;
      int done = static_cast<int>(reinterpret_cast<intptr_t>(t)) - 1;
      pending_[done] = false;
      ok_[done] = ok;
    }
  }

  base::Result<void> write(std::string_view message, bool last) {
    if (finished_ || closedSend_) return base::fail(endError("the call has ended"));
    waitFor(Op::Write);
    if (pending_[Op::Write] || (wrote_ && !ok_[Op::Write]))
      return base::fail(endError("the call has ended"));
    grpc::Slice slice(message.data(), message.size());
    out_ = grpc::ByteBuffer(&slice, 1);
    wrote_ = true;
    begin(Op::Write);
    if (last) {
      closedSend_ = true;
      rw_->WriteLast(out_, grpc::WriteOptions(), tag(Op::Write));
    } else {
      rw_->Write(out_, tag(Op::Write));
    }
    return {};
  }

  void requestFinish() {
    if (finishAsked_) return;
    finishAsked_ = true;
    begin(Op::Finish);
    rw_->Finish(&status_, tag(Op::Finish));
  }
  // Once no message is left to read: the call's status.
  void finish() {
    requestFinish();
    waitFor(Op::Finish);
    finished_ = true;
  }

  base::Error endError(const char* fallback = "") {
    return callError(*channel_, finished_, status_, ctx_, fallback);
  }

  std::shared_ptr<Channel> channel_;
  CallContext ctx_;
  grpc::CompletionQueue cq_;
  grpc::ClientContext cc_;
  CallContext::CancelHook hook_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
  grpc::ByteBuffer in_, out_;
  grpc::Status status_;
  bool pending_[kOps] = {};
  bool ok_[kOps] = {};
  bool metaAsked_ = false, wrote_ = false, closedSend_ = false;
  bool finishAsked_ = false, finished_ = false;
};

class NativeConnection : public Connection {
 public:
  explicit NativeConnection(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  base::Result<void> Invoke(const CallContext& ctx, std::string_view method,
                            const google::protobuf::Message& request,
                            google::protobuf::Message& reply, const CallOptions&) override {
    grpc::GenericStub* stub = TRY(channel_->stub());
    grpc::ClientContext cc;
    TRY(channel_->prepare(cc, ctx, method));
    grpc::ByteBuffer req = TRY(serialize(request));
    grpc::ByteBuffer resp;
    grpc::Status status;
    {
      grpc::CompletionQueue cq;
      CallContext::CancelHook hook = ctx.onCancel([&cc] { cc.TryCancel(); });
      auto rpc = stub->PrepareUnaryCall(&cc, std::string(method), req, &cq);
      rpc->StartCall();
      rpc->Finish(&resp, &status, &cc);
      await(cq);
      hook = {};
      drain(cq);
    }
    if (!status.ok()) return base::fail(channel_->toError(status, ctx));
    return parse(resp, reply);
  }

  base::Result<std::unique_ptr<ClientStream>> NewStream(const CallContext& ctx, const StreamDesc&,
                                                        std::string_view method,
                                                        const CallOptions&) override {
    auto stream = std::make_unique<NativeStream>(channel_, ctx);
    TRY(stream->start(method));
    return std::unique_ptr<ClientStream>(std::move(stream));
  }

  base::Result<std::unique_ptr<RawStream>> NewRawStream(const CallContext& ctx,
                                                        std::string_view method) override {
    auto call = std::make_unique<RawCall>(channel_, ctx);
    TRY(call->start(method));
    return std::unique_ptr<RawStream>(std::move(call));
  }

  base::Result<std::unique_ptr<RawStream>> NewOneThreadRawStream(const CallContext& ctx,
                                                                 std::string_view method) override {
    auto call = std::make_unique<PumpedCall>(channel_, ctx);
    TRY(call->start(method));
    return std::unique_ptr<RawStream>(std::move(call));
  }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace

std::shared_ptr<Connection> newNativeConnection(
    std::string host, bool insecure, std::string userAgent, std::ostream& errOut,
    std::vector<std::shared_ptr<PerRPCCredentials>> credentials) {
  return std::make_shared<NativeConnection>(std::make_shared<Channel>(
      std::move(host), insecure, std::move(userAgent), errOut, std::move(credentials)));
}

}  // namespace tovra::client::grpchelper
