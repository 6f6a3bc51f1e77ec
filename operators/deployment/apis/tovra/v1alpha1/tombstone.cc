/*
 * Formats tombstone specs for logs and applies the JSON codec macro to the tombstone records,
 * their specs and their lists, with the field descriptions included above.
 */
#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"

#include <fmt/format.h>

#include "operators/deployment/apis/tovra/v1alpha1/tombstone_fields.h"

namespace tovra::deployment::v1alpha1 {
namespace {

// A reference as logs show it: its address, or <nil>.
template <class T>
std::string reference(const std::optional<T>& value) {
  // The address is that of the value inside the optional, so a copy of the tombstone prints a
  // different one.
  return value ? fmt::format("{}", fmt::ptr(&*value)) : "<nil>";
}

}  // namespace

std::string TovraServiceTombstone::PrintSpec() const {
  // Doubled braces print as single ones.
  return fmt::format("{{{} {} {} {}}}", spec.namespace_, spec.serviceUID, spec.name,
                     reference(spec.store));
}

std::string TovraStoreTombstone::PrintSpec() const {
  return fmt::format("{{{} {}}}", spec.name, reference(spec.store));
}

}  // namespace tovra::deployment::v1alpha1

namespace v1 = tovra::deployment::v1alpha1;
K8S_JSON_CODEC(v1::TovraServiceTombstone)
K8S_JSON_CODEC(v1::TovraServiceTombstoneList)
K8S_JSON_CODEC(v1::TovraServiceTombstoneSpec)
K8S_JSON_CODEC(v1::TovraServiceTombstoneStore)
K8S_JSON_CODEC(v1::TovraStoreTombstone)
K8S_JSON_CODEC(v1::TovraStoreTombstoneList)
K8S_JSON_CODEC(v1::TovraStoreTombstoneSpec)
