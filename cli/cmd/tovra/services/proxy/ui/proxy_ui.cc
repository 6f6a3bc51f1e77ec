/*
 * Serves a small web interface for calling a gRPC service whose schema is known only at run time.
 * A descriptor set becomes a Handler, which lists the methods with JSON templates and turns a
 * posted JSON request into protobuf bytes. Those bytes go through an Invoker, and the reply bytes
 * come back as JSON by way of the same descriptors. UIHolder stands in front: it checks the
 * origin, rebuilds the handler when the page itself is loaded, and hands each request a shared
 * pointer, so a swap never pulls a handler from under a running call. UIHolder::init must come
 * before requests are served.
 */
#include "cli/cmd/tovra/services/proxy/ui/proxy_ui.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/impl/codegen/sync_stream.h>

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/cmd/tovra/services/proxy/ui/proxy_ui_assets.h"
#include "cli/internal/backoffice/client.h"
#include "cli/internal/command/browser.h"
#include "lib/base/depth.h"
#include "lib/base64/base64.h"
#include "tovra/protocol/discovery.pb.h"

namespace tovra::cmd {

namespace pb = google::protobuf;
using nlohmann::json;

namespace {

// Lowers only `a`, so `b` must already be in lower case: "Content-Type" matches "content-type",
// but nothing matches "Content-Type" passed as `b`.
bool lowerEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// The first match wins. The result points into `req.headers`, so it is good only while the request
// lives and is not changed; null means the header is absent.
const std::string* header(const UIRequest& req, std::string_view lowerName) {
  for (const auto& [name, value] : req.headers)
    if (lowerEquals(name, lowerName)) return &value;
  return nullptr;
}

// With the default error handler, dump() would throw on invalid UTF-8; this one writes the
// replacement character instead.
std::string dumpJSON(const json& j) {
  // Metadata and decoded texts need not be UTF-8; the page only shows them.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

UIResponse jsonResponse(int status, const json& body) {
  return {status,
          {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
          dumpJSON(body)};
}

UIResponse errorResponse(int status, const std::string& text) {
  return jsonResponse(status, json{{"error", text}});
}

// The position in the table is the numeric status code, so the order must not change: 5 gives
// "NOT_FOUND". A new entry also needs the bound 17 below raised; -1 or 17 gives "UNKNOWN".
const char* codeName(int code) {
  static const char* const names[] = {"OK",
                                      "CANCELLED",
                                      "UNKNOWN",
                                      "INVALID_ARGUMENT",
                                      "DEADLINE_EXCEEDED",
                                      "NOT_FOUND",
                                      "ALREADY_EXISTS",
                                      "PERMISSION_DENIED",
                                      "RESOURCE_EXHAUSTED",
                                      "FAILED_PRECONDITION",
                                      "ABORTED",
                                      "OUT_OF_RANGE",
                                      "UNIMPLEMENTED",
                                      "INTERNAL",
                                      "UNAVAILABLE",
                                      "DATA_LOSS",
                                      "UNAUTHENTICATED"};
  return code >= 0 && code < 17 ? names[code] : "UNKNOWN";
}

// Binary metadata ("-bin" keys) travels as bytes; the page gets it in base64.
json metadataJSON(const UIHeaders& md) {
  // A list of [key, value] pairs and not an object, because a metadata key may occur more than
  // once and the order is kept.
  json out = json::array();
  for (const auto& [key, value] : md) {
    // The size test comes first so that the subtraction cannot wrap. "trace-bin" (9 characters) is
    // compared from position 5; a key that is just "-bin" counts as text.
    bool binary = key.size() > 4 && key.compare(key.size() - 4, 4, "-bin") == 0;
    out.push_back({key, binary ? base64::Encode(value) : value});
  }
  return out;
}

json wellKnownTemplate(const std::string& name, bool& known) {
  known = true;
  if (name == "google.protobuf.Timestamp") return "1970-01-01T00:00:00Z";
  if (name == "google.protobuf.Duration") return "0s";
  if (name == "google.protobuf.FieldMask") return "";
  if (name == "google.protobuf.Value") return nullptr;
  if (name == "google.protobuf.ListValue") return json::array();
  if (name == "google.protobuf.Struct" || name == "google.protobuf.Any") return json::object();
  if (name == "google.protobuf.StringValue" || name == "google.protobuf.BytesValue") return "";
  if (name == "google.protobuf.BoolValue") return false;
  // Numeric wrappers such as Int32Value end up here. Value, ListValue, StringValue, BytesValue and
  // BoolValue match this pattern too, so their tests must stay above it.
  if (name.starts_with("google.protobuf.") && name.ends_with("Value")) return 0;
  known = false;
  return nullptr;
}

// An editable request: every field at its zero value in the JSON form the
// reader accepts, the first member of each oneof only (two would be refused).
// Each message type is spelt out once, where it first occurs; where it occurs
// again (in itself, or shared by two fields) it is left as {}. A schema whose
// messages share sub-messages level after level would otherwise give a
// template that doubles with each level. A budget of fields bounds the rest.
class TemplateBuilder {
 public:
  // The budget is for one builder, nested messages included, not for each message.
  static constexpr int kFields = 2000;

  json message(const pb::Descriptor* d) {
    bool known = false;
    json wk = wellKnownTemplate(d->full_name(), known);
    if (known) return wk;
    json out = json::object();
    // The type is recorded before its fields are walked, which is what ends recursion: a Node with
    // a single field `next` of type Node gives {"next": {}}. Well-known types return earlier and
    // are written out each time.
    if (!shown_.insert(d).second) return out;
    std::set<const pb::OneofDescriptor*> oneofs;
    for (int i = 0; i < d->field_count() && left_ > 0; ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // real_containing_oneof() passes over the synthetic oneof that proto3 makes for an
      // `optional` field, so those fields all appear. A skipped member costs nothing from the
      // budget.
      if (const auto* o = f->real_containing_oneof(); o && !oneofs.insert(o).second) continue;
      // Taken before the recursion below, so nested fields draw on what is left. At zero the loops
      // stop at every level and the remaining fields are simply left out, which still is a valid
      // request.
      --left_;
      // Must be tested before is_repeated(), which is true of map fields as well.
      if (f->is_map()) {
        out[f->json_name()] = json::object();
      } else if (f->is_repeated()) {
        // One sample element, so that the page shows the shape of an entry.
        out[f->json_name()] = json::array({value(f)});
      } else {
        out[f->json_name()] = value(f);
      }
    }
    return out;
  }

 private:
  json value(const pb::FieldDescriptor* f) {
    using F = pb::FieldDescriptor;
    // The kinds follow the JSON mapping: bytes share CPPTYPE_STRING with strings, and "" is valid
    // for both. An enum is given by the name of its first declared value, which in proto3 is the
    // zero value. The numeric types fall to the default.
    switch (f->cpp_type()) {
      case F::CPPTYPE_BOOL:
        return false;
      case F::CPPTYPE_STRING:
        return "";
      case F::CPPTYPE_ENUM:
        return f->enum_type()->value(0)->name();
      case F::CPPTYPE_MESSAGE:
        return message(f->message_type());
      default:
        return 0;
    }
  }

  std::set<const pb::Descriptor*> shown_;
  int left_ = kFields;
};

// This string is both the key that find() compares and the path that the call is made with, so the
// page must send back `fullName` unchanged.
std::string fullMethodName(const pb::MethodDescriptor* m) {
  return "/" + m->service()->full_name() + "/" + m->name();
}

class Handler : public UIHandler {
 public:
  Handler(std::string serviceName, backoffice::Descriptors descriptors, Invoker invoker)
      : serviceName_(std::move(serviceName)),
        descriptors_(std::move(descriptors)),
        factory_(descriptors_.pool.get()),
        invoker_(std::move(invoker)) {
    for (const pb::FileDescriptor* file : descriptors_.files)
      for (int s = 0; s < file->service_count(); ++s)
        for (int m = 0; m < file->service(s)->method_count(); ++m)
          methods_.push_back(file->service(s)->method(m));
  }

  UIResponse serve(const UIRequest& req) const override {
    std::string_view path(req.path);
    // "/ui/methods?x=1" becomes "/methods". The min() matters because remove_prefix() past the end
    // is undefined; without a '?' find() gives npos and substr() keeps the whole path.
    path.remove_prefix(std::min<size_t>(3, path.size()));  // "/ui"
    path = path.substr(0, path.find('?'));
    // Handled before the GET test, as it is the one path that takes POST.
    if (path == "/invoke") {
      if (req.method != "POST") return {405, {{"Allow", "POST"}}, ""};
      return invoke(req);
    }
    if (req.method != "GET") return {405, {{"Allow", "GET"}}, ""};
    if (path == "/" || path == "/index.html") return asset(proxyui::kIndexHTML, "text/html");
    if (path == "/app.js") return asset(proxyui::kAppJS, "text/javascript");
    if (path == "/style.css") return asset(proxyui::kStyleCSS, "text/css");
    if (path == "/methods") return jsonResponse(200, methodsJSON());
    return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
  }

 private:
  static UIResponse asset(std::string_view body, const char* type) {
    return {200,
            {{"Content-Type", std::string(type) + "; charset=utf-8"},
             {"Cache-Control", "no-cache"},
             // The page runs only its own script and talks only to its own origin.
             {"Content-Security-Policy",
              "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'"},
             {"X-Content-Type-Options", "nosniff"}},
            std::string(body)};
  }

  json methodsJSON() const {
    json list = json::array();
    for (const pb::MethodDescriptor* m : methods_) {
      // A fresh builder for each method, so that a message type shared by two methods is spelt out
      // in both templates.
      json request = TemplateBuilder().message(m->input_type());
      // Matches what invoke() expects: a list for client-streaming methods, a bare message
      // otherwise.
      if (m->client_streaming()) request = json::array({request});
      list.push_back({{"service", m->service()->full_name()},
                      {"method", m->name()},
                      {"fullName", fullMethodName(m)},
                      {"requestType", m->input_type()->full_name()},
                      {"responseType", m->output_type()->full_name()},
                      {"clientStreaming", m->client_streaming()},
                      {"serverStreaming", m->server_streaming()},
                      {"template", request}});
    }
    return {{"target", serviceName_}, {"methods", list}};
  }

  const pb::MethodDescriptor* find(const std::string& fullName) const {
    for (const pb::MethodDescriptor* m : methods_)
      if (fullMethodName(m) == fullName) return m;
    return nullptr;
  }

  // {"method": "/package.Service/Method", "request": {...}} (a list of
  // requests for a client-streaming method) in; the replies, status and
  // metadata out.
  UIResponse invoke(const UIRequest& req) const {
    const std::string* type = header(req, "content-type");
    // The prefix match lets parameters such as "; charset=utf-8" follow the type.
    if (!type || !type->starts_with("application/json"))
      return errorResponse(415, "the request must be JSON");
    // What the page sends is walked (copied, written out again).
    if (auto deep = base::CheckJSONDepth(req.body); !deep)
      return errorResponse(400, "the request is refused: " + deep.error().text());
    // With exceptions turned off, bad syntax gives a discarded value, for which is_object() is
    // false, so it ends in the same 400 as a missing method name.
    json in = json::parse(req.body, nullptr, false);
    if (!in.is_object() || !in.contains("method") || !in["method"].is_string())
      return errorResponse(400, "the request must name a method");
    const pb::MethodDescriptor* m = find(in["method"].get<std::string>());
    if (!m) return errorResponse(404, "no such method: " + in["method"].get<std::string>());
    // A missing "request" becomes {}: a method with a single request is then called with an empty
    // message, while a client-streaming one is refused below because {} is no list.
    json requests = in.value("request", json::object());
    // Wrapping the single request lets one loop serve all kinds of method.
    if (!m->client_streaming()) requests = json::array({requests});
    if (!requests.is_array())
      return errorResponse(400, "a client-streaming method takes a list of requests");

    // The prototype belongs to the factory and must not be deleted; only the messages made from it
    // by New() are owned here.
    const pb::Message* requestType = factory_.GetPrototype(m->input_type());
    std::vector<std::string> wire;
    // All requests are converted before the call is made, so one bad entry means that nothing is
    // sent. An empty list is allowed and makes a call without messages.
    for (const json& r : requests) {
      std::unique_ptr<pb::Message> msg(requestType->New());
      auto st = pb::util::JsonStringToMessage(dumpJSON(r), msg.get());
      // `wire` holds the requests converted so far, so its size plus one numbers the failing one
      // from 1: with two done, the text says "request 3". Unknown field names fail here too.
      if (!st.ok())
        return errorResponse(
            400, fmt::format("request {}: {}", wire.size() + 1, std::string(st.message())));
      wire.push_back(msg->SerializeAsString());
    }

    // Blocks until the call is over. The cancel pointer is borrowed, and `req` keeps its object
    // alive meanwhile. Only a call that could not be made becomes a 502; a gRPC failure goes out
    // as HTTP 200 with its code in the body.
    auto result = invoker_(fullMethodName(m), wire, req.cancel.get());
    if (!result) return errorResponse(502, result.error().what());

    const pb::Message* replyType = factory_.GetPrototype(m->output_type());
    json replies = json::array();
    // Each reply gives exactly one entry, in order; one that cannot be decoded is replaced by an
    // error object, so the others are still shown.
    for (const std::string& bytes : result->messages) {
      std::unique_ptr<pb::Message> msg(replyType->New());
      std::string text;
      if (!msg->ParseFromString(bytes)) {
        replies.push_back(json{{"error", "the reply is not a " + m->output_type()->full_name()}});
      } else if (auto st = pb::util::MessageToJsonString(*msg, &text); !st.ok()) {
        replies.push_back(json{{"error", std::string(st.message())}});
      } else {
        replies.push_back(json::parse(text, nullptr, false));
      }
    }
    return jsonResponse(200, {{"messages", replies},
                              {"cut", result->cut},
                              {"code", result->code},
                              {"codeName", codeName(result->code)},
                              {"message", result->message},
                              {"headers", metadataJSON(result->headers)},
                              {"trailers", metadataJSON(result->trailers)}});
  }

  std::string serviceName_;
  // The order of these members matters: the factory is built from the pool in `descriptors_` and
  // must be destroyed before it. The pointers in `methods_` also lead into the descriptors held
  // here.
  backoffice::Descriptors descriptors_;
  // Mutable because GetPrototype() fills a cache while serve() is const; the factory does its own
  // locking.
  mutable pb::DynamicMessageFactory factory_;
  Invoker invoker_;
  std::vector<const pb::MethodDescriptor*> methods_;
};

// A string_ref is not null-terminated and points into memory of the call, so the bytes are copied
// by length to outlive the ClientContext.
UIHeaders metadataOf(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  UIHeaders out;
  for (const auto& [k, v] : md)
    out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

}  // namespace

// The callback runs with `mu_` held, which makes detach() wait for it; it must therefore not call
// back into this object. Emptying `f_` first means a second cancel() runs nothing.
void CallCancel::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (f_) std::exchange(f_, nullptr)();
}

// After an earlier cancel(), `f` runs here on the caller's thread and is not stored.
void CallCancel::attach(std::function<void()> f) {
  std::lock_guard lock(mu_);
  if (cancelled_)
    f();
  else
    f_ = std::move(f);
}

void CallCancel::detach() {
  std::lock_guard lock(mu_);
  f_ = nullptr;
}

// The returned function holds the channel by shared pointer, so its calls share one channel that
// lives as long as any copy of the function.
Invoker channelInvoker(const std::string& target, UICallLimits limits) {
  // The calls are for the proxy on this machine, never for an HTTP proxy
  // that the environment names.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  return [channel, limits](const std::string& method, const std::vector<std::string>& requests,
                           CallCancel* cancel) -> base::Result<InvokeResult> {
    grpc::ClientContext ctx;
    // A fixed point in time for the whole call, not a limit that starts again with each reply.
    ctx.set_deadline(std::chrono::system_clock::now() + limits.timeout);
    // Before the call starts, so that a client gone already makes none.
    if (cancel) cancel->attach([&ctx] { ctx.TryCancel(); });
    // The callback refers to the local `ctx`. Declared after it, this guard is destroyed before it
    // on every way out, so a late cancel() cannot touch a dead context.
    struct Detach {
      CallCancel* cancel;
      ~Detach() {
        if (cancel) cancel->detach();
      }
    } detach{cancel};
    // Every kind of method is one bidirectional stream on the wire.
    grpc::internal::RpcMethod rpc(method.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
    // Streaming ByteBuffers passes the serialized bytes through as they are, so no message type is
    // needed here.
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            channel.get(), rpc, &ctx));
    // All requests are written before the first reply is read.
    for (const std::string& r : requests) {
      grpc::Slice slice(r);
      grpc::ByteBuffer buffer(&slice, 1);
      if (!stream->Write(buffer)) break;  // the call ended; Finish says why
    }
    // Tells the server that no more requests follow; one that waits for the end of the stream
    // would otherwise not answer.
    stream->WritesDone();
    InvokeResult out;
    size_t kept = 0;
    grpc::ByteBuffer reply;
    while (stream->Read(&reply)) {
      // `kept` never exceeds maxReplyBytes, so the subtraction cannot wrap. With 4194304 allowed
      // and 4194000 kept, a reply of 304 bytes still fits and one of 305 cuts the call. Likewise
      // exactly 1000 replies are not a cut; the 1001st is.
      if (out.messages.size() == limits.maxReplies ||
          reply.Length() > limits.maxReplyBytes - kept) {
        // Finish would wait for a server that may never stop sending.
        out.cut = true;
        ctx.TryCancel();
        break;
      }
      // One message may lie in several slices, which are joined here.
      std::vector<grpc::Slice> slices;
      std::string bytes;
      if (reply.Dump(&slices).ok())
        for (const auto& s : slices)
          bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      kept += bytes.size();
      out.messages.push_back(std::move(bytes));
    }
    grpc::Status status = stream->Finish();
    out.code = status.error_code();
    out.message = status.error_message();
    // The cancel may come too late, after the server has ended the call; then its own status and
    // message stay.
    if (out.cut && out.code == grpc::StatusCode::CANCELLED)
      out.message =
          fmt::format("cancelled after {} replies of {} bytes in all: the interface keeps no more",
                      out.messages.size(), kept);
    // Read only after Finish(), since the trailing metadata is not available before it.
    out.headers = metadataOf(ctx.GetServerInitialMetadata());
    out.trailers = metadataOf(ctx.GetServerTrailingMetadata());
    return out;
  };
}

base::Result<std::shared_ptr<const UIHandler>> newUIHandler(const std::string& serviceName,
                                                            const std::string& descriptorSet,
                                                            Invoker invoker) {
  pb::FileDescriptorSet set;
  if (!set.ParseFromString(descriptorSet))
    return base::failf("error unmashalling descriptor returned by service: {}",
                       "the bytes are not a descriptor set");
  auto descriptors = backoffice::DescriptorsFromProtos(set.file());
  if (!descriptors)
    return base::fail(base::wrap("error decoding descriptors", descriptors.error()));
  return std::make_shared<Handler>(serviceName, std::move(*descriptors), std::move(invoker));
}

base::Result<std::shared_ptr<const UIHandler>> getGrpcuiHandler(const backoffice::Client& bo,
                                                                const std::string& serviceName,
                                                                Invoker invoker,
                                                                std::chrono::milliseconds timeout) {
  auto spec = bo.GetDiscoverySpec(timeout);
  if (!spec) return base::fail(base::wrap("error performing discovery on service", spec.error()));
  return newUIHandler(serviceName, spec->proto(), std::move(invoker));
}

// The host must be among those that UIHolder::serve accepts as an origin, or the page's own calls
// would be refused.
std::string grpcuiAddress(int port) { return fmt::format("http://127.0.0.1:{}/ui/", port); }

std::string openGrpcui(int port) {
  std::string url = grpcuiAddress(port);
  if (auto opened = command::OpenBrowser(url); !opened)
    return fmt::format("Error opening browser: {}\nThe UI can be accessed by visiting: {}",
                       opened.error().what(), url);
  return fmt::format("Opening grpcui in browser: {}", url);
}

UIHolder::UIHolder(Build build, int port, Warn warn)
    : build_(std::move(build)), port_(port), warn_(std::move(warn)) {}

// Builds before taking the lock, as serve() does, so that a slow build holds up no one waiting for
// `mu_`.
base::Result<void> UIHolder::init() {
  auto first = TRY(build_());
  std::lock_guard lock(mu_);
  current_ = std::move(first);
  return {};
}

UIResponse UIHolder::serve(const UIRequest& req) {
  // The interface calls the service with the user's credentials: another
  // site's page must not drive it from the user's browser. Clients that are
  // not browsers send no Origin.
  if (const std::string* origin = header(req, "origin")) {
    bool ours = false;
    for (const char* host : {"127.0.0.1", "localhost", "[::1]"})
      ours = ours || *origin == fmt::format("http://{}:{}", host, port_.load());
    if (!ours)
      return {
          403, {{"Content-Type", "text/plain; charset=utf-8"}}, "cross-origin request refused\n"};
  }
  std::shared_ptr<const UIHandler> handler;
  // Only the bare page address rebuilds; "/ui/methods", "/ui/invoke" and "/ui/?x=1" use the
  // handler already there.
  if (req.path == "/ui/") {
    if (auto fresh = build_()) {
      // Copied before the move below, so this request uses its own build even if another thread
      // replaces `current_` right after.
      handler = *fresh;
      std::lock_guard lock(mu_);
      current_ = std::move(*fresh);
    } else {
      warn_(
          fmt::format("Unable to refresh gRPC service descriptor info: {}", fresh.error().what()));
    }
  }
  // Reached without a handler for other paths and after a failed rebuild. The copy keeps the old
  // handler alive until its last request is done.
  if (!handler) {
    std::lock_guard lock(mu_);
    handler = current_;
  }
  if (!handler) return {503, {{"Content-Type", "text/plain; charset=utf-8"}}, "no interface\n"};
  // Called without the lock, since an invoke may last until the call's deadline.
  return handler->serve(req);
}

}  // namespace tovra::cmd
