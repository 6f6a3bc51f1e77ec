// The observability descriptor's codec, apart from the commands: it needs the field tables of
// the observability records.
#include "cli/cmd/tovra/projects/observability/observability.h"
#include "lib/k8s/yaml.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability_fields.h"

namespace tovra::cmd {

base::Result<std::string> observabilityToYAML(deployment::v1alpha1::TovraObservabilitySpec spec) {
  spec.resourceSync.reset();
  return k8s::toYAML(spec);
}

base::Result<deployment::v1alpha1::TovraObservabilitySpec> observabilityFromYAML(
    std::string_view text) {
  return k8s::fromYAML<deployment::v1alpha1::TovraObservabilitySpec>(text, yamljson::Mode::strict);
}

}  // namespace tovra::cmd
