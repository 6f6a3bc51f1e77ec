// The management API client: one per process, made by the pre-run step and
// shared by all code of the command. It owns the one management connection
// and the six service stubs over it, makes the call contexts of every call
// (deadline, the two command metadata entries, the bearer token), keeps the
// short-lived access token fresh in the cache file. The remote operations are
// methods of the part of the API they serve, each over a client:
// organizations.h, projects.h, users.h, admin.h; this header keeps the tokens.
//
// Messages are only declared here, so that including this header stays cheap;
// a caller includes the generated header of the messages it reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/client/grpchelper/connection.h"
#include "cli/internal/names/names.h"
#include "lib/base/error.h"

namespace google::protobuf {
class FieldMask;
}
namespace tovra::config {
class Config;
}
namespace tovra::auth::v1alpha {
class AuthClient;
class ContainerRegistryToken;
class CurrentToken;
enum TokenScope : int;
}  // namespace tovra::auth::v1alpha
namespace tovra::users::v1alpha {
class UsersClient;
class AuthenticatedUser;
class CliLogin;
class Region;
class User;
class UserToken;
class UserTokenValue;
class AuthenticationMethod;
class ListAuthenticationMethodsResponse;
}  // namespace tovra::users::v1alpha
namespace tovra::projects::v1alpha {
class ProjectsClient;
class DockerCredentials;
class GetBrokerConfigResponse;
class Hostname;
class Invitation;
class ListHostnamesResponse;
class ListTokensResponse;
class Project;
class Region;
class Role;
class RoleBinding;
class ServiceTokenValue;
class SetBrokerConfigRequest;
}  // namespace tovra::projects::v1alpha
namespace tovra::organizations::v1alpha {
class OrganizationsClient;
class AuthenticationDomain;
class Invitation;
class Organization;
class OrganizationAndRoles;
class RoleBinding;
class SecuritySettings;
}  // namespace tovra::organizations::v1alpha
namespace tovra::admin::v1alpha {
class AdminClient;
class Admin_GetEntityAuditLogClient;
class BillingPlanApplication;
class CachedExternalAuthDetails;
class Organization;
class Projection;
class Secret;
class SystemConfig;
class SystemRoleBinding;
class User;
}  // namespace tovra::admin::v1alpha
namespace tovra::billing::v1alpha {
class TrialClient;
class BillingAccount;
class TrialUsageResponse;
}  // namespace tovra::billing::v1alpha

namespace tovra::client {

using Time = std::chrono::system_clock::time_point;
using grpchelper::CallContext;

// "the Tovra CLI lacks authentication (use 'tovra auth login' to connect)":
// a call needs the refresh token and none is known. Nothing was sent.
extern const base::Error ErrAuthTokenMissing;
bool IsAuthTokenMissing(const base::Error& err);

// A token and the point in time at which it expires.
struct Token {
  std::string token;
  Time expiry{};
};

// One page of a listing and the token of the next page ("" after the last).
template <class T>
struct Page {
  std::vector<T> items;
  std::string nextPageToken;
};

struct HTTP;

// A call context that is released (cancelled) when it goes out of scope, so a
// call's deadline ends on every way out of the method that made it.
class ScopedContext {
 public:
  explicit ScopedContext(CallContext ctx) : ctx_(std::move(ctx)) {}
  // A moved-from context shares the cancellation and must not end the call.
  ScopedContext(ScopedContext&& other) noexcept
      : ctx_(std::move(other.ctx_)), live_(std::exchange(other.live_, false)) {}
  ScopedContext& operator=(ScopedContext&&) = delete;
  ~ScopedContext() {
    if (live_) ctx_.cancel();
  }
  CallContext& get() { return ctx_; }
  operator const CallContext&() const { return ctx_; }

 private:
  CallContext ctx_;
  bool live_ = true;
};

// What the client takes from the world besides its arguments: the run's
// streams, always given; empty functions take the process's own.
struct Options {
  // Where "DEBUG:" lines and transport hints go: the run's standard error.
  std::ostream& errOut;
  // Where the progress of a projects resync goes: the run's standard output.
  std::ostream& out;
  std::function<Time()> now{};
  // The machine's host name, nothing when it cannot be read.
  std::function<std::optional<std::string>()> hostname{};
  // The management connection to use instead of dialling the host.
  std::shared_ptr<grpchelper::Connection> connection{};
};

class Client {
 public:
  // The calls of each part of the API (admin.h, organizations.h, projects.h,
  // users.h) are made as the client's own.
  friend class Admin;
  friend class Organizations;
  friend class Projects;
  friend class Users;

