/*
 * Builds the REST requests behind the typed client. Each operation first checks that a client
 * exists, then sets the verb and path, adds options as query parameters or as a body, and sends
 * the request. Replies are decoded into the caller's object, except that deletes return only
 * success or failure and a watch returns a Watcher. The methods are const and keep no state
 * between calls.
 */
#include "lib/k8s/resource.h"

#include "lib/k8s/json.h"

namespace k8s {

// Starts a request at the namespace and plural; callers add the name and the rest. It dereferences
// client_, so K8S_NEED_CLIENT must come first in the calling method.
Request ResourceRequests::request(std::string method) const {
  Request r = client_->Verb(std::move(method));
  r.Namespace(ns_).Resource(plural_);
  return r;
}

// Works on a copy because the type header is overwritten: whatever header the caller set, the body
// carries kind DeleteOptions and the client's own group version.
std::string ResourceRequests::deleteBody(const DeleteOptions& opts) const {
  DeleteOptions o = opts;
  o.typeMeta = {"DeleteOptions", client_->groupVersion().String()};
  return toJSON(o);
}

// A request with a timeoutSeconds option is limited to that time of its own.
static void limitTo(Request& r, const ListOptions& opts) {
  // The same number is also sent by toQuery: 30 gives timeoutSeconds=30 in the query and a
  // 30-second limit on the request itself. Unset, neither is applied.
  if (opts.timeoutSeconds) r.Timeout(std::chrono::seconds(*opts.timeoutSeconds));
}

// A macro rather than a function, so that its return leaves the operation using it with the error,
// before anything touches the null pointer.
#define K8S_NEED_CLIENT \
  if (!client_) return base::failf("no REST client for {}", plural_)

base::Result<void> ResourceRequests::get(const Context& ctx, std::string_view name,
                                         const GetOptions& opts, Object& out) const {
  K8S_NEED_CLIENT;
  return request("GET").Name(name).Params(toQuery(opts)).Into(ctx, out);
}

base::Result<void> ResourceRequests::list(const Context& ctx, const ListOptions& opts,
                                          Object& out) const {
  K8S_NEED_CLIENT;
  Request r = request("GET");
  r.Params(toQuery(opts));
  limitTo(r, opts);
  return r.Into(ctx, out);
}

base::Result<std::unique_ptr<Watcher>> ResourceRequests::watch(const Context& ctx, ListOptions opts,
                                                               ObjectFactory newObject) const {
  K8S_NEED_CLIENT;
  // Must precede toQuery, which leaves the key out when the flag is false. The options were taken
  // by value, so the caller's record is unchanged.
  opts.watch = true;
  Request r = request("GET");
  r.Params(toQuery(opts));
  limitTo(r, opts);
  return r.Watch(ctx, std::move(newObject));
}

base::Result<void> ResourceRequests::create(const Context& ctx, const MetaObject& obj,
                                            const CreateOptions& opts, Object& out) const {
  K8S_NEED_CLIENT;
  // No name goes into the path; the object is posted to the collection.
  return request("POST").Params(toQuery(opts)).Body(obj).Into(ctx, out);
}

base::Result<void> ResourceRequests::update(const Context& ctx, const MetaObject& obj,
                                            std::string_view subresource, const UpdateOptions& opts,
                                            Object& out) const {
  K8S_NEED_CLIENT;
  Request r = request("PUT");
  r.Name(obj.GetName());
  if (!subresource.empty()) r.SubResource(subresource);
  return r.Params(toQuery(opts)).Body(obj).Into(ctx, out);
}

base::Result<void> ResourceRequests::remove(const Context& ctx, std::string_view name,
                                            const DeleteOptions& opts) const {
  K8S_NEED_CLIENT;
  // The options go in the body, not the query. TRY passes a failure on, and the reply of a
  // successful call is dropped.
  TRY(request("DELETE").Name(name).Body(deleteBody(opts)).Do(ctx));
  return {};
}

base::Result<void> ResourceRequests::removeCollection(const Context& ctx, const DeleteOptions& opts,
                                                      const ListOptions& listOpts) const {
  K8S_NEED_CLIENT;
  Request r = request("DELETE");
  // The two option records travel separately: the list options in the query narrow the selection,
  // and the delete options form the body. With default list options the query is empty, so nothing
  // narrows the request to part of the collection.
  r.Params(toQuery(listOpts)).Body(deleteBody(opts));
  limitTo(r, listOpts);
  TRY(r.Do(ctx));
  return {};
}

base::Result<void> ResourceRequests::patch(const Context& ctx, std::string_view name,
                                           PatchType type, std::string_view data,
                                           const PatchOptions& opts,
                                           const std::vector<std::string>& subresources,
                                           Object& out) const {
  K8S_NEED_CLIENT;
  // Built from the client's Patch rather than request(), because the patch type goes in at the
  // start; the namespace and plural must then be set here. The type is passed again below as the
  // content type of the body.
  Request r = client_->Patch(type);
  r.Namespace(ns_).Resource(plural_).Name(name);
  for (const std::string& s : subresources) r.SubResource(s);
  return r.Params(toQuery(opts)).Body(std::string(data), std::string(type)).Into(ctx, out);
}

}  // namespace k8s
