// The in-memory state behind the management handlers, and what they share:
// who is calling, paging and names. Private to the platform.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/platform/registry.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tests::platform::management {

namespace pj = tovra::projects::v1alpha;
namespace us = tovra::users::v1alpha;
namespace og = tovra::organizations::v1alpha;

using Time = std::chrono::system_clock::time_point;

// gRPC status codes the handlers answer with.
enum Code : int {
  OK = 0,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  FailedPrecondition = 9,
  Unauthenticated = 16,
};

struct Token {
  enum class Kind { Refresh, Access, Service };
  Kind kind = Kind::Refresh;
  std::string value;
  // users/{u}/tokens/refresh/{id}, users/{u}/tokens/access/{id} or projects/{p}/tokens/{id}.
  std::string name;
  // users/{u} or projects/{p}.
  std::string principal;
  // For an access token: the name of the token it was made from.
  std::string origin;
  std::string description;
  std::vector<int> scopes;
  Time created{};
  std::optional<Time> expiry;
  bool revoked = false;
};

struct User {
  us::User user;
  std::string password;
  std::string emailVerificationToken;
  std::string passwordResetToken;
  std::vector<std::string> systemRoles;
};

struct Project {
  pj::Project project;
  std::vector<std::string> regions;
  std::string primaryRegion;
  std::vector<pj::RoleBinding> bindings;
  std::vector<pj::Invitation> invitations;
  std::vector<pj::DockerCredentials> dockerCredentials;
  std::optional<pj::GetBrokerConfigResponse> broker;
  std::vector<std::string> roles{"owner", "admin", "member"};
};

struct Organization {
  og::Organization organization;
  std::vector<og::RoleBinding> bindings;
  std::vector<og::Invitation> invitations;
  std::vector<og::AuthenticationDomain> domains;
  std::vector<std::string> groups;  // the group ids, "devs" of organizations/{o}/groups/devs
};

struct CliLogin {
  enum class State { Pending, Approved, Denied };
  us::CliLogin login;
  State state = State::Pending;
  Time created{};
  std::string reason;
  us::UserTokenValue token;
};

struct State {
  std::mutex mu;
  std::condition_variable changed;

  int pageSize = 50;
  std::chrono::seconds accessTokenLifetime{3600};
  std::chrono::seconds cliLoginLifetime{600};
  std::string autoApproveUser;
  std::chrono::milliseconds autoApproveDelay{100};
  std::string consoleURL = "https://console.tovra.test";

  std::vector<pj::Region> regions;
  std::vector<us::Region> userRegions;
  std::map<std::string, User> users;    // by name
  std::map<std::string, Token> tokens;  // by value
  std::vector<Organization> organizations;
  std::vector<Project> projects;
  std::vector<CliLogin> logins;
  uint64_t nextID = 1;

  // A fresh id, unique in this platform: "<prefix><n>".
  std::string newID(std::string_view prefix);
  // A token value nobody could guess from another.
  std::string newSecret(std::string_view prefix);
  Token& issue(Token token);

  // The caller's token when it is one of `kinds`, unrevoked and unexpired.
  // Unauthenticated otherwise. The caller holds `mu`.
  const Token* caller(const CallInfo& call, const std::vector<Token::Kind>& kinds, Status& status);
  // An access token's caller (the common case).
  const Token* authed(const CallInfo& call, Status& status) {
    return caller(call, {Token::Kind::Access}, status);
  }

  User* user(const std::string& name);
  User* userByEmail(const std::string& email);
  Project* project(const std::string& name);
  Organization* organization(const std::string& name);
  const pj::Region* region(const std::string& name) const;
  // A user, or a group of an organization, that a role may be bound to.
  bool knownPrincipal(const std::string& principal);

  // The project named `name` that `who` may see: NotFound or PermissionDenied.
  Project* projectFor(const std::string& name, const Token& who, Status& status);
  Organization* organizationFor(const std::string& name, const Token& who, Status& status);
  bool isMember(const Project& p, const std::string& principal) const;
  bool isMember(const Organization& o, const std::string& principal) const;

  // Approves a pending login as `userName`.
  Status approve(CliLogin& login, const std::string& userName);
  Status deny(CliLogin& login, const std::string& reason);
  CliLogin* login(const std::string& name);

  // Page `req.page_token()` of `all` into `items`, `req.page_size()` entries long (`pageSize`
  // when 0), with the token of the page after it in `out`: the offset of its first entry.
  template <class T, class Req, class Resp>
  Status page(const std::vector<T>& all, const Req& req,
              google::protobuf::RepeatedPtrField<T>* items, Resp& out) const {
    size_t start = 0;
    const std::string& token = req.page_token();
    if (!token.empty()) {
      try {
        start = std::stoul(token);
      } catch (...) {
        return {InvalidArgument, "invalid page token " + token};
      }
      if (start > all.size()) return {InvalidArgument, "invalid page token " + token};
    }
    size_t size = static_cast<size_t>(req.page_size() ? req.page_size() : pageSize);
    size_t end = std::min(all.size(), start + size);
    for (size_t i = start; i < end; ++i) *items->Add() = all[i];
    *out.mutable_next_page_token() = end < all.size() ? std::to_string(end) : "";
    return {};
  }

