#include "cli/cmd/tovra/settings.h"

#include "cli/internal/client/k8s.h"
#include "operators/deployment/apis/tovra/v1alpha1/common.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {

namespace {
base::Result<void> notYet() { return base::failf("not implemented yet"); }
}  // namespace

cmdline::RunFunc preRunCheck(cmdline::RunFunc check) { return check; }

void projectOpts::addFlags(cmdline::FlagSet&) {}
base::Result<void> projectOpts::resolve(App&) { return notYet(); }

multiRegionResourceOpts::multiRegionResourceOpts() = default;
multiRegionResourceOpts::~multiRegionResourceOpts() = default;
void multiRegionResourceOpts::addFlags(cmdline::FlagSet& flags) { projectOpts::addFlags(flags); }
base::Result<void> multiRegionResourceOpts::resolve(App&) { return notYet(); }
base::Result<client::ConfiguredK8sClient> multiRegionResourceOpts::getK8sClient(App&) {
  return base::failf("not implemented yet");
}

void allRegionsResourceOpts::addFlags(cmdline::FlagSet& flags) {
  multiRegionResourceOpts::addFlags(flags);
}
base::Result<void> allRegionsResourceOpts::resolve(App&) { return notYet(); }
base::Result<void> allRegionsResourceOpts::validate(App& app, cmdline::Command&,
                                                    const cmdline::Args&) {
  return resolve(app);
}
cmdline::RunFunc allRegionsResourceOpts::preRunCheck(App&) { return nullptr; }
cmdline::RunFunc allRegionsResourceOpts::toCommand(App&, Body) { return nullptr; }
base::Result<void> allRegionsResourceOpts::withK8sClient(App&, const K8sFunc&) { return notYet(); }
base::Result<void> allRegionsResourceOpts::validateAllRegionsResourceSync(
    App&, const deployment::v1alpha1::SyncableResource&, std::string_view) {
  return notYet();
}
base::Result<void> allRegionsResourceOpts::validateDeleteResourceSync(
    App& app, const deployment::v1alpha1::SyncableResource& r) {
  return validateAllRegionsResourceSync(app, r, "delete");
}

void singleRegionResourceOpts::addFlags(cmdline::FlagSet& flags) {
  multiRegionResourceOpts::addFlags(flags);
}
base::Result<void> singleRegionResourceOpts::resolve(App&) { return notYet(); }
base::Result<void> singleRegionResourceOpts::validate(App& app, cmdline::Command&,
                                                      const cmdline::Args&) {
  return resolve(app);
}
cmdline::RunFunc singleRegionResourceOpts::preRunCheck(App&) { return nullptr; }
cmdline::RunFunc singleRegionResourceOpts::toCommand(App&, Body) { return nullptr; }
base::Result<void> singleRegionResourceOpts::withK8sClient(App&, const K8sFunc&) {
  return notYet();
}
std::string singleRegionResourceOpts::getPrimaryRegionName() const { return ""; }
base::Result<void> singleRegionResourceOpts::validateAndUpdateResourceSync(
    App&, deployment::v1alpha1::SyncableResource&) {
  return notYet();
}
void singleRegionResourceOpts::initResourceSync(deployment::v1alpha1::SyncableResource&) const {}

void addProjectAndOwnerFlags(cmdline::FlagSet&) {}
void RequiresOrganizationUsage(App&, cmdline::Command&, std::string_view) {}
base::Result<void> organizationUsage(App&, cmdline::Command&) { return notYet(); }

base::Result<names::ProjectName> currentProject(App&, cmdline::Command&) {
  return base::failf("not implemented yet");
}
base::Result<config::CachedProject> currentCachedProject(App&, cmdline::Command&) {
  return base::failf("not implemented yet");
}
base::Result<names::OrganizationName> currentOrganization(App&, cmdline::Command&) {
  return base::failf("not implemented yet");
}
base::Result<names::UserName> findUser(App&, cmdline::Command&, const names::UserName&,
                                       const std::string&, const std::string&,
                                       const names::OrganizationName&) {
  return base::failf("not implemented yet");
}
base::Result<names::ProjectName> getProjectByIDOrName(App&, std::string_view) {
  return base::failf("not implemented yet");
}
base::Result<names::OrganizationName> getOrganizationByIDOrName(App&, std::string_view) {
  return base::failf("not implemented yet");
}
base::Result<config::OrganizationLookup> getOrganizationInfoByIDOrName(App&, std::string_view) {
  return base::failf("not implemented yet");
}
names::ProjectName maybeCurrentProject(App&, cmdline::Command&) { return {}; }
void handleK8sServiceError(App&, const names::ProjectName&, const base::Error&) {}
void runErrorHook(App&, cmdline::Command&, const base::Error&) {}

const std::vector<transformRule>& transformRules() {
  static const std::vector<transformRule> rules;
  return rules;
}

}  // namespace tovra::cmd
