// The standard client set: pods (with their logs) and events of the core group, replica
// sets of the apps group, and a discovery client, all from one configuration.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/k8s/config.h"
#include "lib/k8s/core.h"
#include "lib/k8s/resource.h"
#include "lib/k8s/transport.h"

namespace k8s {

// The scheme of the core records, made on first use.
std::shared_ptr<const Scheme> CoreScheme();

class PodClient : public ResourceClient<Pod, PodList> {
 public:
  using ResourceClient::ResourceClient;
  // GET .../pods/{name}/log with the options as query; the log as it arrives.
  base::Result<std::unique_ptr<BodyStream>> GetLogs(const Context& ctx, std::string_view name,
                                                    const PodLogOptions& opts) const;
};
using EventClient = ResourceClient<Event, EventList>;
using ReplicaSetClient = ResourceClient<ReplicaSet, ReplicaSetList>;

class CoreV1Client {
 public:
  explicit CoreV1Client(std::shared_ptr<const k8s::RESTClient> rest) : rest_(std::move(rest)) {}
  PodClient Pods(std::string ns) const { return {rest_, std::move(ns), "pods"}; }
  EventClient Events(std::string ns) const { return {rest_, std::move(ns), "events"}; }
  const std::shared_ptr<const k8s::RESTClient>& RESTClient() const { return rest_; }

 private:
  std::shared_ptr<const k8s::RESTClient> rest_;
};

class AppsV1Client {
 public:
  explicit AppsV1Client(std::shared_ptr<const k8s::RESTClient> rest) : rest_(std::move(rest)) {}
  ReplicaSetClient ReplicaSets(std::string ns) const {
    return {rest_, std::move(ns), "replicasets"};
  }
  const std::shared_ptr<const k8s::RESTClient>& RESTClient() const { return rest_; }

 private:
  std::shared_ptr<const k8s::RESTClient> rest_;
};

// Requests outside any group version ("/api", "/apis", "/version").
class DiscoveryClient {
 public:
  static base::Result<DiscoveryClient> New(const Config& config, std::shared_ptr<HTTPClient> http);
  const std::shared_ptr<const k8s::RESTClient>& RESTClient() const { return rest_; }

 private:
  explicit DiscoveryClient(std::shared_ptr<const k8s::RESTClient> rest) : rest_(std::move(rest)) {}
  std::shared_ptr<const k8s::RESTClient> rest_;
};

class Clientset {
 public:
  // The group clients share one HTTP client built from the configuration; each paces itself
  // unless the configuration gives a shared limiter.
  static base::Result<Clientset> NewForConfig(const Config& config);
  // Over the given HTTP client, which other clients of the same configuration may share.
  static base::Result<Clientset> NewForConfigAndClient(const Config& config,
                                                       std::shared_ptr<HTTPClient> http);

  const CoreV1Client& CoreV1() const { return core_; }
  const AppsV1Client& AppsV1() const { return apps_; }
  const DiscoveryClient& Discovery() const { return discovery_; }

 private:
  Clientset(CoreV1Client core, AppsV1Client apps, DiscoveryClient discovery)
      : core_(std::move(core)), apps_(std::move(apps)), discovery_(std::move(discovery)) {}
  CoreV1Client core_;
  AppsV1Client apps_;
  DiscoveryClient discovery_;
};

}  // namespace k8s
