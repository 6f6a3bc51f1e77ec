/*
 * Holds the in-memory account state of a test platform, fills it from a JSON fixture and offers
 * HTTP routes for deciding command-line logins. registerManagement loads the "management" section
 * into a State, then passes that State by reference to the functions that register the handlers. A
 * request's bearer token is looked up by value to find its principal, which is then checked
 * against the bindings of a project or organization. Approving or denying a login changes its
 * state and wakes whoever waits on `changed`. The State methods here take no lock themselves, so
 * once handlers run, `mu` has to be held around them.
 */
#include <google/protobuf/util/time_util.h>
#include <httplib.h>
#include <openssl/rand.h>

#include <functional>
#include <memory>

#include "tests/platform/management.h"
#include "tests/platform/management_admin.h"
#include "tests/platform/management_state.h"

namespace tests::platform {
namespace management {
namespace {

// Accepts the scheme spelled "bearer" or "Bearer" and returns what follows the space. An empty
// result means no usable header, which State::caller reports as a missing token.
std::string bearerOf(const CallInfo& call) {
  std::string v = call.value("authorization");
  // The size must exceed 7, the length of "bearer ", so a scheme with nothing after it counts as
  // no token.
  if (v.size() > 7 && (v.compare(0, 7, "bearer ") == 0 || v.compare(0, 7, "Bearer ") == 0))
    return v.substr(7);
  return "";
}

}  // namespace

// One counter serves every prefix, so numbers are not consecutive within a kind: on a new state
// newID("b") gives "b1" and a following newID("t") gives "t2".
std::string State::newID(std::string_view prefix) { return fmt::format("{}{}", prefix, nextID++); }

std::string State::newSecret(std::string_view prefix) {
  unsigned char bytes[12];
  RAND_bytes(bytes, sizeof bytes);
  std::string out(prefix);
  // Padding to two digits keeps the length fixed: byte 10 becomes "0a", and 12 bytes give 24 hex
  // digits after the prefix.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Files the token under its value, replacing an earlier token with the same value. The returned
// reference points into the map and stays good while other tokens are added.
Token& State::issue(Token token) {
  std::string value = token.value;
  return tokens[value] = std::move(token);
}

// Looks the token up by value, then tests revocation, expiry and kind in that order. `status` is
// written only on failure, and the returned pointer refers to the entry in `tokens`, so use it
// while `mu` is still held.
const Token* State::caller(const CallInfo& call, const std::vector<Token::Kind>& kinds,
                           Status& status) {
  std::string value = bearerOf(call);
  if (value.empty()) {
    status = {Unauthenticated, "missing bearer token"};
    return nullptr;
  }
  auto it = tokens.find(value);
  if (it == tokens.end() || it->second.revoked) {
    status = {Unauthenticated, "invalid token"};
    return nullptr;
  }
  const Token& t = it->second;
  // A token without an expiry does not lapse. One whose expiry equals the current time is already
  // refused.
  if (t.expiry && *t.expiry <= std::chrono::system_clock::now()) {
    status = {Unauthenticated, "token expired"};
    return nullptr;
  }
  for (Token::Kind k : kinds)
    if (t.kind == k) return &t;
  // The wording depends on what was presented: an access token where another kind is wanted, or
  // another kind where `kinds` does not list it.
  status = {Unauthenticated, t.kind == Token::Kind::Access ? "an access token is not accepted here"
                                                           : "an access token is required"};
  return nullptr;
}

User* State::user(const std::string& name) {
  auto it = users.find(name);
  return it == users.end() ? nullptr : &it->second;
}

// Users are keyed by name, so this scans them in name order and returns the first exact,
// case-sensitive match.
User* State::userByEmail(const std::string& email) {
  for (auto& [name, u] : users)
    if (u.user.email() == email) return &u;
  return nullptr;
}

// The pointer refers to an element of the `projects` vector, so adding or removing projects can
// invalidate it. The organization, region and login lookups work the same way on their own
// vectors.
Project* State::project(const std::string& name) {
  for (Project& p : projects)
    if (p.project.name() == name) return &p;
  return nullptr;
}

Organization* State::organization(const std::string& name) {
  for (Organization& o : organizations)
    if (o.organization.name() == name) return &o;
  return nullptr;
}

const pj::Region* State::region(const std::string& name) const {
  for (const pj::Region& r : regions)
    if (r.name() == name) return &r;
  return nullptr;
}

bool State::isMember(const Project& p, const std::string& principal) const {
  // Service tokens carry the project's name as principal, as load sets it, and need no binding to
  // pass.
  if (principal == p.project.name()) return true;  // the project's own service tokens
  for (const pj::RoleBinding& b : p.bindings)
    if (b.principal() == principal) return true;
  return false;
}

bool State::isMember(const Organization& o, const std::string& principal) const {
  for (const og::RoleBinding& b : o.bindings)
    if (b.principal() == principal) return true;
  return false;
}

// `found` when `who` belongs to it; NotFound or PermissionDenied otherwise.
template <class T>
T* visibleTo(const State& s, T* found, std::string_view kind, const std::string& name,
             const Token& who, Status& status) {
  // This test has to come first, because the membership check dereferences `found`.
  if (!found) {
    status = {NotFound, fmt::format("{} {} not found", kind, name)};
    return nullptr;
  }
  if (!s.isMember(*found, who.principal)) {
    status = {PermissionDenied, "permission denied on " + name};
    return nullptr;
  }
  return found;
}

// Has the signature that `within` expects of its `find` argument, so inProject can pass it as a
// member pointer; organizationFor does the same for inOrganization.
Project* State::projectFor(const std::string& name, const Token& who, Status& status) {
  return visibleTo(*this, project(name), "project", name, who, status);
}

Organization* State::organizationFor(const std::string& name, const Token& who, Status& status) {
  return visibleTo(*this, organization(name), "organization", name, who, status);
}

CliLogin* State::login(const std::string& name) {
  for (CliLogin& l : logins)
    if (l.login.name() == name) return &l;
  return nullptr;
}

// Issues a refresh token for the user and stores its name and value in the login for a waiting
// client. Expects `mu` to be held already: it is not a recursive mutex, so locking it again here
// would hang.
Status State::approve(CliLogin& l, const std::string& userName) {
  if (l.state != CliLogin::State::Pending) return {FailedPrecondition, "login already decided"};
  // Checked before anything is changed, so an unknown user leaves the login pending and it can
  // still be decided.
  if (!user(userName)) return {NotFound, "user " + userName + " not found"};
  auto now = std::chrono::system_clock::now();
  Token t;
  t.kind = Token::Kind::Refresh;
  t.value = newSecret("refresh-");
  t.name = userName + "/tokens/refresh/" + newID("login-");
  t.principal = userName;
  t.description = "login from " + l.login.hostname();
  t.created = now;
  // `t` is moved from here, so the lines below read the stored token through `issued`. No expiry
  // was set, so State::caller will not treat it as expired.
  const Token& issued = issue(std::move(t));
  l.state = CliLogin::State::Approved;
  l.token.mutable_token()->set_name(issued.name);
  l.token.mutable_token()->set_description(issued.description);
  setTime(l.token.mutable_token()->mutable_created_time(), now);
  l.token.set_value(issued.value);
  // Notified after the state and token are filled in, so a woken waiter that takes `mu` sees the
  // finished login.
  changed.notify_all();
  return {};
}

// A login is decided once: after an approval or an earlier denial this returns FailedPrecondition
// and keeps the first outcome.
Status State::deny(CliLogin& l, const std::string& reason) {
  if (l.state != CliLogin::State::Pending) return {FailedPrecondition, "login already decided"};
  l.state = CliLogin::State::Denied;
  l.reason = reason;
  changed.notify_all();
  return {};
}

// Splits the time since the epoch into whole seconds and the remaining nanoseconds: 1.5 seconds is
// 1500000000 ns, stored as seconds 1 and nanos 500000000.
void setTime(google::protobuf::Timestamp* ts, Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  ts->set_seconds(ns / 1'000'000'000);
  ts->set_nanos(static_cast<int>(ns % 1'000'000'000));
}

// Empty segments are kept: "a//b" gives "a", "", "b", and an empty name gives one empty segment,
// so the result has at least one element.
std::vector<std::string> segments(const std::string& name) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    // For the last segment `slash` is npos, which substr takes as "up to the end".
    out.push_back(name.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

std::string prefix(const std::string& name, size_t n) {
  std::vector<std::string> s = segments(name);
  // prefix("projects/p1/tokens/s3", 2) gives "projects/p1". The min keeps the range inside the
  // vector, so a name with fewer than `n` segments comes back whole.
  return fmt::format("{}", fmt::join(s.begin(), s.begin() + std::min(n, s.size()), "/"));
}

// Under "projects/p1", a member with role "admin" and id "b9" gives
// "projects/p1/roles/admin/bindings/b9". The default id is built even when the fixture supplies
// one, so each call advances the counter and shifts later generated ids.
std::string State::bindingName(const std::string& parent, const nlohmann::json& member) {
  return fmt::format("{}/roles/{}/bindings/{}", parent, member.value("role", "member"),
                     member.value("id", newID("b")));
}

// Users are read before organizations and projects because newBinding looks the principal up to
// copy the email and names into the binding. Keys absent from the fixture fall back to defaults.
base::Result<void> State::load(const nlohmann::json& m) {
  auto now = std::chrono::system_clock::now();
  pageSize = m.value("pageSize", pageSize);
  accessTokenLifetime = std::chrono::seconds(m.value("accessTokenLifetimeSeconds", 3600));
  cliLoginLifetime = std::chrono::seconds(m.value("cliLoginLifetimeSeconds", 600));
  consoleURL = m.value("consoleUrl", consoleURL);
  if (m.contains("autoApproveCliLogins")) {
    autoApproveUser = m["autoApproveCliLogins"].value("user", "");
    autoApproveDelay = std::chrono::milliseconds(m["autoApproveCliLogins"].value("delayMs", 100));
  }
  for (const auto& r : m.value("regions", nlohmann::json::array()))
    regions.push_back(TRY(fromJSON<pj::Region>(r, "regions")));
  for (const auto& r : m.value("userRegions", nlohmann::json::array()))
    userRegions.push_back(TRY(fromJSON<us::Region>(r, "userRegions")));

  for (const auto& u : m.value("users", nlohmann::json::array())) {
    User rec;
    rec.user = TRY(fromJSON<us::User>(u.value("user", nlohmann::json::object()), "users"));
    rec.password = u.value("password", "");
    rec.emailVerificationToken = u.value("emailVerificationToken", "");
    rec.passwordResetToken = u.value("passwordResetToken", "");
    rec.systemRoles = u.value("systemRoles", std::vector<std::string>{});
    // Copied out because `rec` is moved into the map below, and the token names and principals
    // need it too.
    std::string name = rec.user.name();
    for (const auto& t : u.value("refreshTokens", nlohmann::json::array())) {
      Token tok;
      tok.kind = Token::Kind::Refresh;
      tok.value = t.value("value", "");
      tok.name = name + "/tokens/refresh/" + t.value("id", newID("t"));
      tok.principal = name;
      tok.description = t.value("description", "");
      tok.created = now;
      issue(std::move(tok));
    }
    for (const auto& t : u.value("accessTokens", nlohmann::json::array())) {
      Token tok;
      tok.kind = Token::Kind::Access;
      tok.value = t.value("value", "");
      tok.name = name + "/tokens/access/" + newID("a");
      tok.principal = name;
      tok.created = now;
      // Counted from the moment of loading, so a fixture value of 0 yields a token that is already
      // expired at its first use.
      tok.expiry = now + std::chrono::seconds(t.value("expiresInSeconds", 3600));
      issue(std::move(tok));
    }
    users[name] = std::move(rec);
  }

  for (const auto& o : m.value("organizations", nlohmann::json::array())) {
    Organization rec;
    rec.organization = TRY(fromJSON<og::Organization>(
        o.value("organization", nlohmann::json::object()), "organizations"));
    for (const auto& member : o.value("members", nlohmann::json::array()))
      rec.bindings.push_back(newBinding<og::RoleBinding>(
          *this, bindingName(rec.organization.name(), member), member.value("principal", "")));
    for (const auto& d : o.value("domains", nlohmann::json::array()))
      rec.domains.push_back(TRY(fromJSON<og::AuthenticationDomain>(d, "domains")));
    for (const auto& i : o.value("invitations", nlohmann::json::array()))
      rec.invitations.push_back(TRY(fromJSON<og::Invitation>(i, "invitations")));
    rec.groups = o.value("groups", std::vector<std::string>{});
    organizations.push_back(std::move(rec));
  }

  for (const auto& p : m.value("projects", nlohmann::json::array())) {
    Project rec;
    rec.project =
        TRY(fromJSON<pj::Project>(p.value("project", nlohmann::json::object()), "projects"));
    rec.regions = p.value("regions", std::vector<std::string>{});
    // The first region listed becomes the primary one; with no regions it stays empty.
    if (!rec.regions.empty()) rec.primaryRegion = rec.regions.front();
    // A project that lists no roles keeps the defaults owner, admin and member.
    rec.roles = p.value("roles", rec.roles);
    for (const auto& member : p.value("members", nlohmann::json::array()))
      rec.bindings.push_back(newBinding<pj::RoleBinding>(
          *this, bindingName(rec.project.name(), member), member.value("principal", "")));
    for (const auto& i : p.value("invitations", nlohmann::json::array()))
      rec.invitations.push_back(TRY(fromJSON<pj::Invitation>(i, "invitations")));
    for (const auto& c : p.value("dockerCredentials", nlohmann::json::array()))
      rec.dockerCredentials.push_back(TRY(fromJSON<pj::DockerCredentials>(c, "dockerCredentials")));
    if (p.contains("broker"))
      rec.broker = TRY(fromJSON<pj::GetBrokerConfigResponse>(p["broker"], "broker"));
    for (const auto& t : p.value("tokens", nlohmann::json::array())) {
      Token tok;
      tok.kind = Token::Kind::Service;
      tok.value = t.value("value", "");
      tok.name = rec.project.name() + "/tokens/" + t.value("id", newID("s"));
      // The project itself is the principal, which is what isMember compares with the project's
      // name.
      tok.principal = rec.project.name();
      tok.description = t.value("description", "");
      tok.created = now;
      issue(std::move(tok));
    }
    projects.push_back(std::move(rec));
  }
  return {};
}

}  // namespace management

namespace {
// The one management state of this platform process, for the control routes.
std::shared_ptr<management::State> current;
// Holds the admin state after registerManagement returns, since registerAdmin receives it only by
// reference.
std::shared_ptr<management::AdminState> currentAdmin;
}  // namespace

// Without a "management" section nothing is registered and `current` stays null, a case the
// control routes handle. A fixture that fails to load ends the process with exit code 1.
void registerManagement(Registry& registry, const nlohmann::json& fixture) {
  if (!fixture.contains("management")) return;
  auto state = std::make_shared<management::State>();
  if (auto loaded = state->load(fixture["management"]); !loaded) {
    std::fprintf(stderr, "tovra-test-platform: %s\n", loaded.error().what());
    std::exit(1);
  }
  auto admin = std::make_shared<management::AdminState>();
  if (auto loaded = admin->load(fixture["management"].value("admin", nlohmann::json::object()));
      !loaded) {
    std::fprintf(stderr, "tovra-test-platform: %s\n", loaded.error().what());
    std::exit(1);
  }
  // These globals keep both objects alive beyond this function; the register calls below are given
  // plain references.
  current = state;
  currentAdmin = admin;
  management::registerAdmin(registry, *state, *admin);
  management::registerAuth(registry, *state);
  management::registerUsers(registry, *state);
  management::registerOrganizations(registry, *state);
  management::registerProjects(registry, *state);
}

void addManagementControlRoutes(httplib::Server& server) {
  using management::CliLogin;
  // A zero code leaves the response untouched. Otherwise NotFound becomes 404 and any other code
  // 400, with the message as plain text.
  auto reply = [](httplib::Response& res, const Status& st) {
    if (st.code == 0) return;
    res.status = st.code == management::NotFound ? 404 : 400;
    res.set_content(st.message + "\n", "text/plain");
  };
  // The named login, or the latest one when no name is given.
  auto find = [](management::State& s, const nlohmann::json& body) -> CliLogin* {
    std::string name = body.value("name", "");
    if (!name.empty()) return s.login(name);
    return s.logins.empty() ? nullptr : &s.logins.back();
  };
  // Builds the POST route shared by approve and deny: parse the body, lock, find the login, run
  // `fn` and turn its status into a response.
  auto decide =
      [&server, reply, find](
          const char* path,
          std::function<Status(management::State&, CliLogin&, const nlohmann::json&)> fn) {
        // The helpers are captured by value because the handler outlives this function's locals.
        server.Post(path, [reply, find, fn](const httplib::Request& req, httplib::Response& res) {
          // With exceptions turned off, malformed JSON yields a discarded value, which fails the
          // is_object test below and is answered with 400.
          auto body = nlohmann::json::parse(req.body, nullptr, false);
          if (!current || !body.is_object())
            return reply(res, {3, "no management state or bad body"});
          // Held from the lookup until `fn` has finished, since `l` points into the `logins`
          // vector and approve and deny rely on the lock.
          std::lock_guard lock(current->mu);
          CliLogin* l = find(*current, body);
          if (!l) return reply(res, {management::NotFound, "no such login"});
          reply(res, fn(*current, *l, body));
        });
      };
  // An unknown user is answered with 404, and a login that was already decided with 400.
  decide("/control/cli-logins/approve", [](auto& s, CliLogin& l, const nlohmann::json& body) {
    return s.approve(l, body.value("user", ""));
  });
  decide("/control/cli-logins/deny", [](auto& s, CliLogin& l, const nlohmann::json& body) {
    return s.deny(l, body.value("reason", ""));
  });
  // Lists the logins in stored order, or an empty array when no management state was registered.
  server.Get("/control/cli-logins", [](const httplib::Request&, httplib::Response& res) {
    nlohmann::json out = nlohmann::json::array();
    if (current) {
      std::lock_guard lock(current->mu);
      for (const CliLogin& l : current->logins) {
        const char* state = l.state == CliLogin::State::Pending    ? "pending"
                            : l.state == CliLogin::State::Approved ? "approved"
                                                                   : "denied";
        out.push_back(
            {{"name", l.login.name()}, {"hostname", l.login.hostname()}, {"state", state}});
      }
    }
    res.set_content(out.dump(), "application/json");
  });
}

}  // namespace tests::platform
