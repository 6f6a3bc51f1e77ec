// The REST clients of a ConfiguredK8sClient and the reading of log lines, for the files that
// define its operations and their tests.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "cli/internal/client/k8s.h"
#include "lib/k8s/clientset.h"
#include "operators/deployment/client/clientset/clientset.h"

namespace tovra::client {

struct ConfiguredK8sClient::Clients {
  // Core "v1" (pods, their logs, events) and "apps/v1" (replica sets).
  k8s::Clientset typed;
  // Bound to the project namespace.
  deployment::clientset::TovraSecretInterface secretClient;
  deployment::clientset::TovraRouteInterface routeClient;
  deployment::clientset::TovraObservabilityInterface observabilityClient;
  deployment::clientset::ContainerRegistryConfigInterface containerRegistryConfigClient;
  deployment::clientset::TovraServiceInterface serviceClient;
  deployment::clientset::TovraStoreInterface storeClient;
};

// One line of a log requested with time stamps: "<RFC 3339 time> <message>". A line that does
// not start with a time stamp keeps its whole text as message and is timed at `now`.
K8sLogEntry parseLogLine(std::string_view line, std::chrono::system_clock::time_point now);
// The same, into `entry`, whose message keeps its storage.
void parseLogLine(std::string_view line, std::chrono::system_clock::time_point now,
                  K8sLogEntry& entry);

struct ZonedTime {
  std::chrono::system_clock::time_point instant;
  std::chrono::seconds offset{0};
};
// An RFC 3339 time with optional fractional seconds (to the nanosecond) and a zone, "Z" or
// an offset; nothing when `text` is not one.
std::optional<ZonedTime> parseRFC3339(std::string_view text);

}  // namespace tovra::client
