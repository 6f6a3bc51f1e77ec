/*
 * Reaches two services beside the management API: a region's data management, whose stub is handed
 * to the caller, and the dashboard synchronisation, whose stub stays inside each function. Each
 * AdminGrafana function first takes a stub and a system-roles token from getGrafanaClientAndToken,
 * then builds a context with the user's authorisation, puts the token in the request and makes one
 * call. A dashboard request thus carries two tokens, one in its message and one in its metadata.
 * The two synchronisations use a context without deadline and drain a stream through readProgress.
 * A failing step ends the function at once through TRY.
 */
#include "cli/internal/client/dataplane.h"

#include "cli/internal/client/admin.h"

#include <google/protobuf/empty.pb.h>

#include "cli/internal/config/config.h"
#include "tovra/admin/v1alpha/admin.pb.h"
#include "tovra/consolegrafanasync/v1alpha/grafana_sync.tovra.pb.h"
#include "tovra/datamanagement/v1alpha/data_management.tovra.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::client {

namespace gs = consolegrafanasync::v1alpha;

namespace {

// `host` with port 443 when it names none.
std::string withDefaultPort(std::string host) {
  if (host.find(':') == std::string::npos) host += ":443";
  return host;
}

// Reads a dashboard synchronisation stream to its end, handing each step to `callback`.
template <class Stream>
base::Result<void> readProgress(Stream& stream, const SyncProgressCallback& callback) {
  while (true) {
    // A stream that fails midway returns its error here, after the earlier steps have already
    // reached the callback.
    auto next = TRY(stream.Recv());
    if (!next) return {};
    // An empty callback is allowed; the stream is still read to its end, so a late failure still
    // reaches the caller.
    if (callback) callback(*next);
  }
}

// The dashboards' stub at the host of the system configuration (cached in
// "grafana-hostname"), over TLS, and the system-roles token for its requests.
base::Result<std::pair<std::unique_ptr<gs::GrafanaSyncClient>, std::string>>
getGrafanaClientAndToken(Client& client) {
  std::string host = client.config().GetGrafanaHostname();
  // Only an empty cached name leads to the system configuration. While the cache returns a name, a
  // host changed there goes unnoticed.
  if (host.empty()) {
    admin::v1alpha::SystemConfig system = TRY(Admin(client).AdminGetSystemConfig());
    // Saved before the host is dialled; if saving fails, the whole call fails with that error.
    TRY(client.config().SaveGrafanaHostname(system.grafana_metrics_hostname()));
    host = system.grafana_metrics_hostname();
  }
  std::string token = TRY(client.AdminGetCachedSystemRolesToken());
  // The dashboards are always reached over TLS; no token of the user travels as credentials.
  auto conn = TRY(grpchelper::Dial(withDefaultPort(host), /*insecure=*/false, /*grpcWeb=*/false,
                                   /*userAgent=*/"", /*debug=*/false, client.errOut()));
  // The connection moves into the stub, and nothing keeps it for the next call: each dashboard
  // function dials anew.
  return std::pair{std::make_unique<gs::GrafanaSyncClient>(std::move(conn)), std::move(token)};
}

}  // namespace

base::Result<std::unique_ptr<datamanagement::v1alpha::DataManagementClient>>
NewDataManagementClient(Client& client, const projects::v1alpha::Region& region) {
  auto credentials = std::make_shared<AccessTokenCredentials>(client);
  // Transport, user agent and tracing follow the client's settings, unlike the fixed ones of the
  // dashboards. Dial opens no socket, so an unreachable region shows only on the stub's first
  // call. gRPC-Web uses just the first credential, which is enough for the one given here.
  auto conn =
      TRY(grpchelper::Dial(withDefaultPort(region.api_host()), client.Insecure, client.GRPCWeb,
                           client.UserAgent, client.Debug, client.errOut(), {credentials}));
  return std::make_unique<datamanagement::v1alpha::DataManagementClient>(std::move(conn));
}

base::Result<std::vector<names::ProjectName>> AdminGrafanaListKnownProjects(Client& client) {
  auto [grafana, token] = TRY(getGrafanaClientAndToken(client));
  ScopedContext ctx = TRY(client.authedContext());
  gs::ListAllKnownProjectsRequest request;
  request.set_auth_token(token);
  auto reply = TRY(grafana->ListAllKnownProjects(ctx, request));
  std::vector<names::ProjectName> out;
  // A name that fails the check becomes a marker starting with "<invalid" instead of ending the
  // call, so the result has one entry for each name of the reply.
  for (const std::string& name : reply.project_names()) out.push_back(names::Project(name));
  return out;
}

base::Result<void> AdminGrafanaSyncProjects(Client& client,
                                            const std::vector<names::ProjectName>& projects,
                                            const SyncProgressCallback& callback) {
  auto [grafana, token] = TRY(getGrafanaClientAndToken(client));
  // A synchronisation may take longer than any call timeout.
  ScopedContext ctx{CallContext()};
  // authedContext would bring the command's timeout along, so the authorisation is added to a bare
  // context instead.
  TRY(client.addAuth(ctx.get()));
  gs::SyncProjectsRequest request;
  request.set_auth_token(token);
  for (const names::ProjectName& p : projects) request.add_project_names(p.String());
  auto stream = TRY(grafana->SyncProjects(ctx, request));
  // Drained before returning, while the stub and the context are still alive as locals.
  return readProgress(stream, callback);
}

base::Result<void> AdminGrafanaSyncAllKnownProjects(Client& client,
                                                    const SyncProgressCallback& callback) {
  auto [grafana, token] = TRY(getGrafanaClientAndToken(client));
  ScopedContext ctx{CallContext()};
  TRY(client.addAuth(ctx.get()));
  // The request names no project: the service picks them, and the totals in the progress steps
  // come from it.
  gs::SyncAllKnownProjectsRequest request;
  request.set_auth_token(token);
  auto stream = TRY(grafana->SyncAllKnownProjects(ctx, request));
  return readProgress(stream, callback);
}

base::Result<void> AdminGrafanaDeleteProject(Client& client, const names::ProjectName& project) {
  auto [grafana, token] = TRY(getGrafanaClientAndToken(client));
  ScopedContext ctx = TRY(client.authedContext());
  gs::DeleteProjectRequest request;
  request.set_auth_token(token);
  request.set_project_name(project.String());
  // Deleting a project twice is not silently accepted: the service's NotFound comes back as the
  // error.
  TRY(grafana->DeleteProject(ctx, request));
  return {};
}

base::Result<void> AdminGrafanaGrantAdmin(Client& client) {
  auto [grafana, token] = TRY(getGrafanaClientAndToken(client));
  ScopedContext ctx = TRY(client.authedContext());
  gs::GrantAdminRequest request;
  request.set_auth_token(token);
  TRY(grafana->GrantAdmin(ctx, request));
  return {};
}

}  // namespace tovra::client
