// Tokens, the user's own account and the command-line login.
#include <google/protobuf/empty.pb.h>

#include <thread>

#include "tests/platform/management_state.h"
#include "tovra/admin/v1alpha/admin.pb.h"
#include "tovra/auth/v1alpha/auth.pb.h"

namespace tests::platform::management {
namespace {

namespace au = tovra::auth::v1alpha;
namespace ad = tovra::admin::v1alpha;
using google::protobuf::Empty;
using Kind = Token::Kind;

constexpr std::string_view users = "/tovra.users.v1alpha.Users/";

Time now() { return std::chrono::system_clock::now(); }

}  // namespace

// The two token-issuing styles differ in what they leave behind. CreateAccessToken hands its token
// to s.issue, while the registry and system-roles calls only return a fresh secret with its times
// and pass nothing to s.issue. Calls that list kinds, such as {Refresh, Service}, narrow which
// credential may make them.
void registerAuth(Registry& r, State& s) {
  signedIn<au::CreateAccessTokenRequest, au::AccessToken>(
      r, s, "/tovra.auth.v1alpha.Auth/CreateAccessToken", {Kind::Refresh, Kind::Service},
      [&s](const au::CreateAccessTokenRequest&, const Token& who, au::AccessToken& out) {
        Token t;
        t.kind = Kind::Access;
        t.value = s.newSecret("access-");
        t.name = who.principal + "/tokens/access/" + s.newID("a");
        t.principal = who.principal;
        // The origin records the name of the token that bought this one. GetAuthenticatedUser
        // later follows it back, so a caller holding an access token is shown the description and
        // creation time of the longer-lived token behind it.
        t.origin = who.name;
        t.scopes = who.scopes;
        t.created = now();
        t.expiry = t.created + s.accessTokenLifetime;
        // From here on the code reads `issued`, the stored token, because `t` has been moved from.
        const Token& issued = s.issue(std::move(t));
        out.set_subject(issued.principal);
        out.set_token(issued.value);
        setTime(out.mutable_created_time(), issued.created);
        // Dereferencing the optional expiry is sound here because it was set a few lines above;
        // CreateToken, which can make tokens without one, has to test it first.
        setTime(out.mutable_expire_time(), *issued.expiry);
        for (int scope : issued.scopes) out.add_scopes(static_cast<au::TokenScope>(scope));
        return Status{};
      });

  signedIn<au::GetCurrentTokenRequest, au::CurrentToken>(
      r, s, "/tovra.auth.v1alpha.Auth/GetCurrentToken", {Kind::Refresh, Kind::Service},
      [](const au::GetCurrentTokenRequest&, const Token& who, au::CurrentToken& out) {
        out.set_name(who.principal);
        out.set_token_type(who.kind == Kind::Service ? au::SERVICE : au::REFRESH);
        out.set_token_name(who.name);
        out.set_description(who.description);
        setTime(out.mutable_created_time(), who.created);
        for (int scope : who.scopes) out.add_scopes(static_cast<au::TokenScope>(scope));
        return Status{};
      });

  signedIn<au::CreateContainerRegistryTokenRequest, au::ContainerRegistryToken>(
      r, s, "/tovra.auth.v1alpha.Auth/CreateContainerRegistryToken", {Kind::Refresh, Kind::Service},
      [&s](const au::CreateContainerRegistryTokenRequest&, const Token& who,
           au::ContainerRegistryToken& out) {
        Time created = now();
        out.set_subject(who.principal);
        out.set_token(s.newSecret("registry-"));
        setTime(out.mutable_created_time(), created);
        setTime(out.mutable_expire_time(), created + s.accessTokenLifetime);
        return Status{};
      });

  signedIn<ad::CreateSystemRolesTokenRequest, ad::CreateSystemRolesTokenResponse>(
      r, s, "/tovra.admin.v1alpha.Admin/CreateSystemRolesToken",
      [&s](const ad::CreateSystemRolesTokenRequest&, const Token& who,
           ad::CreateSystemRolesTokenResponse& out) {
        User* u = s.user(who.principal);
        // Service principals and deleted users find no User, so they get the same refusal as a
        // user whose role list is empty.
        if (!u || u->systemRoles.empty())
          return Status{PermissionDenied, "the caller has no system roles"};
        Time created = now();
        out.set_user_name(u->user.name());
        out.set_email(u->user.email());
        out.set_token(s.newSecret("system-roles-"));
        setTime(out.mutable_created_time(), created);
        setTime(out.mutable_expire_time(), created + s.accessTokenLifetime);
        for (const std::string& role : u->systemRoles) out.add_role_names(role);
        return Status{};
      });
}

void registerUsers(Registry& r, State& s) {
  // The prefix already ends in a slash, so method("Track") gives
  // "/tovra.users.v1alpha.Users/Track", the full path under which gRPC addresses the call.
  auto method = [](std::string_view name) { return std::string(users) + std::string(name); };

  signedIn<Empty, Empty>(r, s, method("Track"),
                         [](const Empty&, const Token&, Empty&) { return Status{}; });

  signedIn<Empty, us::AuthenticatedUser>(
      r, s, method("GetAuthenticatedUser"),
      [&s](const Empty&, const Token& who, us::AuthenticatedUser& out) {
        User* u = s.user(who.principal);
        if (!u) return Status{PermissionDenied, who.principal + " is not a user"};
        *out.mutable_user() = u->user;
        // The name is set before the search, so a reply still names the origin when no stored
        // token carries it; only the description and creation time are then missing.
        out.mutable_token()->set_name(who.origin);
        // The map is keyed by the secret value, while an origin holds a token's name, hence the
        // scan instead of a lookup.
        for (const auto& [value, t] : s.tokens) {
          if (t.name != who.origin) continue;
          out.mutable_token()->set_description(t.description);
          setTime(out.mutable_token()->mutable_created_time(), t.created);
        }
        return Status{};
      });

  signedIn<us::ListTokensRequest, us::ListTokensResponse>(
      r, s, method("ListTokens"),
      [&s](const us::ListTokensRequest& req, const Token& who, us::ListTokensResponse& out) {
        std::vector<us::UserToken> all;
        for (const auto& [value, t] : s.tokens) {
          // Access tokens are left out even though they sit in the same map, and so are revoked
          // tokens, which stay stored with a flag.
          if (t.principal != who.principal || t.kind != Kind::Refresh || t.revoked) continue;
          us::UserToken ut;
          ut.set_name(t.name);
          ut.set_description(t.description);
          setTime(ut.mutable_created_time(), t.created);
          for (int scope : t.scopes) ut.add_scopes(static_cast<au::TokenScope>(scope));
          all.push_back(std::move(ut));
        }
        // Sorting by name gives the pages an order that doesn't depend on the secret values the
        // map is keyed by, so a later page continues where the one before it ended.
        std::sort(all.begin(), all.end(),
                  [](const auto& a, const auto& b) { return a.name() < b.name(); });
        return s.page(all, req, out.mutable_tokens(), out);
      });

  signedIn<us::DeleteTokenRequest, Empty>(
      r, s, method("DeleteToken"),
      [&s](const us::DeleteTokenRequest& req, const Token& who, Empty&) {
        for (auto& [value, t] : s.tokens) {
          // A revoked token is passed over as if absent, so deleting the same name twice answers
          // NotFound the second time.
          if (t.name != req.name() || t.revoked) continue;
          // Ownership is tested only once the name has matched: an unknown name gives NotFound,
          // another user's token PermissionDenied and stays usable.
          if (t.principal != who.principal)
            return Status{PermissionDenied, "the token belongs to another user"};
          // The entry is flagged, not erased, so GetAuthenticatedUser can still describe it as the
          // origin of access tokens issued from it.
          t.revoked = true;
          return Status{};
        }
        return Status{NotFound, "token " + req.name() + " not found"};
      });

  signedIn<us::CreateTokenRequest, us::UserTokenValue>(
      r, s, method("CreateToken"), {Kind::Refresh},
      [&s](const us::CreateTokenRequest& req, const Token& who, us::UserTokenValue& out) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // Whatever is not ACCESS, an unset type included, makes a refresh token. This one flag
        // then decides the kind, the prefix of the secret, the name's path and whether the token
        // expires. The field is deprecated, so the warning is silenced for this read alone.
        bool access = req.token_type() == us::ACCESS;
#pragma GCC diagnostic pop
        Token t;
        t.kind = access ? Kind::Access : Kind::Refresh;
        t.value = s.newSecret(access ? "access-" : "refresh-");
        t.name = who.principal + (access ? "/tokens/access/" : "/tokens/refresh/") + s.newID("t");
        t.principal = who.principal;
        t.origin = who.name;
        t.description = req.description();
        // The scopes come from the request here, whereas CreateAccessToken copies those of the
        // calling token.
        for (int scope : req.scopes()) t.scopes.push_back(scope);
        t.created = now();
        // A refresh token keeps an empty expiry, and the reply then carries no expire_time.
        if (access) t.expiry = t.created + s.accessTokenLifetime;
        const Token& issued = s.issue(std::move(t));
        us::UserToken* ut = out.mutable_token();
        ut->set_name(issued.name);
        ut->set_description(issued.description);
        ut->set_token_type(access ? us::ACCESS : us::REFRESH);
        setTime(ut->mutable_created_time(), issued.created);
        if (issued.expiry) setTime(ut->mutable_expire_time(), *issued.expiry);
        for (int scope : issued.scopes) ut->add_scopes(static_cast<au::TokenScope>(scope));
        // The secret travels beside the token's description, not inside it; ListTokens returns
        // only the latter, so this reply is where the caller has to pick the value up.
        out.set_value(issued.value);
        return Status{};
      });

