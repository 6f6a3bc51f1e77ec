// A registry of resource kinds: which record type stands for which group, version and kind.
// Clients ask it for the type header of an object they write, and for a new record of the
// kind named in a document they read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/meta.h"
#include "lib/k8s/object.h"

namespace k8s {

class Scheme {
 public:
  using Factory = std::unique_ptr<Object> (*)();

  // Registering the same type under the same kind again is accepted; another type under a
  // kind already taken is an error.
  template <class T>
  base::Result<void> AddKnownType(const GroupVersion& gv, std::string_view kind) {
    return add({gv.group, gv.version, std::string(kind)}, typeid(T),
               []() -> std::unique_ptr<Object> { return std::make_unique<T>(); });
  }
  // The kinds every group version of a resource API serves besides its own: the request
  // options (list, get, delete, create, update, patch) and the watch event. They are known by
  // name only.
  void AddStandardKinds(const GroupVersion& gv);

  bool Recognizes(const GroupVersionKind& gvk) const { return kinds_.contains(gvk); }
  // The registered kinds, in ascending order.
  std::vector<GroupVersionKind> AllKnownKinds() const;
  // The kind registered for the object's record type.
  base::Result<GroupVersionKind> ObjectKind(const Object& obj) const;
  base::Result<std::unique_ptr<Object>> New(const GroupVersionKind& gvk) const;
  // The JSON of a copy of the object whose type header names its registered kind, whatever
  // the object's own header holds; the object itself is left untouched.
  base::Result<std::string> Encode(const Object& obj) const;
  // A new record of the kind that the document's type header names.
  base::Result<std::unique_ptr<Object>> Decode(std::string_view json) const;

 private:
  base::Result<void> add(GroupVersionKind gvk, std::type_index type, Factory make);

  struct Entry {
    std::optional<std::type_index> type;
    Factory make = nullptr;
  };
  std::map<GroupVersionKind, Entry> kinds_;
  std::map<std::type_index, GroupVersionKind> types_;
};

// An ordered list of registration functions for one group version.
class SchemeBuilder {
 public:
  using Func = std::function<base::Result<void>(Scheme&)>;

  SchemeBuilder(GroupVersion gv, std::vector<Func> funcs)
      : gv_(std::move(gv)), funcs_(std::move(funcs)) {}

  const GroupVersion& groupVersion() const { return gv_; }
  // Runs the functions in order and stops at the first error.
  base::Result<void> AddToScheme(Scheme& scheme) const;

 private:
  GroupVersion gv_;
  std::vector<Func> funcs_;
};

}  // namespace k8s
