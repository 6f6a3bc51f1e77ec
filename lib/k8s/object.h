// Runtime objects: records that travel on their own through a resource API. Each has a type
// header, copies itself whole and reads and writes its JSON form; most also carry the standard
// object metadata and its accessors.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/json.h"
#include "lib/k8s/meta.h"

namespace k8s {

class Object {
 public:
  virtual ~Object() = default;

  virtual TypeMeta& GetObjectKind() = 0;
  virtual const TypeMeta& GetObjectKind() const = 0;
  // A copy that shares nothing with this object.
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;
  virtual std::string MarshalJSON() const = 0;
  // Replaces the whole object with the one the text describes; on failure the object is
  // left as it was.
  virtual base::Result<void> UnmarshalJSON(std::string_view text,
                                           const DecodeOptions& options = {}) = 0;

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};

// An object with standard object metadata. The accessors each get or replace one field of it.
class MetaObject : public Object {
 public:
  virtual ObjectMeta& GetObjectMeta() = 0;
  virtual const ObjectMeta& GetObjectMeta() const = 0;

  const std::map<std::string, std::string>& GetAnnotations() const {
    return GetObjectMeta().annotations;
  }
  const Time& GetCreationTimestamp() const { return GetObjectMeta().creationTimestamp; }
  const std::optional<std::int64_t>& GetDeletionGracePeriodSeconds() const {
    return GetObjectMeta().deletionGracePeriodSeconds;
  }
  const std::optional<Time>& GetDeletionTimestamp() const {
    return GetObjectMeta().deletionTimestamp;
  }
  const std::vector<std::string>& GetFinalizers() const { return GetObjectMeta().finalizers; }
  const std::string& GetGenerateName() const { return GetObjectMeta().generateName; }
  std::int64_t GetGeneration() const { return GetObjectMeta().generation; }
  const std::map<std::string, std::string>& GetLabels() const { return GetObjectMeta().labels; }
  const std::vector<ManagedFieldsEntry>& GetManagedFields() const {
    return GetObjectMeta().managedFields;
  }
  const std::string& GetName() const { return GetObjectMeta().name; }
  const std::string& GetNamespace() const { return GetObjectMeta().namespace_; }
  const std::vector<OwnerReference>& GetOwnerReferences() const {
    return GetObjectMeta().ownerReferences;
  }
  const std::string& GetResourceVersion() const { return GetObjectMeta().resourceVersion; }
  const std::string& GetSelfLink() const { return GetObjectMeta().selfLink; }
  const std::string& GetUID() const { return GetObjectMeta().uid; }

  void SetAnnotations(std::map<std::string, std::string> v) {
    GetObjectMeta().annotations = std::move(v);
  }
  void SetCreationTimestamp(Time v) { GetObjectMeta().creationTimestamp = v; }
  void SetDeletionGracePeriodSeconds(std::optional<std::int64_t> v) {
    GetObjectMeta().deletionGracePeriodSeconds = v;
  }
  void SetDeletionTimestamp(std::optional<Time> v) { GetObjectMeta().deletionTimestamp = v; }
  void SetFinalizers(std::vector<std::string> v) { GetObjectMeta().finalizers = std::move(v); }
  void SetGenerateName(std::string v) { GetObjectMeta().generateName = std::move(v); }
  void SetGeneration(std::int64_t v) { GetObjectMeta().generation = v; }
  void SetLabels(std::map<std::string, std::string> v) { GetObjectMeta().labels = std::move(v); }
  void SetManagedFields(std::vector<ManagedFieldsEntry> v) {
    GetObjectMeta().managedFields = std::move(v);
  }
  void SetName(std::string v) { GetObjectMeta().name = std::move(v); }
  void SetNamespace(std::string v) { GetObjectMeta().namespace_ = std::move(v); }
  void SetOwnerReferences(std::vector<OwnerReference> v) {
    GetObjectMeta().ownerReferences = std::move(v);
  }
  void SetResourceVersion(std::string v) { GetObjectMeta().resourceVersion = std::move(v); }
  void SetSelfLink(std::string v) { GetObjectMeta().selfLink = std::move(v); }
  void SetUID(std::string v) { GetObjectMeta().uid = std::move(v); }

 protected:
  MetaObject() = default;
  MetaObject(const MetaObject&) = default;
  MetaObject& operator=(const MetaObject&) = default;
};

// The runtime-object operations of a record type, from its member `typeMeta`.
template <class Self, class Base>
class ObjectBase : public Base {
 public:
  TypeMeta& GetObjectKind() override { return self().typeMeta; }
  const TypeMeta& GetObjectKind() const override { return self().typeMeta; }
  std::unique_ptr<Object> DeepCopyObject() const override { return std::make_unique<Self>(self()); }
  std::string MarshalJSON() const override { return toJSON(self()); }
  base::Result<void> UnmarshalJSON(std::string_view text,
                                   const DecodeOptions& options = {}) override {
    self() = TRY(fromJSON<Self>(text, options));
    return {};
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// A kind, with members `typeMeta` and `objectMeta`:
//   struct TovraStore final : k8s::Kind<TovraStore> { k8s::TypeMeta typeMeta; ... };
// `Base` is MetaObject or an interface derived from it.
template <class Self, class Base = MetaObject>
class Kind : public ObjectBase<Self, Base> {
 public:
  ObjectMeta& GetObjectMeta() override { return this->self().objectMeta; }
  const ObjectMeta& GetObjectMeta() const override { return this->self().objectMeta; }
};

// A list kind, with members `typeMeta`, `listMeta` and `items`.
template <class Self>
using ListKind = ObjectBase<Self, Object>;

}  // namespace k8s
