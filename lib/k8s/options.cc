/*
 * Converts option records into the two forms a request can carry. DeleteOptions and its nested
 * Preconditions get a JSON field list, since they travel as a body. The other records become a
 * Query through toQuery, which hands fields to the put overload chosen by the field's type. That
 * type therefore decides what counts as unset and leaves its key out.
 */
#include "lib/k8s/options.h"

#include "lib/k8s/codec.h"

namespace k8s {

template <class V>
void fields(V& v, Preconditions& s) {
  v("uid", s.uid, omitEmpty);
  v("resourceVersion", s.resourceVersion, omitEmpty);
}

template <class V>
void fields(V& v, DeleteOptions& s) {
  v.inlined(s.typeMeta);
  v("gracePeriodSeconds", s.gracePeriodSeconds, omitEmpty);
  v("preconditions", s.preconditions, omitEmpty);
  v("orphanDependents", s.orphanDependents, omitEmpty);
  v("propagationPolicy", s.propagationPolicy, omitEmpty);
  v("dryRun", s.dryRun, omitEmpty);
}

}  // namespace k8s

K8S_JSON_CODEC(k8s::DeleteOptions)

namespace k8s {
namespace {

void put(Query& q, const char* key, const std::string& v) {
  if (!v.empty()) q.emplace(key, v);
}
// A plain flag has no way to send false: false counts as unset, and the key is left out.
void put(Query& q, const char* key, bool v) {
  if (v) q.emplace(key, "true");
}
// Three states: nullopt sends nothing, while a set value is sent even when it is false, so an
// explicit "false" stays distinct from no choice.
void put(Query& q, const char* key, const std::optional<bool>& v) {
  if (v) q.emplace(key, *v ? "true" : "false");
}
// A set zero is still sent: tailLines of 0 gives tailLines=0, and nullopt gives no key.
void put(Query& q, const char* key, const std::optional<std::int64_t>& v) {
  if (v) q.emplace(key, std::to_string(*v));
}
// One entry for each element under the same key, in vector order: {"a", "b"} under dryRun gives
// dryRun=a and dryRun=b. An empty vector adds nothing, but an empty element is still sent.
void put(Query& q, const char* key, const std::vector<std::string>& v) {
  for (const std::string& s : v) q.emplace(key, s);
}

}  // namespace

Query toQuery(const ListOptions& o) {
  Query q;
  put(q, "labelSelector", o.labelSelector);
  put(q, "fieldSelector", o.fieldSelector);
  put(q, "watch", o.watch);
  put(q, "allowWatchBookmarks", o.allowWatchBookmarks);
  put(q, "resourceVersion", o.resourceVersion);
  put(q, "resourceVersionMatch", o.resourceVersionMatch);
  put(q, "timeoutSeconds", o.timeoutSeconds);
  // This number is not optional, so 0 stands for unset and has to be tested here; put has no
  // overload for a plain integer.
  if (o.limit != 0) q.emplace("limit", std::to_string(o.limit));
  put(q, "continue", o.continue_);
  put(q, "sendInitialEvents", o.sendInitialEvents);
  return q;
}

Query toQuery(const GetOptions& o) {
  Query q;
  put(q, "resourceVersion", o.resourceVersion);
  return q;
}

Query toQuery(const CreateOptions& o) {
  Query q;
  put(q, "dryRun", o.dryRun);
  put(q, "fieldManager", o.fieldManager);
  put(q, "fieldValidation", o.fieldValidation);
  return q;
}

Query toQuery(const PatchOptions& o) {
  Query q;
  put(q, "dryRun", o.dryRun);
  put(q, "force", o.force);
  put(q, "fieldManager", o.fieldManager);
  put(q, "fieldValidation", o.fieldValidation);
  return q;
}

Query toQuery(const PodLogOptions& o) {
  Query q;
  put(q, "container", o.container);
  put(q, "follow", o.follow);
  put(q, "previous", o.previous);
  put(q, "sinceSeconds", o.sinceSeconds);
  // Sent independently of sinceSeconds: when both are set, both keys go out.
  if (o.sinceTime) q.emplace("sinceTime", o.sinceTime->rfc3339());
  put(q, "timestamps", o.timestamps);
  put(q, "tailLines", o.tailLines);
  put(q, "limitBytes", o.limitBytes);
  return q;
}

}  // namespace k8s
