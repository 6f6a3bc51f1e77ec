/*
 * Calls about the user's own account, sent over one management client. A typical method fills a
 * request, sends it through the client's call helper with an error prefix of its own, and unpacks
 * the reply into plain values. The credential follows the call: None where the user may have no
 * usable token yet, Refresh where a token is created, the client's default elsewhere. Login
 * differs, since it waits on a stream it opens itself, and the two-step or token-specific calls
 * build their context first and pass it to callIn.
 */
#include "cli/internal/client/users.h"

#include <unistd.h>

#include <climits>

#include "cli/internal/client/calls.h"
#include "cli/internal/client/grpchelper/status.h"
#include "cli/internal/client/paging.h"
#include "cli/internal/config/config.h"
#include "tovra/users/v1alpha/users.tovra.pb.h"

namespace tovra::client {

namespace us = users::v1alpha;

namespace {

// The buffer is zeroed and gethostname is told of one byte less than it holds, so the last byte
// stays NUL even when a long name is cut off without a terminator. A failure or an empty name
// gives nullopt, which Login replaces by "localhost".
std::optional<std::string> systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

// "users/{userId}" of a user token named "users/{userId}/tokens/...".
base::Result<std::string> userOfToken(const std::string& tokenName) {
  // A name without any slash is refused, as no id can be cut from it.
  size_t first = tokenName.find('/');
  if (first == std::string::npos)
    return base::failf("unexpected user token name '{}' in the login result", tokenName);
  // For "users/u1/tokens/t9" the slashes are at 5 and 8, so two characters from position 6 are
  // taken and the result is "users/u1". Without a second slash the id runs to the end of the name.
  size_t second = tokenName.find('/', first + 1);
  return "users/" + tokenName.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                            : second - first - 1);
}

}  // namespace

// Three steps in a fixed order: create the pending login, show it to the user, then wait on a
// stream for the decision. An error in one step ends the login before the next begins.
base::Result<LoginResult> Users::Login(
    const std::function<base::Result<void>(const us::CliLogin&)>& showLogin) {
  // No token yet: the user has none until the login is approved.
  us::CliLogin login;
  {
    us::CreateCliLoginRequest req;
    // A hostname function in the client's options wins over the machine's own name. If it is set
    // but returns nothing, the system is not asked and "localhost" is sent.
    auto host = client_.options_.hostname ? client_.options_.hostname() : systemHostname();
    req.set_hostname(host.value_or("localhost"));
    // The remote error's text alone.
    login =
        TRY(client_.call<Client::Credential::None>(&us::UsersClient::CreateCliLogin, req, "{}"));
  }

  // This runs before the wait, because the user has to see the login to approve it. If it fails,
  // no stream is opened.
  if (auto shown = showLogin(login); !shown)
    return base::fail(base::wrapf(std::move(shown).error(), "external login failed: {}"));

  // Stays empty both when the platform sent no time and when the time cannot be represented; the
  // message below tells the two apart. Without an expiry the wait would have no end, so both are
  // errors.
  std::optional<Time> expiry;
  if (login.has_expire_time()) expiry = timeFromTimestamp(login.expire_time());
  if (!expiry)
    return base::failf("invalid token expiry time: {}",
                       login.has_expire_time() ? "timestamp out of range" : "missing timestamp");

  // The wait lasts until the login lapses, however long that is, and carries
  // no metadata at all.
  us::CliLoginResult result;
  {
    ScopedContext ctx{CallContext()};
    // An absolute moment taken from the login itself, in place of a timeout counted from now.
    ctx.get().setDeadline(*expiry);
    us::WatchCliLoginResultRequest req;
    req.set_name(login.name());
    // Called on the generated client directly because the reply is a stream, so its errors pass on
    // without a prefix from here.
    auto stream = TRY(client_.usersClient_->WatchCliLoginResult(ctx, req));
    // Only the first message is read: it carries the decision.
    auto message = TRY(stream.Recv());
    // The platform closed the stream without deciding the login.
    if (!message) return base::failf("no reply to login");
    // Moved out so that the result outlives the stream and its context, which end with this block.
    result = std::move(*message);
  }

  switch (result.result_case()) {
    case us::CliLoginResult::kDeniedReason:
      return base::failf("login denied: {}", result.denied_reason());
    case us::CliLoginResult::kToken: {
      // The user's name is derived from the name of the new token. The inner token() describes the
      // token, while value() on the outer message is the secret to store.
      std::string user = TRY(userOfToken(result.token().token().name()));
      return LoginResult{std::move(user), result.token().value()};
    }
    // A message with neither outcome set ends like a stream closed without one.
    case us::CliLoginResult::RESULT_NOT_SET:
      break;
  }
  return base::failf("no reply to login");
}

base::Result<us::AuthenticatedUser> Users::GetCurrentLogin() {
  return client_.call(&us::UsersClient::GetAuthenticatedUser, {}, "unable to get user: {}");
}

// Makes one call, so the list holds what a single reply carries. The reply is local, which lets
// its tokens be moved out instead of copied.
base::Result<std::vector<us::UserToken>> Users::ListTokens() {
  auto reply = TRY(client_.call(&us::UsersClient::ListTokens, {}, "unable to list tokens: {}"));
  return toVector(std::move(*reply.mutable_tokens()));
}