  signedIn<us::DeleteCurrentTokenRequest, Empty>(
      r, s, method("DeleteCurrentToken"), {Kind::Refresh, Kind::Service},
      [&s](const us::DeleteCurrentTokenRequest&, const Token& who, Empty&) {
        // `who` is const, so the flag is set on the stored entry, found by its secret value, which
        // is the map's key.
        s.tokens[who.value].revoked = true;
        return Status{};
      });

  signedIn<us::ResendEmailVerificationRequest, Empty>(
      r, s, method("ResendEmailVerification"),
      [&s](const us::ResendEmailVerificationRequest& req, const Token&, Empty&) {
        // Only the address is checked; nothing is sent and the user's verification token stays as
        // it was.
        if (!s.userByEmail(req.email())) return Status{NotFound, "no user with that email"};
        return Status{};
      });

  signedIn<us::VerifyEmailRequest, Empty>(
      r, s, method("VerifyEmail"),
      [&s](const us::VerifyEmailRequest& req, const Token& who, Empty&) {
        User* u = s.user(who.principal);
        // The emptiness test matters: without it, a request with an empty token would match a user
        // who has no verification pending.
        if (!u || u->emailVerificationToken.empty() ||
            u->emailVerificationToken != req.email_verification_token())
          return Status{InvalidArgument, "invalid email verification token"};
        u->user.set_email_verified(true);
        return Status{};
      });

