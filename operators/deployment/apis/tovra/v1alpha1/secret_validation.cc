/*
 * Checks that a secret holds at least one data entry and that each key is acceptable, reporting a
 * bad key under its own path below spec.data.
 */
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/validation.h"

namespace tovra::deployment::v1alpha1 {

ErrorList TovraSecret::validateSpec() const {
  Path data = Path("spec").child("data");
  // The loop below would find nothing wrong with an empty map, so this case needs its own error.
  if (spec.data.empty()) return {k8s::field::Required(data)};
  ErrorList errs;
  for (const auto& [key, value] : spec.data)
    k8s::field::append(errs, validateSecretKey(data.key(key), key));
  return errs;
}

base::Result<void> TovraSecret::Validate() const { return k8s::field::toAggregate(validateSpec()); }

}  // namespace tovra::deployment::v1alpha1