base::Result<void> Users::DeleteToken(const std::string& tokenID) {
  // One context serves both the listing and the deletion, so both run under the same credential.
  auto ctx = TRY(client_.authedContext());
  auto listed =
      TRY(client_.callIn(ctx, &us::UsersClient::ListTokens, {}, "unable to list tokens: {}"));
  for (const us::UserToken& t : listed.tokens()) {
    // The caller knows only the id, but the request needs the full resource name, which is why the
    // tokens are listed first.
    if (names::UserTokenName(t.name()).TokenID() != tokenID) continue;
    us::DeleteTokenRequest req;
    req.set_name(t.name());
    TRY(client_.callIn(ctx, &us::UsersClient::DeleteToken, req, "unable to delete token: {}"));
    // Stops at the first match, so at most one token is deleted.
    return {};
  }
  return base::failf("unable to find token: {}", tokenID);
}

// Returns the whole reply, with the secret value beside the token's description. No token type is
// set here, unlike in GetUserAccessToken, which uses the same remote method.
base::Result<us::UserTokenValue> Users::CreateToken(
    const std::vector<auth::v1alpha::TokenScope>& scopes, const std::string& description) {
  us::CreateTokenRequest req;
  req.set_description(description);
  for (auth::v1alpha::TokenScope s : scopes) req.add_scopes(s);
  return client_.call<Client::Credential::Refresh>(&us::UsersClient::CreateToken, req,
                                                   "unable to create token: {}");
}

base::Result<void> Users::DeleteCurrentToken() {
  std::string token = client_.config().GetRefreshToken();
  // With no refresh token configured there is nothing to revoke, and no request is sent.
  if (token.empty()) return base::fail(ErrAuthTokenMissing);
  return DeleteRefreshToken(token);
}

base::Result<void> Users::DeleteRefreshToken(const std::string& refreshToken) {
  // The token to delete is also the credential of the call, so the request itself stays empty and
  // the client's current token plays no part.
  ScopedContext ctx = client_.contextWithToken(refreshToken);
  // Kept as a result rather than unwrapped with TRY, because the error's code decides whether it
  // counts as a failure.
  auto reply = client_.callIn(ctx, &us::UsersClient::DeleteCurrentToken, {},
                              "unable to delete current token: {}");
  // A token the server no longer accepts is as good as deleted.
  if (!reply && grpchelper::grpcCode(reply.error()) != grpchelper::Code::Unauthenticated)
    return base::fail(std::move(reply).error());
  return {};
}

// Trades the refresh token for an access token and returns its value together with its expiry.
base::Result<Token> Users::GetUserAccessToken() {
  us::CreateTokenRequest req;
  // The token type is deprecated in the schema, yet it is what asks for an
  // access token rather than a refresh token.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  req.set_token_type(us::ACCESS);
#pragma GCC diagnostic pop
  auto reply = TRY(client_.call<Client::Credential::Refresh>(&us::UsersClient::CreateToken, req,
                                                             "unable to create token: {}"));
  // The expiry is read from the token's description, so a reply without one is unusable even if it
  // has a value.
  if (!reply.has_token()) return base::failf("unable to create token: the reply carries no token");
  Time expiry = TRY(expiryOf(reply.token(), "unable to create token"));
  return Token{reply.value(), expiry};
}

// Uses the default credential, although the address is given in the request.
base::Result<void> Users::ResendEmailVerification(const std::string& email) {
  us::ResendEmailVerificationRequest req;
  req.set_email(email);
  TRY(client_.call(&us::UsersClient::ResendEmailVerification, req,
                   "unable to resend email verification: {}"));
  return {};
}

base::Result<void> Users::VerifyEmail(const std::string& verificationToken) {
  us::VerifyEmailRequest req;
  req.set_email_verification_token(verificationToken);
  TRY(client_.call(&us::UsersClient::VerifyEmail, req, "unable to verify email: {}"));
  return {};
}

// Sent without a credential, since a user who forgot the password may be unable to sign in.
base::Result<void> Users::RequestPasswordReset(const std::string& email) {
  us::CreatePasswordResetRequest req;
  req.set_email(email);
  TRY(client_.call<Client::Credential::None>(&us::UsersClient::CreatePasswordReset, req,
                                             "unable to request password reset: {}"));
  return {};
}

// The reset token in the request takes the place of a credential.
base::Result<void> Users::ResetPassword(const std::string& resetToken,
                                        const std::string& newPassword) {
  us::ResetPasswordRequest req;
  req.set_token(resetToken);
  req.set_password(newPassword);
  TRY(client_.call<Client::Credential::None>(&us::UsersClient::ResetPassword, req,
                                             "unable to reset password: {}"));
  return {};
}

// Unlike ResetPassword, this needs a signed-in user as well as the old password.
base::Result<void> Users::ChangePassword(const std::string& oldPassword,
                                         const std::string& newPassword) {
  us::ChangePasswordRequest req;
  req.set_old_password(oldPassword);
  req.set_new_password(newPassword);
  TRY(client_.call(&us::UsersClient::ChangePassword, req, "unable to change password: {}"));
  return {};
}

base::Result<std::vector<us::Region>> Users::ListRegions(
    const names::OrganizationName& organization) {
  us::ListRegionsRequest req;
  // An empty organization leaves the field unset, so the listing is not narrowed to one.
  if (!organization.empty()) req.set_organization_id(organization.ID());
  auto reply = TRY(client_.call(&us::UsersClient::ListRegions, req, "unable to list regions: {}"));
  return toVector(std::move(*reply.mutable_regions()));
}

// Sent without a credential, as the account does not exist yet.
base::Result<void> Users::NewUser(const us::User& user, const std::string& password) {
  us::CreateUserRequest req;
  *req.mutable_user() = user;
  // The password travels in a message of its own beside the user, not as a field of the user.
  req.mutable_password()->set_password(password);
  TRY(client_.call<Client::Credential::None>(&us::UsersClient::CreateUser, req,
                                             "unable to create user: {}"));
  return {};
}

}  // namespace tovra::client