  // Dials the management connection (no traffic until the first call), unless
  // the options bring one, and makes the six stubs over it. A dial error is
  // returned unchanged.
  static base::Result<std::unique_ptr<Client>> New(std::string host, bool insecure, bool grpcWeb,
                                                   std::chrono::nanoseconds timeout,
                                                   config::Config& config, std::string name,
                                                   bool debug, std::string version,
                                                   std::string commandArgs,
                                                   std::string actualCommandArgs, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string Host;
  bool Insecure = false;
  bool GRPCWeb = false;
  bool Debug = false;
  // https://console.<the host without its first label>, or "this is broken".
  std::string UIBaseURL;
  // The canonical command path, "tovra services list".
  std::string CommandArgs;
  // The words as typed and the positional arguments, " svc list ".
  std::string ActualCommandArgs;
  // "tovra/2.0.61 (linux; amd64)".
  std::string UserAgent;

  std::chrono::nanoseconds timeout() const { return timeout_; }
  config::Config& config() const { return config_; }
  std::ostream& errOut() const { return options_.errOut; }

  // --- Call contexts. Each comes with its release; see ScopedContext.

  // A fresh deadline of now + d and the two command metadata entries.
  ScopedContext contextWithTimeout(std::chrono::nanoseconds d) const;
  // contextWithTimeout(timeout) with "Authorization: bearer <token>".
  ScopedContext contextWithToken(const std::string& token) const;
  // contextWithToken of the refresh token (TOVRA_TOKEN, else the context's);
  // ErrAuthTokenMissing when there is none.
  base::Result<ScopedContext> refreshTokenContext() const;
  // Adds the bearer access token, renewing it first when needed.
  base::Result<void> addAuth(CallContext& ctx);
  // contextWithTimeout(timeout), then addAuth: the deadline starts first.
  base::Result<ScopedContext> authedContext();
  // A deadline of now + d and the access token, without command metadata.
  base::Result<ScopedContext> authedContextWithTimeout(std::chrono::nanoseconds d);

  // --- Tokens.

  // The cached access token, renewed and saved when it is missing or expires
  // within five minutes. Safe from several threads: one renewal at a time.
  base::Result<Token> GetCachedAccessToken();
  // One renewal from the refresh token; nothing is cached.
  base::Result<Token> GetAccessToken();
  base::Result<auth::v1alpha::CurrentToken> GetCurrentToken();
  base::Result<std::pair<auth::v1alpha::ContainerRegistryToken, Time>>
  CreateContainerRegistryToken();
  // The cached system-roles token, renewed by the rule of the access token.
  base::Result<std::string> AdminGetCachedSystemRolesToken();
  // The remote error is returned unchanged.
  base::Result<Token> AdminCreateSystemRolesToken();

  base::Result<void> Track();

 private:
  Client(config::Config& config, std::chrono::nanoseconds timeout, Options options);
  Time now() const { return options_.now(); }

  // The token a call carries; None serves users who are not signed in.
  enum class Credential { Access, Refresh, None };
  base::Result<ScopedContext> contextFor(Credential credential);

  // A unary operation of one of the six stubs.
  template <class Stub, class Request, class Reply>
  using Method = base::Result<Reply> (Stub::*)(const CallContext&, const Request&,
                                               const grpchelper::CallOptions&) const;

  // One unary call in a context of its own (deadline, command metadata and the
  // token of `credential`). A failure reads as `context` formatted around the
  // remote error's text, the cause's text being the last argument, and keeps
  // the remote error as its cause, so its status code stays readable.
  // Defined in calls.h.
  template <Credential credential = Credential::Access, class Stub, class Request, class Reply,
            class... Args>
  base::Result<Reply> call(Method<Stub, Request, Reply> method, const Request& request,
                           fmt::format_string<Args..., const std::string&> context, Args&&... args);
  // The same in a context the caller made, for operations whose calls share
  // one deadline.
  template <class Stub, class Request, class Reply, class... Args>
  base::Result<Reply> callIn(const CallContext& ctx, Method<Stub, Request, Reply> method,
                             const Request& request,
                             fmt::format_string<Args..., const std::string&> context,
                             Args&&... args);

  // The one of the six stubs whose type is `Stub`.
  template <class Stub>
  const Stub& stub() const;

  std::shared_ptr<grpchelper::Connection> conn_;
  std::unique_ptr<users::v1alpha::UsersClient> usersClient_;
  std::unique_ptr<projects::v1alpha::ProjectsClient> projectsClient_;
  std::unique_ptr<admin::v1alpha::AdminClient> adminClient_;
  std::unique_ptr<organizations::v1alpha::OrganizationsClient> organizationsClient_;
  std::unique_ptr<auth::v1alpha::AuthClient> authClient_;
  std::unique_ptr<billing::v1alpha::TrialClient> trialClient_;
  std::chrono::nanoseconds timeout_;
  config::Config& config_;
  Options options_;
  // Renewals read, renew and save under these, so concurrent callers (the
  // per-call credentials, the service proxy's handlers) renew only once.
  std::mutex accessTokenMu_;
  std::mutex systemRolesTokenMu_;
};

// Per-call credentials of the regional endpoints: the cached access token as
// "authorization: Bearer <token>", over plain text too.
class AccessTokenCredentials : public grpchelper::PerRPCCredentials {
 public:
  explicit AccessTokenCredentials(Client& managementClient) : managementClient(managementClient) {}
  base::Result<std::map<std::string, std::string>> GetRequestMetadata(
      const CallContext& ctx, const std::vector<std::string>& uri) override;
  bool RequireTransportSecurity() const override { return false; }

  Client& managementClient;
};

// "https://console." and the host after its first label, the port dropped;
// "this is broken" for a host without a dot.
std::string uiBaseURL(std::string_view host);

}  // namespace tovra::client