  base::Result<void> load(const nlohmann::json& section);
  // The name of a fixture member's binding below `parent`.
  std::string bindingName(const std::string& parent, const nlohmann::json& member);
};

// Removes the entry named `name` from `all`; NotFound when there is none.
template <class T>
Status eraseNamed(std::vector<T>& all, const std::string& name, std::string_view what) {
  auto it = std::find_if(all.begin(), all.end(), [&](const T& x) { return x.name() == name; });
  if (it == all.end()) return {NotFound, std::string(what) + " " + name + " not found"};
  all.erase(it);
  return {};
}

// A role binding (of a project or an organization) named `name` for
// `principal`, with the user's particulars when the principal is a user.
template <class Binding>
Binding newBinding(State& s, const std::string& name, const std::string& principal) {
  Binding b;
  b.set_name(name);
  b.set_principal(principal);
  if (const User* u = s.user(principal)) {
    b.set_user_email(u->user.email());
    b.set_user_full_name(u->user.fullname());
    b.set_principal_friendly_name(u->user.friendly_name());
  }
  return b;
}

void setTime(google::protobuf::Timestamp* ts, Time t);

// The segments of a name split at "/".
std::vector<std::string> segments(const std::string& name);
// The first `n` segments joined again: the parent of a child's name.
std::string prefix(const std::string& name, size_t n);

// The handlers' common start. Each registers a unary `method` whose `fn` runs under the
// state's lock once the caller is known; the caller gets its status otherwise.
//
// For a caller with a token of `kinds`: fn(req, const Token& who, Resp& out).
template <class Req, class Resp, class Fn>
void signedIn(Registry& r, State& s, std::string method, std::vector<Token::Kind> kinds, Fn fn) {
  r.unary<Req, Resp>(std::move(method),
                     [&s, kinds, fn](const Req& req, const CallInfo& call, Resp& out) {
                       std::lock_guard lock(s.mu);
                       Status st;
                       const Token* who = s.caller(call, kinds, st);
                       return who ? fn(req, *who, out) : st;
                     });
}

// For a caller with an access token (the common case).
template <class Req, class Resp, class Fn>
void signedIn(Registry& r, State& s, std::string method, Fn fn) {
  signedIn<Req, Resp>(r, s, std::move(method), {Token::Kind::Access}, std::move(fn));
}

// For a caller with an access token who may see the project or organization that
// `nameOf(req)` names or lies below ("projects/{id}/..."), found by `find`:
// fn(req, Scope& found, Resp& out).
template <class Req, class Resp, class Scope, class NameOf, class Fn>
void within(Registry& r, State& s, std::string method,
            Scope* (State::*find)(const std::string&, const Token&, Status&), NameOf nameOf,
            Fn fn) {
  signedIn<Req, Resp>(r, s, std::move(method),
                      [&s, find, nameOf, fn](const Req& req, const Token& who, Resp& out) {
                        Status st;
                        Scope* found = (s.*find)(prefix(std::invoke(nameOf, req), 2), who, st);
                        return found ? fn(req, *found, out) : st;
                      });
}

// For a member of the project that `nameOf(req)` names or lies below: fn(req, Project& p,
// Resp& out). `nameOf` is an accessor of the request (&Req::parent) or a function of it.
template <class Req, class Resp, class NameOf, class Fn>
void inProject(Registry& r, State& s, std::string method, NameOf nameOf, Fn fn) {
  within<Req, Resp>(r, s, std::move(method), &State::projectFor, nameOf, fn);
}

// The same for a member of an organization: fn(req, Organization& o, Resp& out).
template <class Req, class Resp, class NameOf, class Fn>
void inOrganization(Registry& r, State& s, std::string method, NameOf nameOf, Fn fn) {
  within<Req, Resp>(r, s, std::move(method), &State::organizationFor, nameOf, fn);
}

// A message of the section `what` of the fixture, which its errors name as `fixture`.
template <class M>
base::Result<M> fromJSON(const nlohmann::json& j, std::string_view what,
                         std::string_view fixture = "management fixture") {
  M m;
  if (auto decoded = messageFromJSON(j, m); !decoded)
    return base::failf("{}: {}: {}", fixture, what, decoded.error().text());
  return m;
}

void registerAuth(Registry& registry, State& state);
void registerUsers(Registry& registry, State& state);
void registerOrganizations(Registry& registry, State& state);
void registerProjects(Registry& registry, State& state);

}  // namespace tests::platform::management
