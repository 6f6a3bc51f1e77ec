// The state behind the regional resource API: objects of every served kind with resource
// versions and the log of their changes (which watches follow), selectors, and pod logs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace tests::platform::regional {

using json = nlohmann::json;

// A kind the API serves at /api/v1 (core) or /apis/{group}/{version}.
struct Resource {
  const char* group;
  const char* version;
  const char* plural;
  const char* kind;
  bool namespaced;
  bool hasStatus;  // a status subresource, kept apart from writes of the object

  std::string groupVersion() const;
  // "tovraservices.tovra.io", or "pods" in the core group: how messages name it.
  std::string qualified() const;
};

const Resource* findResource(const std::string& group, const std::string& version,
                             const std::string& plural);
const Resource* resourceForKind(const std::string& apiVersion, const std::string& kind);

// An answer: an HTTP status with a JSON body.
struct Answer {
  int status = 200;
  json body;
};
Answer statusAnswer(int code, const std::string& reason, const std::string& message,
                    const json& details = nullptr);

struct Selector {
  struct Term {
    std::string key;
    enum Op { Equals, NotEquals, In, NotIn, Exists, NotExists } op;
    std::vector<std::string> values;
  };
  std::vector<Term> labels;
  std::vector<Term> fields;  // Equals and NotEquals only
  bool matches(const json& object) const;
};
// Parses the "labelSelector" and "fieldSelector" parameters; an error is the text of a
// BadRequest.
std::optional<std::string> parseSelector(const std::string& labels, const std::string& fields,
                                         Selector& out);

struct Change {
  std::uint64_t rv;
  std::string type;  // ADDED, MODIFIED, DELETED
  const Resource* resource;
  std::string ns;
  json object;
};

struct LogLine {
  std::string time;  // RFC 3339 with nanoseconds
  std::string text;
};

struct PodLog {
  std::vector<LogLine> lines;
  bool ended = false;
};

class Store {
 public:
  // Every member below is used under `mu`; `changed` is notified on every change.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Change> history;
  std::uint64_t closedWatches = 0;  // raised to end the open watches
  std::map<std::tuple<std::string, std::string, std::string>, PodLog> logs;  // ns, pod, container

  Answer get(const Resource& r, const std::string& ns, const std::string& name);
  Answer list(const Resource& r, const std::string& ns, const Selector& sel);
  // The objects a new watch starts from.
  std::vector<json> current(const Resource& r, const std::string& ns, const Selector& sel);
  Answer create(const Resource& r, const std::string& ns, json body);
  Answer update(const Resource& r, const std::string& ns, const std::string& name, json body,
                bool statusOnly);
  Answer patch(const Resource& r, const std::string& ns, const std::string& name,
               const std::string& contentType, const std::string& body);
  Answer remove(const Resource& r, const std::string& ns, const std::string& name);
  Answer removeCollection(const Resource& r, const std::string& ns, const Selector& sel);
  // Stores an object as given (seeding and the control API), replacing one of its name.
  std::optional<std::string> put(json object);
  std::uint64_t version() const { return rv_; }

 private:
  using Key = std::tuple<const Resource*, std::string, std::string>;  // resource, ns, name
  void record(const char* type, const Resource& r, const std::string& ns, const json& obj);
  void stamp(json& obj, const Resource& r, const std::string& ns);
  Answer notFound(const Resource& r, const std::string& name) const;

  std::map<Key, json> objects_;
  std::uint64_t rv_ = 1;
  std::uint64_t uid_ = 1;
};

}  // namespace tests::platform::regional
