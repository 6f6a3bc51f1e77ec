/*
 * Turns the generated stubs of the back-office and component back-office services into plain calls
 * that take C++ values and return results. NewClient and NewLocalClient dial one connection, which
 * both stubs of a Client share; the proxied kind also gets credentials that work out the metadata
 * when a call is made. A wrapper fills a request, makes one call and copies any list out of the
 * reply, while TRY hands the first error straight to the caller. Nothing here loops over pages: a
 * caller passes the returned token back for the next one.
 */
#include "cli/internal/backoffice/client.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/time_util.h>

#include <ostream>

#include "cli/internal/client/client.h"
#include "cli/internal/config/config.h"
#include "cli/internal/util/deployment.h"
#include "tovra/backoffice/backoffice.tovra.pb.h"
#include "tovra/backoffice/component/component_backoffice.tovra.pb.h"

namespace tovra::backoffice {

namespace cbo = component;
using client::grpchelper::CallContext;

namespace {

// Copies the messages, so the result outlives the reply, which is a local variable in the callers.
template <class T>
std::vector<T> toVector(const google::protobuf::RepeatedPtrField<T>& items) {
  return {items.begin(), items.end()};
}

}  // namespace

// Both stubs take `conn` as it stands: moving it into the first would leave the second an empty
// pointer.
Client::Client(std::shared_ptr<client::grpchelper::Connection> conn)
    : backoffice_(std::make_unique<BackofficeServiceClient>(conn)),
      componentBackoffice_(std::make_unique<cbo::ComponentBackofficeServiceClient>(conn)) {}

// Defined here because the header only declares the stub classes, and unique_ptr needs the
// complete types to delete them.
Client::~Client() = default;

base::Result<std::vector<cbo::Component>> Client::ListComponents() const {
  auto reply = TRY(componentBackoffice_->GetComponents(CallContext(), {}));
  return toVector(reply.components());
}

// A zero or negative timeout means no deadline. The cast cuts the timeout down to whole ticks of
// the call clock: were a tick one microsecond, 1500 ns would become 1 µs.
base::Result<protocol::Spec> Client::GetDiscoverySpec(std::chrono::nanoseconds timeout) const {
  CallContext ctx = timeout.count() > 0
                        ? CallContext::withTimeout(
                              std::chrono::duration_cast<CallContext::Clock::duration>(timeout))
                        : CallContext();
  return backoffice_->GetDiscoverySpec(ctx, google::protobuf::Empty());
}

// The first page is asked for with an empty token and each later one with the token of the page
// before. With three ids and a page size of 2, the first call gives two ids and a token, the
// second gives one id and "".
base::Result<Page<std::string>> Client::ListStatefulComponentIDs(
    const std::string& componentName, std::int32_t pageSize, const std::string& pageToken) const {
  cbo::GetStatefulComponentIdsRequest req;
  req.set_component_name(componentName);
  req.set_page_size(pageSize);
  req.set_page_token(pageToken);
  auto reply = TRY(componentBackoffice_->GetStatefulComponentIds(CallContext(), req));
  return Page<std::string>{toVector(reply.ids()), reply.next_page_token()};
}

base::Result<Page<cbo::EventSourcedEntityEvent>> Client::ListEventSourcedEvents(
    const std::string& componentName, const std::string& id, bool includeState,
    std::int32_t pageSize, const std::string& pageToken) const {
  cbo::GetEventSourcedEntityEventsRequest req;
  req.set_component_name(componentName);
  req.set_id(id);
  req.set_include_state(includeState);
  req.set_page_size(pageSize);
  req.set_page_token(pageToken);
  auto reply = TRY(componentBackoffice_->GetEventSourcedEntityEvents(CallContext(), req));
  return Page<cbo::EventSourcedEntityEvent>{toVector(reply.events()), reply.next_page_token()};
}

base::Result<cbo::GetStatefulComponentStateResponse> Client::GetStatefulComponentState(
    const std::string& componentName, const std::string& id) const {
  cbo::GetStatefulComponentStateRequest req;
  req.set_component_name(componentName);
  req.set_id(id);
  return componentBackoffice_->GetStatefulComponentState(CallContext(), req);
}

base::Result<cbo::WorkflowExecution> Client::GetWorkflowExecution(const std::string& componentName,
                                                                  const std::string& id) const {
  cbo::GetWorkflowExecutionRequest req;
  req.set_component_name(componentName);
  req.set_id(id);
  return componentBackoffice_->GetWorkflowExecution(CallContext(), req);
}

base::Result<std::vector<cbo::View>> Client::ListViews() const {
  auto reply = TRY(componentBackoffice_->GetViews(CallContext(), {}));
  return toVector(reply.views());
}

base::Result<std::vector<cbo::RegisteredTimer>> Client::ListTimers(
    std::int32_t pageSize, const std::string& name, std::chrono::system_clock::time_point to,
    bool failingOnly) const {
  cbo::GetTimersRequest req;
  req.set_page_size(pageSize);
  req.set_name(name);
  req.set_failing_only(failingOnly);
  // The default time point is the epoch and stands for no bound, so `to` stays unset; sending it
  // would ask for timers due by 1970. Nanoseconds in 64 bits reach the year 2262, so a bound has
  // to lie before that.
  if (to != std::chrono::system_clock::time_point()) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch());
    *req.mutable_to() = google::protobuf::util::TimeUtil::NanosecondsToTimestamp(nanos.count());
  }
  auto reply = TRY(componentBackoffice_->GetTimers(CallContext(), req));
  return toVector(reply.timers());
}

