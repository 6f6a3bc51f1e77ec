// The service descriptor: the YAML file form of a deployed service that `services export`
// writes and `services apply` and `services edit` read. Its keys are the JSON names of the
// fields below; it is read strictly (unknown and repeated keys are errors). The three
// commands are in service_descriptor.cc, the file form in service_descriptor_yaml.cc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/cmdutil/command_options.h"
#include "lib/base/error.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::cmd {

Command editServiceCommand(App& app);
Command applyServiceCommand(App& app);
Command exportServiceCommand(App& app);

struct applyServiceDescriptorSpec {
  std::string image;
  std::vector<deployment::v1alpha1::TovraEnvVar> env;
  std::vector<deployment::v1alpha1::TovraVolumeMount> volumeMounts;
  std::optional<deployment::v1alpha1::TovraServiceJWTConfig> jwt;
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
