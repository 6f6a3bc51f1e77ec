/*
 * Builds the client, whose stubs share one connection, and prepares the context that each call
 * travels with: a timeout, the command line as metadata and, depending on the credential, a bearer
 * token. Calls with the access credential pass through addAuth to GetCachedAccessToken, which
 * reuses the token kept in the config or has GetAccessToken fetch a new one and saves it. That
 * fetch authenticates with the refresh token, which keeps it from depending on the access token it
 * is about to create. The system roles token is cached in the same way under a mutex of its own.
 */
#include "cli/internal/client/client.h"

#include <limits>

#include "cli/internal/client/calls.h"
#include "cli/internal/config/config.h"
#include "tovra/admin/v1alpha/admin.tovra.pb.h"
#include "tovra/auth/v1alpha/auth.tovra.pb.h"
#include "tovra/billing/v1alpha/trial.tovra.pb.h"
#include "tovra/organizations/v1alpha/organizations.tovra.pb.h"
#include "tovra/projects/v1alpha/projects.tovra.pb.h"
#include "tovra/users/v1alpha/users.tovra.pb.h"

namespace tovra::client {

namespace {
// An empty type that serves as a marker: IsAuthTokenMissing recognises the error by this detail,
// so the message can be reworded without breaking the check.
struct AuthTokenMissing {};
// At 12:00 a token that expires at 12:04 is replaced, while one that expires at 12:05 is still
// used.
constexpr auto renewalMargin = std::chrono::minutes(5);

// A token that expires within the margin is renewed; exactly at the margin it
// still serves.
bool needsRenewal(const config::CachedToken& cached, Time now) {
  // An empty token means nothing is cached, and its expiry is then not looked at.
  return cached.token.empty() || now + renewalMargin > cached.expiry;
}
}  // namespace

const base::Error ErrAuthTokenMissing = base::Error::withDetail(
    "the Tovra CLI lacks authentication (use 'tovra auth login' to connect)", AuthTokenMissing{});

bool IsAuthTokenMissing(const base::Error& err) { return err.as<AuthTokenMissing>() != nullptr; }

std::optional<Time> timeFromTimestamp(const google::protobuf::Timestamp& ts) {
  // Years 1 to 9999, narrowed to the span of a nanosecond time point.
  constexpr int64_t minSeconds = -62135596800, maxSeconds = 253402300799;
  // With a 64-bit count of nanoseconds this gives 9223372035 seconds, in April 2262, so it is
  // tighter than the year limits at both ends. Without it the conversion in the last line could
  // overflow.
  constexpr int64_t span = std::numeric_limits<Time::rep>::max() / 1'000'000'000 - 1;
  int64_t s = ts.seconds();
  if (s < minSeconds || s > maxSeconds || s < -span || s > span) return std::nullopt;
  // Nanoseconds outside their range make the timestamp invalid, but valid ones are dropped: 10 s
  // and 900000000 ns gives 10 s. The result is thus never later than the timestamp, and a token
  // never seems to live longer than it does.
  if (ts.nanos() < 0 || ts.nanos() >= 1'000'000'000) return std::nullopt;
  return Time(std::chrono::seconds(s));
}

namespace {

// The command line travels with every call, where the peer takes a few KiB
// of metadata in all: a longer one is cut, after a whole character, and
// marked as cut.
std::string commandText(std::string_view line) {
  // The limit applies to the text as MetadataText returns it, which can differ in length from the
  // raw line.
  constexpr size_t kMax = 2048;
  constexpr std::string_view kCut = "...(cut)";
  std::string text = grpchelper::MetadataText(line);
  if (text.size() <= kMax) return text;
  // These count different things: kept is raw bytes of the line, used is the size of the same part
  // after MetadataText.
  size_t kept = 0, used = 0;
  while (kept < line.size()) {
    // Extends over UTF-8 continuation bytes, those of the form 10xxxxxx, so a two-byte character
    // such as C3 A9 is kept or dropped as a whole.
    size_t end = kept + 1;
    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
    size_t size = grpchelper::MetadataText(line.substr(kept, end - kept)).size();
    // The marker has 8 characters, which leaves 2040 for the text before it.
    if (used + size > kMax - kCut.size()) break;
    used += size;
    kept = end;
  }
  // Converts the kept part in one go. The total stays within the limit as long as MetadataText
  // treats each character independently of its neighbours.
  return grpchelper::MetadataText(line.substr(0, kept)) + std::string(kCut);
}

}  // namespace

std::string uiBaseURL(std::string_view host) {
  std::string_view name = host.substr(0, host.find(':'));
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return "this is broken";
  return fmt::format("https://console.{}", name.substr(dot + 1));
}

// Sets up options and clock only. The connection and the stubs are filled in by New, so a client
// is not usable before that has finished.
Client::Client(config::Config& config, std::chrono::nanoseconds timeout, Options options)
    : timeout_(timeout), config_(config), options_(std::move(options)) {
  // A caller may supply its own clock, which then decides when cached tokens count as expired.
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::New(std::string host, bool insecure, bool grpcWeb,
                                                  std::chrono::nanoseconds timeout,
                                                  config::Config& config, std::string name,
                                                  bool debug, std::string version,
                                                  std::string commandArgs,
                                                  std::string actualCommandArgs, Options options) {
  std::unique_ptr<Client> c(new Client(config, timeout, std::move(options)));
  // Must be set before Dial, which takes it as an argument.
  c->UserAgent = fmt::format("{}/{} ({}; {})", name, version, "linux", "amd64");
  // A connection given in the options is used as it is and nothing is dialled. The host then still
  // determines Host and UIBaseURL.
  c->conn_ =
      c->options_.connection
          ? c->options_.connection
          : TRY(grpchelper::Dial(host, insecure, grpcWeb, c->UserAgent, debug, c->options_.errOut));
  c->usersClient_ = std::make_unique<users::v1alpha::UsersClient>(c->conn_);
  c->projectsClient_ = std::make_unique<projects::v1alpha::ProjectsClient>(c->conn_);
  c->adminClient_ = std::make_unique<admin::v1alpha::AdminClient>(c->conn_);
  c->organizationsClient_ = std::make_unique<organizations::v1alpha::OrganizationsClient>(c->conn_);
  c->authClient_ = std::make_unique<auth::v1alpha::AuthClient>(c->conn_);
  c->trialClient_ = std::make_unique<billing::v1alpha::TrialClient>(c->conn_);
  // Has to precede the next line, which moves host away.
  c->UIBaseURL = uiBaseURL(host);
  c->Host = std::move(host);
  c->Insecure = insecure;
  c->GRPCWeb = grpcWeb;
  c->Debug = debug;
  // They also go out as headers of the regional API, so in the same safe form.
  c->CommandArgs = commandText(commandArgs);
  c->ActualCommandArgs = commandText(actualCommandArgs);
  return c;
}

ScopedContext Client::contextWithTimeout(std::chrono::nanoseconds d) const {
  CallContext ctx = CallContext::withTimeout(d);
  ctx.appendMetadata("Cli-Command-Args", CommandArgs);
  ctx.appendMetadata("Cli-Command-Actual-Args", ActualCommandArgs);
  return ScopedContext(std::move(ctx));
}

ScopedContext Client::contextWithToken(const std::string& token) const {
  ScopedContext ctx = contextWithTimeout(timeout_);
  ctx.get().appendMetadata("Authorization", "bearer " + token);
  return ctx;
}

// Without a stored refresh token this fails before any request is sent, with the error that
// IsAuthTokenMissing recognises.
base::Result<ScopedContext> Client::refreshTokenContext() const {
  std::string token = config_.GetRefreshToken();
  if (token.empty()) return base::fail(ErrAuthTokenMissing);
  return contextWithToken(token);
}

// May itself make a remote call, because the cached token can be due for renewal. A failure there
// ends the caller's operation before its own request is sent.
base::Result<void> Client::addAuth(CallContext& ctx) {
  Token access = TRY(GetCachedAccessToken());
  ctx.appendMetadata("Authorization", "bearer " + access.token);
  return {};
}

base::Result<ScopedContext> Client::authedContext() {
  ScopedContext ctx = contextWithTimeout(timeout_);
  TRY(addAuth(ctx.get()));
  return ctx;
}

base::Result<ScopedContext> Client::authedContextWithTimeout(std::chrono::nanoseconds d) {
  ScopedContext ctx(CallContext::withTimeout(d));
  TRY(addAuth(ctx.get()));
  return ctx;
}

base::Result<ScopedContext> Client::contextFor(Credential credential) {
  switch (credential) {
    case Credential::Access:
      return authedContext();
    case Credential::Refresh:
      return refreshTokenContext();
    case Credential::None:
      break;
  }
  return contextWithTimeout(timeout_);
}

// The lock is held through check, fetch and save, so when several threads find the token expired,
// one renews it and the others then read the saved one.
base::Result<Token> Client::GetCachedAccessToken() {
  std::lock_guard lock(accessTokenMu_);
  config::CachedToken cached = config_.GetAccessToken();
  if (!needsRenewal(cached, now())) {
    if (Debug) errOut() << "DEBUG: Using cached access token\n";
    return Token{cached.token, cached.expiry};
  }
  if (Debug) errOut() << "DEBUG: Access token expired or not set, fetching new token\n";
  // Runs with accessTokenMu_ held, so GetAccessToken must keep using the refresh credential: the
  // access credential would lead back here and lock the same mutex again.
  Token fresh = TRY(GetAccessToken());
  // If saving fails the whole call fails, and the new token is not returned.
  TRY(config_.SaveAccessToken(fresh.token, fresh.expiry));
  return fresh;
}

base::Result<Token> Client::GetAccessToken() {
  auto reply = TRY(call<Credential::Refresh>(&auth::v1alpha::AuthClient::CreateAccessToken, {},
                                             "unable to create token: {}"));
  Time expiry = TRY(expiryOf(reply, "unable to create token"));
  return Token{reply.token(), expiry};
}

base::Result<auth::v1alpha::CurrentToken> Client::GetCurrentToken() {
  return call<Credential::Refresh>(&auth::v1alpha::AuthClient::GetCurrentToken, {},
                                   "unable to get current token: {}");
}

base::Result<std::pair<auth::v1alpha::ContainerRegistryToken, Time>>
Client::CreateContainerRegistryToken() {
  auto reply =
      TRY(call<Credential::Refresh>(&auth::v1alpha::AuthClient::CreateContainerRegistryToken, {},
                                    "unable to create container registry token: {}"));
  Time expiry = TRY(expiryOf(reply, "unable to create container registry token"));
  // The expiry was read before this point because the reply is moved into the pair here.
  return std::pair{std::move(reply), expiry};
}

// Follows GetCachedAccessToken but returns just the token text. Its separate mutex means that
// reading a cached access token does not wait for a system roles renewal.
base::Result<std::string> Client::AdminGetCachedSystemRolesToken() {
  std::lock_guard lock(systemRolesTokenMu_);
  config::CachedToken cached = config_.GetSystemRolesToken();
  if (!needsRenewal(cached, now())) return cached.token;
  Token fresh = TRY(AdminCreateSystemRolesToken());
  TRY(config_.SaveSystemRolesToken(fresh.token, fresh.expiry));
  return fresh.token;
}

base::Result<Token> Client::AdminCreateSystemRolesToken() {
  // The remote error's text alone.
  auto reply = TRY(call(&admin::v1alpha::AdminClient::CreateSystemRolesToken, {}, "{}"));
  Time expiry = TRY(expiryOf(reply, "unable to create system roles token"));
  return Token{reply.token(), expiry};
}

base::Result<void> Client::Track() {
  TRY(call(&users::v1alpha::UsersClient::Track, {}, "unable to track: {}"));
  return {};
}

// Asks for the token on each request instead of storing it, so a renewed one is picked up without
// rebuilding the credentials. The result does not depend on the context or the URI.
base::Result<std::map<std::string, std::string>> AccessTokenCredentials::GetRequestMetadata(
    const CallContext& /*ctx*/, const std::vector<std::string>& /*uri*/) {
  Token access = TRY(managementClient.GetCachedAccessToken());
  return std::map<std::string, std::string>{{"authorization", "Bearer " + access.token}};
}

}  // namespace tovra::client