  r.unary<us::CreatePasswordResetRequest, Empty>(
      method("CreatePasswordReset"),
      [&s](const us::CreatePasswordResetRequest& req, const CallInfo&, Empty&) {
        // Answers alike for known and unknown addresses, as a real service would.
        std::lock_guard lock(s.mu);
        // A pending reset token is kept, so asking twice leaves the first one valid. This handler
        // has no signed-in caller and takes s.mu itself, as the other r.unary handlers here do.
        if (User* u = s.userByEmail(req.email()); u && u->passwordResetToken.empty())
          u->passwordResetToken = s.newSecret("reset-");
        return Status{};
      });

  r.unary<us::ResetPasswordRequest, us::UserTokenValue>(
      method("ResetPassword"),
      [&s](const us::ResetPasswordRequest& req, const CallInfo&, us::UserTokenValue&) {
        std::lock_guard lock(s.mu);
        for (auto& [name, u] : s.users) {
          // Users with no reset pending are skipped first, or an empty token in the request would
          // match the first of them.
          if (u.passwordResetToken.empty() || u.passwordResetToken != req.token()) continue;
          u.password = req.password();
          // Clearing the token makes it good for one reset; a second try with it gets
          // InvalidArgument, and CreatePasswordReset may then make a new one.
          u.passwordResetToken.clear();
          return Status{};
        }
        return Status{InvalidArgument, "invalid password reset token"};
      });

  signedIn<us::ChangePasswordRequest, Empty>(
      r, s, method("ChangePassword"),
      [&s](const us::ChangePasswordRequest& req, const Token& who, Empty&) {
        User* u = s.user(who.principal);
        // The old password is checked before the new one is looked at, so a wrong old password
        // with an empty new one answers PermissionDenied.
        if (!u || u->password != req.old_password())
          return Status{PermissionDenied, "wrong password"};
        if (req.new_password().empty()) return Status{InvalidArgument, "empty password"};
        u->password = req.new_password();
        return Status{};
      });

  signedIn<us::ListRegionsRequest, us::ListRegionsResponse>(
      r, s, method("ListRegions"),
      [&s](const us::ListRegionsRequest& req, const Token& who, us::ListRegionsResponse& out) {
        for (const us::Region& region : s.userRegions) {
          const std::string& owner = region.organization_id();
          // A region without an owner is listed for everyone. For the others, an organization_id
          // in the request is compared with the owner; with none given, the caller's membership
          // decides. A region owned by "o1" is then looked up as "organizations/o1", and stays
          // hidden if no such organization exists.
          bool open = owner.empty();
          if (!req.organization_id().empty()) {
            open = open || owner == req.organization_id();
          } else if (const Organization* o = s.organization("organizations/" + owner)) {
            open = open || s.isMember(*o, who.principal);
          }
          if (open) *out.add_regions() = region;
        }
        return Status{};
      });

