/*
 * Keeps objects in a map keyed by resource, namespace and name, and answers the API's verbs on it.
 * A write draws the next number of one store-wide version counter, changes the map and appends the
 * object to history, which watches replay. parseSelector turns query texts into terms that
 * matches() tests when objects are listed, watched or deleted as a collection. Nothing here takes
 * a lock, so a caller running beside other threads must hold the store's mutex. Failures come back
 * as an Answer with a Status record, or as a reason text.
 */
#include "tests/platform/regional_store.h"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/strings/strings.h"

namespace tests::platform::regional {
namespace {

// An entry's address is its identity: object keys, history records and watches hold &r and compare
// pointers, so pass on references into this table and do not copy an entry. The two flags are
// namespaced and hasStatus.
const Resource kResources[] = {
    {"tovra.io", "v1alpha1", "containerregistryconfigs", "ContainerRegistryConfig", true, true},
    {"tovra.io", "v1alpha1", "tovraobservabilities", "TovraObservability", true, true},
    {"tovra.io", "v1alpha1", "tovraroutes", "TovraRoute", true, true},
    {"tovra.io", "v1alpha1", "tovrasecrets", "TovraSecret", true, true},
    {"tovra.io", "v1alpha1", "tovraservices", "TovraService", true, true},
    {"tovra.io", "v1alpha1", "tovrastores", "TovraStore", true, true},
    {"tovra.io", "v1alpha1", "tovraservicetombstones", "TovraServiceTombstone", false, false},
    {"", "v1", "pods", "Pod", true, true},
    {"", "v1", "events", "Event", true, false},
    {"apps", "v1", "replicasets", "ReplicaSet", true, true},
};

std::string nowRFC3339() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

std::string trimmed(std::string_view s) { return std::string(strings::Trim(s, " ")); }

// Splits at commas outside parentheses.
std::vector<std::string> terms(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  // "env in (a,b),tier!=x" gives "env in (a,b)" and "tier!=x", because the comma inside the
  // parentheses is met at depth 1.
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(trimmed(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // An empty text gives no terms, so an absent selector filters nothing. A trailing comma, as in
  // "a,", gives an empty last term, which parseSelector refuses.
  if (!trimmed(cur).empty() || !out.empty()) out.push_back(trimmed(cur));
  return out;
}

// The text at a dotted path of the object ("" when absent).
std::string fieldValue(const json& obj, const std::string& path) {
  const json* at = &obj;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto dot = path.find('.', start);
    std::string part =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!at->is_object() || !at->contains(part)) return "";
    at = &(*at)[part];
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (at->is_string()) return at->get<std::string>();
  if (at->is_null()) return "";
  return at->dump();
}

// has tells an absent label from an empty one. The negative operators accept an absent key, so
// tier!=x also selects objects without tier. values[0] exists because parseSelector gives both
// equality operators one value.
bool matchTerm(const Selector::Term& t, bool has, const std::string& value) {
  switch (t.op) {
    case Selector::Term::Equals:
      return has && value == t.values[0];
    case Selector::Term::NotEquals:
      return !has || value != t.values[0];
    case Selector::Term::In:
      return has && std::find(t.values.begin(), t.values.end(), value) != t.values.end();
    case Selector::Term::NotIn:
      return !has || std::find(t.values.begin(), t.values.end(), value) == t.values.end();
    case Selector::Term::Exists:
      return has;
    case Selector::Term::NotExists:
      return !has;
  }
  return false;
}

}  // namespace

// Gives "apps/v1" for a named group and plain "v1" for the core group, whose name is empty.
std::string Resource::groupVersion() const {
  return *group ? fmt::format("{}/{}", group, version) : version;
}

std::string Resource::qualified() const {
  return *group ? fmt::format("{}.{}", plural, group) : plural;
}

const Resource* findResource(const std::string& group, const std::string& version,
                             const std::string& plural) {
  for (const Resource& r : kResources)
    if (group == r.group && version == r.version && plural == r.plural) return &r;
  return nullptr;
}

const Resource* resourceForKind(const std::string& apiVersion, const std::string& kind) {
  for (const Resource& r : kResources)
    if (apiVersion == r.groupVersion() && kind == r.kind) return &r;
  return nullptr;
}

Answer statusAnswer(int code, const std::string& reason, const std::string& message,
                    const json& details) {
  json s = {{"kind", "Status"},
            {"apiVersion", "v1"},
            {"metadata", json::object()},
            {"status", code < 300 ? "Success" : "Failure"}};
  if (!message.empty()) s["message"] = message;
  if (!reason.empty()) s["reason"] = reason;
  if (!details.is_null()) s["details"] = details;
  s["code"] = code;
  return {code, s};
}

// Appends the parsed terms to out and returns nullopt, or returns the error text. After an error
// out may hold the terms before the bad one, so a caller drops it. Labels know set and existence
// terms, fields just equality.
std::optional<std::string> parseSelector(const std::string& labels, const std::string& fields,
                                         Selector& out) {
  for (const std::string& t : terms(labels)) {
    if (t.empty())
      return fmt::format("unable to parse requirement: found '', expected: identifier");
    Selector::Term term;
    auto in = t.find(" in ");
    auto notin = t.find(" notin ");
    if (notin != std::string::npos || in != std::string::npos) {
      bool isIn = notin == std::string::npos;
      // In "env in (a,b)" the operator is found at 3, so the key is env and the text from 3 + 4 is
      // "(a,b)", which gives the values a and b. " notin " is seven characters long.
      std::size_t at = isIn ? in : notin;
      term.key = trimmed(t.substr(0, at));
      std::string set = trimmed(t.substr(at + (isIn ? 4 : 7)));
      if (set.size() < 2 || set.front() != '(' || set.back() != ')')
        return fmt::format("unable to parse requirement: found '{}', expected: '('", set);
      for (const std::string& v : terms(set.substr(1, set.size() - 2))) term.values.push_back(v);
      term.op = isIn ? Selector::Term::In : Selector::Term::NotIn;
    } else if (auto ne = t.find("!="); ne != std::string::npos) {
      // This case must precede the one for '=', since "tier!=x" contains that sign too and would
      // give the key "tier!".
      term = {trimmed(t.substr(0, ne)), Selector::Term::NotEquals, {trimmed(t.substr(ne + 2))}};
    } else if (auto eq = t.find('='); eq != std::string::npos) {
      std::size_t len = t.compare(eq, 2, "==") == 0 ? 2 : 1;
      term = {trimmed(t.substr(0, eq)), Selector::Term::Equals, {trimmed(t.substr(eq + len))}};
    } else if (t[0] == '!') {
      term = {trimmed(t.substr(1)), Selector::Term::NotExists, {}};
    } else {
      term = {t, Selector::Term::Exists, {}};
    }
    if (term.key.empty() || term.key.find_first_of(" ()=!") != std::string::npos)
      return fmt::format("unable to parse requirement: invalid label key \"{}\"", term.key);
    out.labels.push_back(std::move(term));
  }
  for (const std::string& t : terms(fields)) {
    Selector::Term term;
    if (auto ne = t.find("!="); ne != std::string::npos) {
      term = {trimmed(t.substr(0, ne)), Selector::Term::NotEquals, {trimmed(t.substr(ne + 2))}};
    } else if (auto eq = t.find('='); eq != std::string::npos) {
      std::size_t len = t.compare(eq, 2, "==") == 0 ? 2 : 1;
      term = {trimmed(t.substr(0, eq)), Selector::Term::Equals, {trimmed(t.substr(eq + len))}};
    } else {
      return fmt::format("invalid selector: '{}'; can't understand '{}'", fields, t);
    }
    out.fields.push_back(std::move(term));
  }
  return std::nullopt;
}

// All terms must hold, so an empty selector matches every object. A label whose value is not a
// text counts as absent.
bool Selector::matches(const json& obj) const {
  const json* labelsOf = nullptr;
  if (obj.contains("metadata") && obj["metadata"].contains("labels") &&
      obj["metadata"]["labels"].is_object())
    labelsOf = &obj["metadata"]["labels"];
  for (const Term& t : labels) {
    bool has = labelsOf && labelsOf->contains(t.key) && (*labelsOf)[t.key].is_string();
    if (!matchTerm(t, has, has ? (*labelsOf)[t.key].get<std::string>() : "")) return false;
  }
  // A missing field counts as present with the value "": status.phase!=Running selects an object
  // without a phase, and so does status.phase= with nothing after it.
  for (const Term& t : fields)
    if (!matchTerm(t, true, fieldValue(obj, t.key))) return false;
  return true;
}

Answer Store::notFound(const Resource& r, const std::string& name) const {
  return statusAnswer(404, "NotFound", fmt::format("{} \"{}\" not found", r.qualified(), name),
                      {{"name", name}, {"group", r.group}, {"kind", r.plural}});
}

// Call it after rv_ has been raised for this change, as the entry takes the present number. It
// keeps the object as it is now, so a watch that is behind still sees that state.
void Store::record(const char* type, const Resource& r, const std::string& ns, const json& obj) {
  history.push_back({rv_, type, &r, ns, obj});
  changed.notify_all();
}

// Sets what the server decides whatever the body says. The number is shared by the whole store, so
// versions order changes across resources and keep history ascending.
void Store::stamp(json& obj, const Resource& r, const std::string& ns) {
  obj["apiVersion"] = r.groupVersion();
  obj["kind"] = r.kind;
  json& meta = obj["metadata"];
  if (r.namespaced) meta["namespace"] = ns;
  meta["resourceVersion"] = std::to_string(++rv_);
}

Answer Store::get(const Resource& r, const std::string& ns, const std::string& name) {
  auto it = objects_.find({&r, ns, name});
  if (it == objects_.end()) return notFound(r, name);
  return {200, it->second};
}

std::vector<json> Store::current(const Resource& r, const std::string& ns, const Selector& sel) {
  std::vector<json> out;
  for (const auto& [key, obj] : objects_)
    if (std::get<0>(key) == &r && (ns.empty() || std::get<1>(key) == ns) && sel.matches(obj))
      out.push_back(obj);
  return out;
}

// The list carries the store's present counter, not the highest version among its items, so a
// watch opened from that number gets exactly the changes made after the list.
Answer Store::list(const Resource& r, const std::string& ns, const Selector& sel) {
  json items = json::array();
  for (json& obj : current(r, ns, sel)) items.push_back(std::move(obj));
  return {200,
          {{"kind", std::string(r.kind) + "List"},
           {"apiVersion", r.groupVersion()},
           {"metadata", {{"resourceVersion", std::to_string(rv_)}}},
           {"items", std::move(items)}}};
}

// The checks come before a number is drawn, so a refused create leaves uid_, rv_ and the history
// as they were.
Answer Store::create(const Resource& r, const std::string& ns, json body) {
  if (!body.is_object()) return statusAnswer(400, "BadRequest", "the body is not a JSON object");
  if (body.value("kind", "") != r.kind || body.value("apiVersion", "") != r.groupVersion())
    return statusAnswer(400, "BadRequest",
                        fmt::format("the object is not a {} of {}", r.kind, r.groupVersion()));
  json& meta = body["metadata"];
  std::string name = meta.is_object() ? meta.value("name", "") : "";
  if (name.empty())
    return statusAnswer(422, "Invalid",
                        fmt::format("{} \"\" is invalid: metadata.name: Required value: name or "
                                    "generateName is required",
                                    r.kind),
                        {{"group", r.group}, {"kind", r.kind}});
  if (r.namespaced && meta.contains("namespace") && meta["namespace"] != ns)
    return statusAnswer(400, "BadRequest",
                        "the namespace of the provided object does not match the namespace sent "
                        "on the request");
  if (objects_.contains({&r, ns, name}))
    return statusAnswer(409, "AlreadyExists",
                        fmt::format("{} \"{}\" already exists", r.qualified(), name),
                        {{"name", name}, {"group", r.group}, {"kind", r.plural}});
  // Server-owned values overwrite those of the body. The counter is padded to twelve digits: 7
  // gives 00000000-0000-4000-8000-000000000007.
  meta["uid"] = fmt::format("00000000-0000-4000-8000-{:012}", uid_++);
  meta["creationTimestamp"] = nowRFC3339();
  meta["generation"] = 1;
  stamp(body, r, ns);
  objects_[{&r, ns, name}] = body;
  record("ADDED", r, ns, body);
  return {201, body};
}

// Replaces an object, or just its status. The plain form takes the body but keeps the server's
// metadata and, for kinds with a status, the stored status; the status form takes the stored
// object and swaps in the body's status. The name must be in the body and equal the one in the
// path.
Answer Store::update(const Resource& r, const std::string& ns, const std::string& name, json body,
                     bool statusOnly) {
  if (!body.is_object()) return statusAnswer(400, "BadRequest", "the body is not a JSON object");
  std::string bodyName = body.contains("metadata") && body["metadata"].is_object()
                             ? body["metadata"].value("name", "")
                             : "";
  if (bodyName != name)
    return statusAnswer(400, "BadRequest",
                        fmt::format("the name of the object ({}) does not match the name on the "
                                    "URL ({})",
                                    bodyName, name));
  auto it = objects_.find({&r, ns, name});
  if (it == objects_.end()) return notFound(r, name);
  json& old = it->second;
  // A body without a version overwrites unconditionally. Otherwise it must carry the stored one:
  // with 7 stored, a body read at 5 gets a 409 and nothing changes.
  std::string rv = body["metadata"].value("resourceVersion", "");
  if (!rv.empty() && rv != old["metadata"].value("resourceVersion", ""))
    return statusAnswer(
        409, "Conflict",
        fmt::format("Operation cannot be fulfilled on {} \"{}\": the object has been modified; "
                    "please apply your changes to the latest version and try again",
                    r.qualified(), name),
        {{"name", name}, {"group", r.group}, {"kind", r.plural}});
  json next = old;
  if (statusOnly) {
    next["status"] = body.value("status", json::object());
  } else {
    json keep = old.value("status", json());
    bool specChanged = body.value("spec", json()) != old.value("spec", json());
    // Starting from the stored metadata keeps uid, creationTimestamp and generation out of the
    // client's reach. The members named below follow the body: one it leaves out is removed, not
    // kept.
    json meta = old["metadata"];
    for (const char* k : {"labels", "annotations", "finalizers", "ownerReferences"}) {
      if (body["metadata"].contains(k))
        meta[k] = body["metadata"][k];
      else
        meta.erase(k);
    }
    if (specChanged) meta["generation"] = meta.value("generation", 0) + 1;
    next = body;
    next["metadata"] = meta;
    if (r.hasStatus) {
      if (keep.is_null())
        next.erase("status");
      else
        next["status"] = keep;
    }
  }
  // Must follow the assignment of metadata above, which would otherwise put the old
  // resourceVersion back.
  stamp(next, r, ns);
  old = next;
  record("MODIFIED", r, ns, next);
  return {200, next};
}

// Works on a copy and stores it at the end, so a patch that is refused leaves the object and its
// version untouched.
Answer Store::patch(const Resource& r, const std::string& ns, const std::string& name,
                    const std::string& contentType, const std::string& body) {
  auto it = objects_.find({&r, ns, name});
  if (it == objects_.end()) return notFound(r, name);
  json p = json::parse(body, nullptr, false);
  if (p.is_discarded()) return statusAnswer(400, "BadRequest", "the patch is not valid JSON");
  json next;
  if (contentType == "application/merge-patch+json" ||
      contentType == "application/strategic-merge-patch+json") {
    // Both merge types get a JSON merge patch: null deletes a member, and a list replaces the
    // stored list whole.
    next = it->second;
    next.merge_patch(p);
  } else if (contentType == "application/json-patch+json") {
    try {
      next = it->second.patch(p);
    } catch (const std::exception& e) {
      return statusAnswer(422, "Invalid", std::string("the JSON patch failed: ") + e.what());
    }
  } else {
    return statusAnswer(415, "UnsupportedMediaType",
                        fmt::format("the body of the request was in an unknown format - accepted "
                                    "media types include: application/json-patch+json, "
                                    "application/merge-patch+json, "
                                    "application/strategic-merge-patch+json"));
  }
  if (next.value("spec", json()) != it->second.value("spec", json()))
    next["metadata"]["generation"] = next["metadata"].value("generation", 0) + 1;
  // A patch may touch the identity, so the name is set back here, and kind and namespace by
  // stamp(), to keep the object in line with its key.
  next["metadata"]["name"] = name;
  stamp(next, r, ns);
  it->second = next;
  record("MODIFIED", r, ns, next);
  return {200, next};
}

Answer Store::remove(const Resource& r, const std::string& ns, const std::string& name) {
  auto it = objects_.find({&r, ns, name});
  if (it == objects_.end()) return notFound(r, name);
  json obj = std::move(it->second);
  objects_.erase(it);
  // A deletion takes a number of its own, so a watch resumed from the number before it still gets
  // the DELETED change.
  ++rv_;
  record("DELETED", r, ns, obj);
  return statusAnswer(200, "", "",
                      {{"name", name},
                       {"group", r.group},
                       {"kind", r.plural},
                       {"uid", obj["metadata"].value("uid", "")}});
}

Answer Store::removeCollection(const Resource& r, const std::string& ns, const Selector& sel) {
  // current() returns copies, so remove() may erase from the map during the loop. Each deletion
  // gets its own number and history entry, and a selector that matches nothing is a success too.
  for (const json& obj : current(r, ns, sel)) remove(r, ns, obj["metadata"].value("name", ""));
  return statusAnswer(200, "", "");
}

// Creates or replaces without the conflict checks of create() and update(); an object under the
// same key is replaced whole, status included. A uid or creationTimestamp that is given is kept.
// Returns the reason for a refusal, or nullopt.
std::optional<std::string> Store::put(json obj) {
  if (!obj.is_object()) return "an object must be a JSON object";
  const Resource* r = resourceForKind(obj.value("apiVersion", ""), obj.value("kind", ""));
  if (!r)
    return fmt::format("no served kind {} of {}", obj.value("kind", ""),
                       obj.value("apiVersion", ""));
  json& meta = obj["metadata"];
  std::string ns = r->namespaced && meta.is_object() ? meta.value("namespace", "") : "";
  std::string name = meta.is_object() ? meta.value("name", "") : "";
  if (name.empty() || (r->namespaced && ns.empty()))
    return "an object needs a name, and a namespace when its kind has them";
  if (!meta.contains("uid")) meta["uid"] = fmt::format("00000000-0000-4000-8000-{:012}", uid_++);
  if (!meta.contains("creationTimestamp")) meta["creationTimestamp"] = nowRFC3339();
  bool existed = objects_.contains({r, ns, name});
  stamp(obj, *r, ns);
  objects_[{r, ns, name}] = obj;
  record(existed ? "MODIFIED" : "ADDED", *r, ns, obj);
  return std::nullopt;
}

}  // namespace tests::platform::regional
