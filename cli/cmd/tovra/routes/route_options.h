// The options of `routes create` and `routes update`: a route spec file, or
// flags that set, add or remove single settings of a route. Apart so that the
// checks and the changes they make can be tried without a platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"

namespace tovra::cmd {

struct routeUpdateOptions : commandOptions {
  // `create` chooses the flags and checks of `routes create`, else `routes update`.
  routeUpdateOptions(App& app, bool create) : commandOptions(app), region(app), create(create) {}

  singleRegionResourceOpts region;
  const bool create;

  std::string filename;                               // --filename, -f
  std::string hostname;                               // --hostname
  std::vector<std::string> paths;                     // --path PREFIX=SERVICE
  std::vector<std::string> removePaths;               // --remove-path PREFIX
  std::vector<std::string> corsOrigins;               // --cors-origin
  std::vector<std::string> removeCorsOrigins;         // --remove-cors-origin
  std::vector<std::string> corsMethods;               // --cors-method
  std::vector<std::string> removeCorsMethods;         // --remove-cors-method
  std::string clientCASecret;                         // --client-ca-secret
  bool removeClientCASecret = false;                  // --remove-client-ca-secret
  std::string serverCertificateSecret;                // --server-certificate-secret
  bool removeServerCertificateSecret = false;         // --remove-server-certificate-secret
  std::string httpBasicRealm;                         // --http-basic-realm
  std::vector<std::string> httpBasicCredentials;      // --http-basic-credentials USER=PASSWORD
  bool removeHTTPBasic = false;                       // --remove-http-basic
  std::vector<std::string> clientCertificateSubject;  // --client-certificate-subject
  bool removeClientCertificateSubject = false;        // --remove-client-certificate-subject

  // The group's flags, then the route's; the --remove-* ones only for update.
  void addFlags(cmdline::FlagSet& flags);
  base::Result<void> validate(Command&, const Args&) { return validateOptions(); }
  base::Result<void> run(Command& cmd, const Args& args);

  // The group's resolution, then the checks of the flags' combination; the
  // first problem is the error.
  base::Result<void> validateOptions();
  // The checks of the flags' combination alone.
  base::Result<void> checkFieldOptions() const;
  // Whether any flag that sets, adds or removes a setting was given.
  bool fieldsGiven() const;
  // The spec from --filename (keeping the route's sync mode), or the field
  // flags' changes to it.
  base::Result<void> applyOptions(deployment::v1alpha1::TovraRoute& route) const;
  // The field flags' changes, in a fixed order: host, paths, CORS, TLS, HTTP
  // basic, client certificate subjects. On an error `spec` may be half done.
  base::Result<void> applyFieldOptions(deployment::v1alpha1::TovraRouteSpec& spec) const;

  base::Result<void> createRoute(const RegionTarget& target, const std::string& name);
  base::Result<void> updateRoute(const RegionTarget& target, const std::string& name);
};

// The entry of an HTTP basic password: "sha256:" and the base64 of the
// SHA-256 digest of `password`.
std::string httpBasicPasswordHash(std::string_view password);

// The route spec file: the spec's JSON form as YAML, keys sorted, without
// the sync mode.
base::Result<std::string> routeSpecToYAML(const deployment::v1alpha1::TovraRouteSpec& spec);
// Replaces the route's whole spec with the one read from a route spec file,
// keeping its sync mode. Keys that name no field are dropped and keys match
// fields without regard to case, as people write such files.
base::Result<void> readRouteSpecFromFile(deployment::v1alpha1::TovraRoute& route,
                                         const std::string& path);
base::Result<void> yamlBytesToRoute(deployment::v1alpha1::TovraRoute& route,
                                    std::string_view bytes);

// Makes the route's host one of the project's hostnames, after the route was
// written; prints what the user must do for a new one.
base::Result<void> checkAndAddHostname(App& app, const client::ConfiguredK8sClient& k8s,
                                       const deployment::v1alpha1::TovraRouteSpec& spec);

}  // namespace tovra::cmd
