// The descriptor's fields, apart from the commands: its codec needs the field tables of every
// kind whose header the file includes.
#include "cli/cmd/tovra/services/deploy/service_descriptor.h"
#include "lib/k8s/yaml.h"
#include "operators/deployment/apis/tovra/v1alpha1/service_fields.h"

namespace tovra::cmd {

using k8s::json::always;
using k8s::json::omitEmpty;

template <class V>
void fields(V& v, applyServiceDescriptorSpec& s) {
  v("image", s.image, always);
  v("env", s.env, omitEmpty);
  v("volumeMounts", s.volumeMounts, omitEmpty);
  v("jwt", s.jwt, omitEmpty);
  v("resources", s.resources, omitEmpty);
  v("telemetry", s.telemetry, omitEmpty);
  v("replication", s.replication, omitEmpty);
}

template <class V>
void fields(V& v, applyServiceDescriptor& s) {
  v("name", s.name, always);
  v("service", s.service, always);
}

base::Result<std::string> descriptorToYAML(const applyServiceDescriptor& d) {
  return k8s::toYAML(d);
}

base::Result<applyServiceDescriptor> descriptorFromYAML(std::string_view text) {
  return k8s::fromYAML<applyServiceDescriptor>(text, yamljson::Mode::strict);
}

}  // namespace tovra::cmd
