// The signed-in user's own account: the browser login, tokens, e-mail,
// passwords and the regions open to the user, over the connection and tokens
// of a management client:
//
//   client::Users(*TRY(app.managementClient())).GetCurrentLogin()
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/internal/client/client.h"

namespace tovra::client {

// What `Login` brings back: "users/{userId}" and the new refresh token.
struct LoginResult {
  std::string userName;
  std::string refreshToken;
};

class Users {
 public:
  explicit Users(Client& client) : client_(client) {}

  // --- Browser login.

  // Registers a pending login, hands it to `showLogin` (which points the user
  // at its approval page), and waits until the login's own expiry for the
  // outcome.
  base::Result<LoginResult> Login(
      const std::function<base::Result<void>(const users::v1alpha::CliLogin&)>& showLogin);

  // --- The signed-in user's account.

  base::Result<users::v1alpha::AuthenticatedUser> GetCurrentLogin();
  base::Result<std::vector<users::v1alpha::UserToken>> ListTokens();
  // Deletes the token of the first page whose id is `tokenID`.
  base::Result<void> DeleteToken(const std::string& tokenID);
  base::Result<users::v1alpha::UserTokenValue> CreateToken(
      const std::vector<auth::v1alpha::TokenScope>& scopes, const std::string& description);
  // Revokes the refresh token in use; one already revoked counts as done.
  base::Result<void> DeleteCurrentToken();
  // The same for `refreshToken`, whichever token is in use.
  base::Result<void> DeleteRefreshToken(const std::string& refreshToken);
  base::Result<Token> GetUserAccessToken();
  base::Result<void> ResendEmailVerification(const std::string& email);
  base::Result<void> VerifyEmail(const std::string& verificationToken);
  base::Result<void> RequestPasswordReset(const std::string& email);
  base::Result<void> ResetPassword(const std::string& resetToken, const std::string& newPassword);
  base::Result<void> ChangePassword(const std::string& oldPassword, const std::string& newPassword);
  // The regions open to the user, of `organization` when it is not empty.
  base::Result<std::vector<users::v1alpha::Region>> ListRegions(
      const names::OrganizationName& organization);
  base::Result<void> NewUser(const users::v1alpha::User& user, const std::string& password);

 private:
  Client& client_;
};

}  // namespace tovra::client
