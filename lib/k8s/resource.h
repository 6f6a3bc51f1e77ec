// The operations of one kind in one namespace, typed: get, list, watch, create, update,
// update of the status, delete, delete of a collection and patch, each a request of the REST
// client to {namespace}/{plural}[/{name}[/{subresource}...]]. A typed client of any kind is
// this template over its record and list record; the records need only be registered in the
// client's scheme, which writes their type headers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/context.h"
#include "lib/k8s/options.h"
#include "lib/k8s/rest.h"
#include "lib/k8s/watch.h"

namespace k8s {

// The untyped core of ResourceClient.
class ResourceRequests {
 public:
  ResourceRequests(std::shared_ptr<const RESTClient> client, std::string ns, std::string plural)
      : client_(std::move(client)), ns_(std::move(ns)), plural_(std::move(plural)) {}

  base::Result<void> get(const Context& ctx, std::string_view name, const GetOptions& opts,
                         Object& out) const;
  base::Result<void> list(const Context& ctx, const ListOptions& opts, Object& out) const;
  base::Result<std::unique_ptr<Watcher>> watch(const Context& ctx, ListOptions opts,
                                               ObjectFactory newObject) const;
  base::Result<void> create(const Context& ctx, const MetaObject& obj, const CreateOptions& opts,
                            Object& out) const;
  // To the record's own name, with `subresource` ("status") when given.
  base::Result<void> update(const Context& ctx, const MetaObject& obj, std::string_view subresource,
                            const UpdateOptions& opts, Object& out) const;
  base::Result<void> remove(const Context& ctx, std::string_view name,
                            const DeleteOptions& opts) const;
  base::Result<void> removeCollection(const Context& ctx, const DeleteOptions& opts,
                                      const ListOptions& listOpts) const;
  base::Result<void> patch(const Context& ctx, std::string_view name, PatchType type,
                           std::string_view data, const PatchOptions& opts,
                           const std::vector<std::string>& subresources, Object& out) const;

  const std::shared_ptr<const RESTClient>& client() const { return client_; }
  const std::string& ns() const { return ns_; }

 private:
  Request request(std::string method) const;
  std::string deleteBody(const DeleteOptions& opts) const;

  std::shared_ptr<const RESTClient> client_;
  std::string ns_;
  std::string plural_;
};

// A typed client of kind T (with list kind L) in one namespace ("" for a cluster-wide kind).
// A client made without a REST client answers every operation with an error.
template <class T, class L>
class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<const RESTClient> client, std::string ns, std::string plural)
      : r_(std::move(client), std::move(ns), std::move(plural)) {}

  base::Result<T> Get(const Context& ctx, std::string_view name,
                      const GetOptions& opts = {}) const {
    T out;
    TRY(r_.get(ctx, name, opts, out));
    return out;
  }
  base::Result<L> List(const Context& ctx, const ListOptions& opts = {}) const {
    L out;
    TRY(r_.list(ctx, opts, out));
    return out;
  }
  // The caller's options with "watch" set; each notification's object is a T.
  base::Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, ListOptions opts = {}) const {
    return r_.watch(ctx, std::move(opts), [] { return std::make_unique<T>(); });
  }
  base::Result<T> Create(const Context& ctx, const T& obj, const CreateOptions& opts = {}) const {
    T out;
    TRY(r_.create(ctx, obj, opts, out));
    return out;
  }
  base::Result<T> Update(const Context& ctx, const T& obj, const UpdateOptions& opts = {}) const {
    T out;
    TRY(r_.update(ctx, obj, "", opts, out));
    return out;
  }
  base::Result<T> UpdateStatus(const Context& ctx, const T& obj,
                               const UpdateOptions& opts = {}) const {
    T out;
    TRY(r_.update(ctx, obj, "status", opts, out));
    return out;
  }
  base::Result<void> Delete(const Context& ctx, std::string_view name,
                            const DeleteOptions& opts = {}) const {
    return r_.remove(ctx, name, opts);
  }
  base::Result<void> DeleteCollection(const Context& ctx, const DeleteOptions& opts,
                                      const ListOptions& listOpts) const {
    return r_.removeCollection(ctx, opts, listOpts);
  }
  base::Result<T> Patch(const Context& ctx, std::string_view name, PatchType type,
                        std::string_view data, const PatchOptions& opts = {},
                        const std::vector<std::string>& subresources = {}) const {
    T out;
    TRY(r_.patch(ctx, name, type, data, opts, subresources, out));
    return out;
  }

  const std::shared_ptr<const RESTClient>& restClient() const { return r_.client(); }
  const std::string& Namespace() const { return r_.ns(); }

 private:
  ResourceRequests r_;
};

}  // namespace k8s
