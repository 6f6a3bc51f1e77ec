// The service descriptor: the YAML file form of a deployed service that `services export`
// writes and `services apply` and `services edit` read. Its keys are the JSON names of the
// fields below; it is read strictly (unknown and repeated keys are errors).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::cmd {

struct applyServiceDescriptorSpec {
  std::string image;
  std::vector<deployment::v1alpha1::TovraEnvVar> env;
  std::vector<deployment::v1alpha1::TovraVolumeMount> volumeMounts;
  std::optional<deployment::v1alpha1::TovraServiceJwtConfig> jwt;
  std::optional<deployment::v1alpha1::Resources> resources;
  std::optional<deployment::v1alpha1::TovraServiceTelemetry> telemetry;
  std::optional<deployment::v1alpha1::TovraServiceReplication> replication;
};

struct applyServiceDescriptor {
  std::string name;
  applyServiceDescriptorSpec service;
};

base::Result<std::string> descriptorToYAML(const applyServiceDescriptor& d);
base::Result<applyServiceDescriptor> descriptorFromYAML(std::string_view text);

}  // namespace tovra::cmd
