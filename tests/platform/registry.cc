/*
 * Answers calls given as a method name and serialized bytes. dispatch finds the method in the
 * generated descriptor pool, decodes and records the request, then lets a failure rule delay or
 * end the call before a handler or a canned entry replies. Canned JSON is turned into serialized
 * messages when it is set, so a bad entry is refused then and not in the middle of a call. Canned
 * entries, failure rules and recorded calls share mu_, which is released before any delay, handler
 * or send.
 */
#include "tests/platform/registry.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <thread>

#include "cli/api/linked_schemas.h"

namespace tests::platform {
namespace {

namespace pb = google::protobuf;

// Returns null for a name without a leading slash or a second one, as well as for a method the
// pool does not know.
const pb::MethodDescriptor* findMethod(const std::string& method) {
  // "/package.Service/Method" is "package.Service.Method" in the pool.
  if (method.size() < 2 || method[0] != '/') return nullptr;
  std::string name = method.substr(1);
  size_t slash = name.find('/');
  if (slash == std::string::npos) return nullptr;
  name[slash] = '.';
  tovra::api::RegisterLinkedSchemas();
  return pb::DescriptorPool::generated_pool()->FindMethodByName(name);
}

std::unique_ptr<pb::Message> newMessage(const pb::Descriptor* type) {
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// Decoding into the real message type first is what catches a misspelt field or a wrong type in a
// fixture.
base::Result<std::string> serializedFromJSON(const pb::Descriptor* type,
                                             const nlohmann::json& json) {
  auto m = newMessage(type);
  if (auto decoded = messageFromJSON(json, *m); !decoded)
    return base::failf("not a {} in JSON: {}", type->full_name(), decoded.error().text());
  return m->SerializeAsString();
}

nlohmann::json toJSON(const pb::Message& m) {
  std::string out;
  if (!pb::util::MessageToJsonString(m, &out).ok()) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

Status statusFromJSON(const nlohmann::json& j) {
  return {j.value("code", 0), j.value("message", std::string())};
}

}  // namespace

base::Result<void> messageFromJSON(const nlohmann::json& json, pb::Message& out) {
  auto st = pb::util::JsonStringToMessage(json.dump(), &out);
  if (!st.ok()) return base::failf("{}", std::string(st.message()));
  return {};
}

std::string CallInfo::value(std::string_view key) const {
  for (const auto& [k, v] : metadata)
    if (k == key) return v;
  return "";
}

base::Result<void> Dispatcher::setCanned(const std::string& method, const nlohmann::json& entry) {
  const pb::MethodDescriptor* desc = findMethod(method);
  if (!desc) return base::failf("unknown method {}", method);
  if (!entry.is_object()) return base::failf("{}: the entry must be an object", method);
  Canned canned;
  if (entry.contains("response"))
    canned.replies.push_back(TRY(serializedFromJSON(desc->output_type(), entry["response"])));
  if (entry.contains("responses")) {
    for (const auto& r : entry["responses"])
      canned.replies.push_back(TRY(serializedFromJSON(desc->output_type(), r)));
  }
  if (entry.contains("status")) canned.status = statusFromJSON(entry["status"]);
  canned.overHandler = entry.value("overHandler", false);
  // Taken only once the entry is complete: a TRY that fails above returns early and leaves the
  // method's previous entry in place.
  std::lock_guard lock(mu_);
  canned_[method] = std::move(canned);
  return {};
}

base::Result<void> Dispatcher::loadFixture(const nlohmann::json& fixture) {
  if (fixture.contains("methods")) {
    for (const auto& [method, entry] : fixture["methods"].items()) {
      auto ok = setCanned(method, entry);
      if (!ok) return base::fail(base::wrap("fixture", ok.error()));
    }
  }
  if (fixture.contains("failures")) {
    for (const auto& rule : fixture["failures"]) {
      // The code and message sit in the rule itself, not under "status". A rule without "method"
      // applies to any method, and one without "times" to a single call.
      addFailure({rule.value("method", std::string()), statusFromJSON(rule),
                  std::chrono::milliseconds(rule.value("delayMs", 0)), rule.value("times", 1)});
    }
  }
  return {};
}

void Dispatcher::addFailure(FailRule rule) {
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(rule));
}

void Dispatcher::clearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

nlohmann::json Dispatcher::requests() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const Recorded& r : recorded_) {
    nlohmann::json md = nlohmann::json::object();
    // The first push_back turns a null into an array, so each key maps to a list and repeated keys
    // keep all their values in order.
    for (const auto& [k, v] : r.call.metadata) md[k].push_back(v);
    nlohmann::json item = {{"method", r.call.method},
                           {"transport", r.call.transport},
                           {"metadata", md},
                           {"request", r.request}};
    if (r.call.timeout) item["timeoutMs"] = r.call.timeout->count();
    out.push_back(std::move(item));
  }
  return out;
}

void Dispatcher::clearRequests() {
  std::lock_guard lock(mu_);
  recorded_.clear();
}

std::optional<FailRule> Dispatcher::takeFailure(const std::string& method) {
  std::lock_guard lock(mu_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    // Copied before the erase below destroys it. With times 2, the first match leaves 1 and the
    // second reaches 0 and removes the rule; a rule that starts at 0 is never counted down and
    // stays.
    FailRule rule = *it;
    if (it->times > 0 && --it->times == 0) failures_.erase(it);
    return rule;
  }
  return std::nullopt;
}

// The codes are gRPC's: 12 unimplemented, 13 internal, 1 cancelled. An unknown method returns
// before it is recorded, while a request that cannot be decoded is recorded as null.
Status Dispatcher::dispatch(const CallInfo& call, const std::string& request, Replies& out) {
  const pb::MethodDescriptor* desc = findMethod(call.method);
  if (!desc) return {12, "unknown method " + call.method};
  auto req = newMessage(desc->input_type());
  bool parsed = req->ParseFromString(request);
  {
    std::lock_guard lock(mu_);
    recorded_.push_back({call, parsed ? toJSON(*req) : nlohmann::json(nullptr)});
  }
  if (!parsed) return {13, "the request is not a valid " + desc->input_type()->full_name()};

  if (auto rule = takeFailure(call.method)) {
    auto until = std::chrono::steady_clock::now() + rule->delay;
    // Waits in 5 ms steps so that a caller who leaves, or stop(), ends a long delay early. A rule
    // with code 0 then falls through to the normal answer.
    while (std::chrono::steady_clock::now() < until) {
      if (out.cancelled() || stopping_) return {1, "the caller went away"};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (rule->status.code != 0) return rule->status;
  }

  // A copy, so that sending needs no lock and a setCanned during the call cannot change its
  // replies.
  std::optional<Canned> canned;
  {
    std::lock_guard lock(mu_);
    if (auto it = canned_.find(call.method); it != canned_.end()) canned = it->second;
  }
  // A handler wins over a canned entry unless that entry sets overHandler.
  if (const Handler* handler = registry_.find(call.method);
      handler && !(canned && canned->overHandler))
    return (*handler)(*req, call, out);
  if (!canned) return {12, "the test platform has no reply seeded for " + call.method};
  auto reply = newMessage(desc->output_type());
  for (const std::string& bytes : canned->replies) {
    // Parsing clears the message first, so one object can serve all the replies.
    reply->ParseFromString(bytes);
    if (!out.send(*reply)) return {1, "the caller went away"};
  }
  return canned->status.value_or(Status{});
}

}  // namespace tests::platform