base::Result<cbo::ViewDescription> Client::DescribeView(const std::string& viewID) const {
  cbo::DescribeViewRequest req;
  req.set_view_id(viewID);
  return componentBackoffice_->DescribeView(CallContext(), req);
}

base::Result<void> Client::DropView(const std::string& name) const {
  DropViewRequest req;
  req.set_name(name);
  // The reply itself is dropped; TRY is here to return the service's refusal as the error.
  TRY(backoffice_->DropView(CallContext(), req));
  return {};
}

// For the service shopping-cart in project p1 and the domain cluster.local this gives
// "shopping-cart.p1.svc.cluster.local".
std::string proxyHost(const std::string& serviceName, const names::ProjectName& projectName,
                      const std::string& serviceDomain) {
  return fmt::format("{}.{}.svc.{}", serviceName, projectName.ID(), serviceDomain);
}

// The management client is kept by reference, so it must outlive every connection that holds these
// credentials.
BackofficeGRPCCredentials::BackofficeGRPCCredentials(names::ProjectName projectName,
                                                     std::string serviceName,
                                                     client::Client& managementClient,
                                                     bool systemUser)
    : projectName(std::move(projectName)),
      serviceName(std::move(serviceName)),
      managementClient(managementClient),
      systemUser(systemUser) {}

// The access token is asked for here rather than when dialling, so a signed-out user still gets a
// client, and the missing token shows as the error of the first call.
base::Result<std::map<std::string, std::string>> BackofficeGRPCCredentials::GetRequestMetadata(
    const CallContext& /*ctx*/, const std::vector<std::string>& /*uri*/) {
  client::Token access = TRY(managementClient.GetCachedAccessToken());
  const config::Config& conf = managementClient.config();
  std::string domain =
      util::ServiceDomain([&conf](const std::string& name) { return conf.Getenv(name); });
  std::map<std::string, std::string> md{
      {"tovra-proxy-host", proxyHost(serviceName, projectName, domain)},
      {"tovra-proxy-authorization", access.token},
  };
  // The roles token is fetched for a system user only, so other users' calls cannot fail over it.
  if (systemUser)
    md["tovra-system-roles-token"] = TRY(managementClient.AdminGetCachedSystemRolesToken());
  return md;
}

base::Result<std::unique_ptr<Client>> NewClient(client::Client& managementClient, std::string host,
                                                const names::ProjectName& projectName,
                                                std::string serviceName, bool systemUser) {
  // Without a proxy host the call would go to this machine's port 443, with
  // the user's access token in its metadata.
  if (host.empty()) return base::failf("the region names no back-office proxy host");
  if (host.find(':') == std::string::npos) host += ":443";
  auto credentials = std::make_shared<BackofficeGRPCCredentials>(
      projectName, std::move(serviceName), managementClient, systemUser);
  auto conn = TRY(client::grpchelper::Dial(
      host, managementClient.Insecure, managementClient.GRPCWeb, managementClient.UserAgent,
      managementClient.Debug, managementClient.errOut(), {credentials}));
  // The stubs get their share of the connection first; only then is it moved into ClientConn.
  auto c = std::make_unique<Client>(conn);
  c->ClientConn = std::move(conn);
  return c;
}

base::Result<std::unique_ptr<Client>> NewLocalClient(const std::string& address,
                                                     std::ostream& errOut) {
  // A local runtime speaks plain gRPC only.
  auto conn = TRY(client::grpchelper::Dial(address, /*insecure=*/true, /*grpcWeb=*/false,
                                           /*userAgent=*/"", /*debug=*/false, errOut));
  return std::make_unique<Client>(std::move(conn));
}

}  // namespace tovra::backoffice
