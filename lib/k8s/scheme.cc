/*
 * Two maps are kept here: one from a kind to its type and factory, the other from a record type to
 * the kind it is written as. Typed registration fills both, while the standard kinds enter the
 * first alone. Encoding goes from type to kind and decoding from kind to factory, so a type must
 * be registered before either can handle it.
 */
#include "lib/k8s/scheme.h"

namespace k8s {

base::Result<void> Scheme::add(GroupVersionKind gvk, std::type_index type, Factory make) {
  auto it = kinds_.find(gvk);
  if (it != kinds_.end()) {
    // An entry without a type was put there by name only, and a real type may still take it over.
    if (it->second.type && *it->second.type != type)
      return base::failf("kind {} of {} is already registered for another type", gvk.kind,
                         gvk.groupVersion().String());
  }
  kinds_[gvk] = Entry{type, make};
  // The insert leaves an existing key alone: a type added under v1 and then under v1beta1 is still
  // encoded as v1.
  types_.insert({type, std::move(gvk)});  // the first kind of a type is its own
  return {};
}

void Scheme::AddStandardKinds(const GroupVersion& gv) {
  // An entry that already has a factory is kept, so this may run before or after the typed
  // registrations.
  for (std::string_view kind : {"ListOptions", "GetOptions", "DeleteOptions", "CreateOptions",
                                "UpdateOptions", "PatchOptions", "WatchEvent"})
    kinds_.try_emplace({gv.group, gv.version, std::string(kind)});
}

std::vector<GroupVersionKind> Scheme::AllKnownKinds() const {
  std::vector<GroupVersionKind> out;
  for (const auto& [gvk, entry] : kinds_) out.push_back(gvk);
  return out;
}

base::Result<GroupVersionKind> Scheme::ObjectKind(const Object& obj) const {
  auto it = types_.find(typeid(obj));
  if (it == types_.end()) return base::failf("no kind is registered for the object's type");
  return it->second;
}

base::Result<std::unique_ptr<Object>> Scheme::New(const GroupVersionKind& gvk) const {
  auto it = kinds_.find(gvk);
  // A kind known by name only, such as ListOptions, is recognized but has no factory, so it fails
  // here too.
  if (it == kinds_.end() || !it->second.make)
    return base::failf("no kind \"{}\" is registered for version \"{}\"", gvk.kind,
                       gvk.groupVersion().String());
  return it->second.make();
}

base::Result<std::string> Scheme::Encode(const Object& obj) const {
  GroupVersionKind gvk = TRY(ObjectKind(obj));
  std::unique_ptr<Object> copy = obj.DeepCopyObject();
  copy->GetObjectKind() = TypeMeta{gvk.kind, gvk.groupVersion().String()};
  return copy->MarshalJSON();
}

base::Result<std::unique_ptr<Object>> Scheme::Decode(std::string_view json) const {
  // The document is parsed twice: first for its header alone, to pick the record type, then in
  // full by that record.
  TypeMeta header = TRY(fromJSON<TypeMeta>(json));
  if (header.kind.empty()) return base::failf("object has no kind");
  GroupVersion gv = TRY(GroupVersion::parse(header.apiVersion));
  std::unique_ptr<Object> obj = TRY(New({gv.group, gv.version, header.kind}));
  TRY(obj->UnmarshalJSON(json));
  return obj;
}

base::Result<void> SchemeBuilder::AddToScheme(Scheme& scheme) const {
  for (const Func& f : funcs_) TRY(f(scheme));
  return {};
}

}  // namespace k8s