  r.unary<us::CreateUserRequest, us::CreateUserResponse>(
      method("CreateUser"),
      [&s](const us::CreateUserRequest& req, const CallInfo&, us::CreateUserResponse& out) {
        // The lock spans the email check and the insertion, so two simultaneous calls with one
        // email can't both pass the check.
        std::lock_guard lock(s.mu);
        if (req.user().email().empty()) return Status{InvalidArgument, "an email is required"};
        if (s.userByEmail(req.user().email()))
          return Status{AlreadyExists, "a user with that email exists"};
        if (!req.has_password() || req.password().password().empty())
          return Status{InvalidArgument, "a password is required"};
        User u;
        u.user = req.user();
        // This replaces any name the request carried; the name is also the key in s.users, so it
        // must be set before the user is stored.
        u.user.set_name("users/" + s.newID("u"));
        u.password = req.password().password();
        *out.mutable_user() = u.user;
        // Moving `u` in the same statement is fine: the key is read and its slot found before the
        // move assignment runs.
        s.users[u.user.name()] = std::move(u);
        return Status{};
      });

  r.unary<us::CreateCliLoginRequest, us::CliLogin>(
      method("CreateCliLogin"),
      [&s](const us::CreateCliLoginRequest& req, const CallInfo&, us::CliLogin& out) {
        std::lock_guard lock(s.mu);
        CliLogin l;
        // One id serves both the resource name and the console URL, so the page at /cli-login/<id>
        // can tell which login to authorize or deny.
        std::string id = s.newID("login-");
        l.created = now();
        l.login.set_name("clilogins/" + id);
        l.login.set_hostname(req.hostname());
        l.login.set_ip("127.0.0.1");
        setTime(l.login.mutable_expire_time(), l.created + s.cliLoginLifetime);
        l.login.set_ui_redirect_url(s.consoleURL + "/cli-login/" + id);
        // The reply is copied before the record is moved into s.logins.
        out = l.login;
        s.logins.push_back(std::move(l));
        return Status{};
      });

  // Waits for the outcome until the login lapses. A fixture that names a user
  // for automatic approval approves each login after a short delay.
  r.add(method("WatchCliLoginResult"),
        [&s](const google::protobuf::Message& message, const CallInfo&, Replies& out) {
          const auto& req = static_cast<const us::WatchCliLoginResultRequest&>(message);
          // A unique_lock, since the wait below must release the mutex and the lock is dropped
          // early before sending.
          std::unique_lock lock(s.mu);
          for (;;) {
            // Looked up again on each pass: while the wait has the mutex released, other handlers
            // may add to s.logins, so a pointer from the previous pass must not be reused.
            CliLogin* l = s.login(req.name());
            if (!l) return Status{NotFound, "login " + req.name() + " not found"};
            Time t = now();
            // Automatic approval is done by the watching call itself, on the first pass at or
            // after created + autoApproveDelay. A login already approved or denied by hand is no
            // longer Pending and is left alone.
            if (l->state == CliLogin::State::Pending && !s.autoApproveUser.empty() &&
                t >= l->created + s.autoApproveDelay)
              s.approve(*l, s.autoApproveUser);
            // The outcome is tested before the expiry, so a login decided in time is still
            // reported to a watcher that arrives after it has lapsed.
            if (l->state != CliLogin::State::Pending) {
              us::CliLoginResult result;
              result.set_name(l->login.name());
              if (l->state == CliLogin::State::Approved)
                *result.mutable_token() = l->token;
              else
                result.set_denied_reason(l->reason);
              // The result is already a copy, so the lock can go before send, and a slow reader
              // doesn't hold up other handlers.
              lock.unlock();
              out.send(result);
              return Status{};
            }
            // Only whole seconds are read, so the wait may end up to a second early: an expiry of
            // 15.7 s counts as 15 s.
            Time expiry = Time(std::chrono::seconds(l->login.expire_time().seconds()));
            if (t >= expiry) return Status{DeadlineExceeded, "the login has expired"};
            // Status 1 is gRPC's CANCELLED.
            if (out.cancelled()) return Status{1, "the caller went away"};
            // The 20 ms limit keeps the loop turning without a notification, because the passing
            // of time and the caller's cancellation have to be noticed too.
            s.changed.wait_for(lock, std::chrono::milliseconds(20));
          }
        });

  signedIn<us::AuthorizeCliLoginRequest, Empty>(
      r, s, method("AuthorizeCliLogin"),
      [&s](const us::AuthorizeCliLoginRequest& req, const Token& who, Empty&) {
        CliLogin* l = s.login(req.name());
        if (!l) return Status{NotFound, "login " + req.name() + " not found"};
        // The login is approved for the caller's own principal; the request names only the login.
        return s.approve(*l, who.principal);
      });

  signedIn<us::DenyCliLoginRequest, Empty>(
      r, s, method("DenyCliLogin"), [&s](const us::DenyCliLoginRequest& req, const Token&, Empty&) {
        CliLogin* l = s.login(req.name());
        if (!l) return Status{NotFound, "login " + req.name() + " not found"};
        return s.deny(*l, req.reason());
      });
}

}  // namespace tests::platform::management
