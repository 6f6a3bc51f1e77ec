// The data-management connection and the metrics dashboards' administration calls against the
// test platform: where each one dials, and what every call carries.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cli/internal/client/dataplane.h"
#include "cli/internal/client/grpchelper/status.h"
#include "tests/client/testenv.h"
#include "tovra/consolegrafanasync/v1alpha/grafana_sync.pb.h"
#include "tovra/datamanagement/v1alpha/data_management.tovra.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::client {
namespace {

using testing::Env;
using testing::Transport;
namespace dm = datamanagement::v1alpha;
namespace gs = consolegrafanasync::v1alpha;
using names::ProjectName;

const std::string kSync = "/tovra.consolegrafanasync.v1alpha.GrafanaSync/";
const std::string kSystemConfig = "/tovra.admin.v1alpha.Admin/GetSystemConfig";

// The dashboards' host is the platform's TLS server; it knows p1 and a name that is none.
std::string fixture() {
  auto j = nlohmann::json::parse(testing::kFixture);
  j["management"]["admin"] = {
      {"systemConfig", {{"grafanaMetricsHostname", "${platform.grpcTls}"}}}};
  j["grafanaSync"] = {{"knownProjects", {"projects/p1", "not a project"}}};
  j["dataManagement"] = nlohmann::json::object();
  return j.dump();
}

struct DataPlane : ::testing::Test {
  Env env{Transport::GRPC, fixture()};
  std::unique_ptr<Client> client;
  static constexpr const char* kRoots = "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH";
  std::optional<std::string> savedRoots;

  void SetUp() override {
    ASSERT_TRUE(env.platform);
    // The dashboards are dialled over TLS with the system's trust, which the platform's CA
    // stands in for.
    if (const char* v = std::getenv(kRoots)) savedRoots = v;
    setenv(kRoots, env.platform->caFile().c_str(), 1);
    ASSERT_TRUE(env.conf->SaveRefreshToken("users/u1", "refresh-u1"));
    ASSERT_TRUE(env.conf->SaveAccessToken(
        "access-u1", std::chrono::system_clock::now() + std::chrono::hours(1)));
    client = env.newClient();
    ASSERT_TRUE(client);
  }
  void TearDown() override {
    if (savedRoots)
      setenv(kRoots, savedRoots->c_str(), 1);
    else
      unsetenv(kRoots);
  }
};

TEST_F(DataPlane, DashboardCallsCarryTheSystemRolesTokenBesideTheAccessToken) {
  // The host comes from the system configuration once, and is kept in the cache.
  auto known = AdminGrafanaListKnownProjects(*client);
  ASSERT_TRUE(known) << known.error().text();
  ASSERT_EQ(known->size(), 2u);
  // A name that is no project name comes back as the marker of the name check.
  EXPECT_TRUE((*known)[0].String().starts_with("<invalid")) << (*known)[0].String();
  EXPECT_EQ((*known)[1].String(), "projects/p1");
  EXPECT_EQ(env.conf->GetGrafanaHostname(),
            tests::platform::Harness::address(env.platform->ports().grpcTLS));

  std::vector<std::string> steps;
  auto record = [&](const gs::SyncProjectsProgress& p) {
    steps.push_back(fmt::format("{}/{} {}{}", p.completed(), p.total(), p.last_project_name(),
                                p.error_message().empty() ? "" : " " + p.error_message()));
  };
  ASSERT_TRUE(AdminGrafanaSyncProjects(*client, {ProjectName("projects/p2")}, record));
  EXPECT_EQ(steps, std::vector<std::string>{"1/1 projects/p2"});
  steps.clear();
  auto all = AdminGrafanaSyncAllKnownProjects(*client, record);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(steps, (std::vector<std::string>{"1/3 not a project invalid project name",
                                             "2/3 projects/p1", "3/3 projects/p2"}));

  ASSERT_TRUE(AdminGrafanaDeleteProject(*client, ProjectName("projects/p2")));
  auto again = AdminGrafanaDeleteProject(*client, ProjectName("projects/p2"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "rpc error: code = NotFound desc = project 'projects/p2' not found");
  EXPECT_EQ(grpchelper::grpcCode(again.error()), grpchelper::Code::NotFound);
  auto granted = AdminGrafanaGrantAdmin(*client);
  EXPECT_TRUE(granted) << granted.error().text();

  std::string rolesToken = env.conf->GetSystemRolesToken().token;
  ASSERT_FALSE(rolesToken.empty());
  std::vector<std::string> calls;
  for (const auto& r : env.requests()) {
    if (r.method == kSystemConfig) calls.push_back("GetSystemConfig");
    if (!r.method.starts_with(kSync)) continue;
    std::string method = r.method.substr(kSync.size());
    calls.push_back(method);
    SCOPED_TRACE(method);
    EXPECT_EQ(r.transport, "grpc-tls");
    EXPECT_EQ(nlohmann::json::parse(r.request)["authToken"], rolesToken);
    EXPECT_EQ(r.values("authorization"), std::vector<std::string>{"bearer access-u1"});
    // A synchronisation may outlast any call timeout; the other calls have the command's.
    EXPECT_EQ(r.timeoutMs.has_value(), !method.starts_with("Sync"));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"GetSystemConfig", "ListAllKnownProjects",
                                             "SyncProjects", "SyncAllKnownProjects",
                                             "DeleteProject", "DeleteProject", "GrantAdmin"}));

  // With the host cached, a new process asks the system configuration no more.
  ASSERT_TRUE(env.platform->clearRequests());
  auto later = env.newClient();
  ASSERT_TRUE(later);
  ASSERT_TRUE(AdminGrafanaGrantAdmin(*later));
  EXPECT_TRUE(env.requests(kSystemConfig).empty());
  EXPECT_EQ(env.requests(kSync + "GrantAdmin").size(), 1u);
}

TEST_F(DataPlane, DataManagementDialsTheRegionsAPIHostWithTheAccessToken) {
  projects::v1alpha::Region region;
  region.set_api_host(tests::platform::Harness::address(env.platform->ports().grpc));
  auto dataClient = NewDataManagementClient(*client, region);
  ASSERT_TRUE(dataClient) << dataClient.error().text();
  dm::ListTasksRequest request;
  request.set_parent("projects/p1");
  auto listed = (*dataClient)->ListTasks(grpchelper::CallContext(), request);
  ASSERT_TRUE(listed) << listed.error().text();
  auto sent = env.requests("/tovra.datamanagement.v1alpha.DataManagement/ListTasks");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].values("authorization"), std::vector<std::string>{"Bearer access-u1"});
  // Only the token travels: no command metadata, no deadline.
  EXPECT_TRUE(sent[0].values("cli-command-args").empty());
  EXPECT_FALSE(sent[0].timeoutMs.has_value());

  // A host without a port is dialled on 443, where nothing of the platform listens.
  region.set_api_host("127.0.0.1");
  auto unported = NewDataManagementClient(*client, region);
  ASSERT_TRUE(unported) << unported.error().text();
  auto refused = (*unported)->ListTasks(grpchelper::CallContext(), request);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("127.0.0.1:443"), std::string::npos)
      << refused.error().text();
}

}  // namespace
}  // namespace tovra::client
