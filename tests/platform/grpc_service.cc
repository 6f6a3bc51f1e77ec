/*
 * Answers any gRPC method without generated stubs, by passing the raw request bytes and call
 * details to the dispatcher and writing back the replies it sends. A reactor made for each call
 * reads one request, then runs the handler on its own thread. That thread and grpc's callback
 * threads share the reactor, so the write flags sit behind a mutex and cancellation is an atomic
 * flag.
 */
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "lib/strings/strings.h"
#include "tests/platform/servers.h"

namespace tests::platform {
namespace {

// A message may be split over several slices. A failed dump gives an empty string, just as an
// empty message does.
std::string flatten(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One call: read the request, then answer on a thread of its own so that a
// handler may block (an injected delay, a stream that waits) without holding
// up grpc's callback threads.
class Call final : public grpc::ServerGenericBidiReactor, public Replies {
 public:
  Call(grpc::GenericCallbackServerContext* ctx, Dispatcher& dispatcher,
       const std::string& transport)
      : dispatcher_(dispatcher) {
    info_.method = ctx->method();
    info_.transport = transport;
    for (const auto& [k, v] : ctx->client_metadata())
      info_.metadata.emplace_back(strings::ToLower(std::string_view(k.data(), k.size())),
                                  std::string(v.data(), v.size()));
    // A call without a deadline reports the largest time point, and its timeout is then left
    // unset.
    auto deadline = ctx->deadline();
    if (deadline != std::chrono::system_clock::time_point::max())
      info_.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::system_clock::now());
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
      return;
    }
    // Detaching is possible because the reactor lives until OnDone, which cannot come before
    // Finish.
    std::thread([this] {
      Status st = dispatcher_.dispatch(info_, flatten(request_), *this);
      // The reactor may be gone as soon as Finish returns.
      Finish(grpc::Status(static_cast<grpc::StatusCode>(st.code), st.message));
    }).detach();
  }

  bool send(const google::protobuf::Message& reply) override {
    if (cancelled_) return false;
    std::string bytes = reply.SerializeAsString();
    grpc::Slice slice(bytes);
    out_ = grpc::ByteBuffer(&slice, 1);
    {
      std::lock_guard lock(mu_);
      // Set before StartWrite, since OnWriteDone may run before StartWrite returns; set later, it
      // would undo that result and the wait would never end.
      writing_ = true;
    }
    StartWrite(&out_);
    std::unique_lock lock(mu_);
    // Waiting here keeps one write in flight at a time, and keeps out_ unchanged until grpc is
    // done with it.
    cv_.wait(lock, [this] { return !writing_; });
    return writeOK_;
  }

  bool cancelled() const override { return cancelled_; }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    writeOK_ = ok;
    cv_.notify_all();
  }

  void OnCancel() override { cancelled_ = true; }
  // The last callback of a call, so the reactor made in CreateReactor frees itself here.
  void OnDone() override { delete this; }

 private:
  Dispatcher& dispatcher_;
  CallInfo info_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer out_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;
  bool writeOK_ = true;
  std::atomic<bool> cancelled_ = false;
};

class Service final : public grpc::CallbackGenericService {
 public:
  Service(Dispatcher& dispatcher, std::string transport)
      : dispatcher_(dispatcher), transport_(std::move(transport)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Call(ctx, dispatcher_, transport_);
  }

 private:
  Dispatcher& dispatcher_;
  std::string transport_;
};

}  // namespace

std::unique_ptr<grpc::CallbackGenericService> newGRPCService(Dispatcher& dispatcher,
                                                             std::string transport) {
  return std::make_unique<Service>(dispatcher, std::move(transport));
}

}  // namespace tests::platform
