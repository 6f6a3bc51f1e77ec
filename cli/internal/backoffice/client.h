// The back office of a deployed service, reached through its region's
// back-office proxy, which forwards each call by the per-call metadata that
// names the service and carries the user's access token; or the back office of
// a service running on this machine, reached straight over plain text. One
// connection carries the back-office service and the component back-office
// service.
//
// Calls have no deadline (but for the discovery call, which may be given one):
// a back office may take its time over large state, and the user can always
// interrupt. Errors come back as the call gave them.
//
// Messages are only declared here; a caller includes the generated header of
// the messages it reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/client/grpchelper/connection.h"
#include "cli/internal/names/names.h"
#include "lib/base/error.h"

namespace google::protobuf {
class DescriptorPool;
class FileDescriptor;
class FileDescriptorProto;
template <class T>
class RepeatedPtrField;
}  // namespace google::protobuf
namespace tovra::client {
class Client;
}
namespace tovra::protocol {
class Spec;
}
namespace tovra::backoffice {
class BackofficeServiceClient;
}
namespace tovra::backoffice::component {
class ComponentBackofficeServiceClient;
class Component;
class EventSourcedEntityEvent;
class GetStatefulComponentStateResponse;
class RegisteredTimer;
class View;
class ViewDescription;
class WorkflowExecution;
}  // namespace tovra::backoffice::component

namespace tovra::backoffice {

// One page of a listing and the token of the next ("" after the last).
template <class T>
struct Page {
  std::vector<T> items;
  std::string nextPageToken;
};

class Client {
 public:
  // The stubs over `conn`; ClientConn stays empty.
  explicit Client(std::shared_ptr<client::grpchelper::Connection> conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The connection through the proxy, on which raw streams may be opened;
  // empty for a local client.
  std::shared_ptr<client::grpchelper::Connection> ClientConn;

  // The first page only.
  base::Result<std::vector<component::Component>> ListComponents() const;
  // With a deadline of now + `timeout` when it is not zero.
  base::Result<protocol::Spec> GetDiscoverySpec(std::chrono::nanoseconds timeout = {}) const;
  base::Result<Page<std::string>> ListStatefulComponentIDs(const std::string& componentName,
                                                           std::int32_t pageSize,
                                                           const std::string& pageToken) const;
  base::Result<Page<component::EventSourcedEntityEvent>> ListEventSourcedEvents(
      const std::string& componentName, const std::string& id, bool includeState,
      std::int32_t pageSize, const std::string& pageToken) const;
  base::Result<component::GetStatefulComponentStateResponse> GetStatefulComponentState(
      const std::string& componentName, const std::string& id) const;
  base::Result<component::WorkflowExecution> GetWorkflowExecution(const std::string& componentName,
                                                                  const std::string& id) const;
  base::Result<std::vector<component::View>> ListViews() const;
  // Timers due up to `to`; the zero time point sets no upper bound.
  base::Result<std::vector<component::RegisteredTimer>> ListTimers(
      std::int32_t pageSize, const std::string& name, std::chrono::system_clock::time_point to,
      bool failingOnly) const;
  base::Result<component::ViewDescription> DescribeView(const std::string& viewID) const;
  // Never forced: an active view is refused by the service.
  base::Result<void> DropView(const std::string& name) const;

 private:
  std::unique_ptr<BackofficeServiceClient> backoffice_;
  std::unique_ptr<component::ComponentBackofficeServiceClient> componentBackoffice_;
};

// Dials the back office of `serviceName` in `projectName` through the proxy at
// `host` (port 443 when it names none), with the management client's transport
// choices (plain text, gRPC-Web, user agent, debug lines). Nothing is sent
// until the first call, so an unreachable proxy shows as that call's error.
// Only a system user's calls carry the system-roles token.
base::Result<std::unique_ptr<Client>> NewClient(client::Client& managementClient, std::string host,
                                                const names::ProjectName& projectName,
                                                std::string serviceName, bool systemUser);

// The back office of a local runtime at `address` ("localhost:PORT"), in plain
// text without credentials, whatever the transport flags say. `errOut` is the
// run's standard error.
base::Result<std::unique_ptr<Client>> NewLocalClient(const std::string& address,
                                                     std::ostream& errOut);

// The per-call metadata of proxied calls: the service's host name inside the
// platform and the bare access token (over plain text too).
class BackofficeGRPCCredentials : public client::grpchelper::PerRPCCredentials {
 public:
  BackofficeGRPCCredentials(names::ProjectName projectName, std::string serviceName,
                            client::Client& managementClient, bool systemUser);
  base::Result<std::map<std::string, std::string>> GetRequestMetadata(
      const client::grpchelper::CallContext& ctx, const std::vector<std::string>& uri) override;
  bool RequireTransportSecurity() const override { return false; }

  names::ProjectName projectName;
  std::string serviceName;
  client::Client& managementClient;
  bool systemUser = false;
};

// "<service>.<project id>.svc.<serviceDomain>", serviceDomain being the
// platform's internal cluster domain.
std::string proxyHost(const std::string& serviceName, const names::ProjectName& projectName,
                      const std::string& serviceDomain);

// A service's schema files linked into descriptors, one per input in input
// order, each built after the files it imports; the pool owns them.
struct Descriptors {
  std::shared_ptr<google::protobuf::DescriptorPool> pool;
  std::vector<const google::protobuf::FileDescriptor*> files;
};
// Imports are found by file name among the inputs only, so a set must carry
// every file it imports.
base::Result<Descriptors> DescriptorsFromProtos(
    const google::protobuf::RepeatedPtrField<google::protobuf::FileDescriptorProto>& protos);

}  // namespace tovra::backoffice
