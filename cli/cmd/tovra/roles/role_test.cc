// The roles commands in-process against the test platform.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/platform/cli_env.h"
#include "tests/support/process.h"

namespace tovra::cmd {
namespace {

using tests::platform::CLIEnv;
using tests::platform::CLIOptions;
using tests::platform::RecordedRequest;

// These names repeat the ids written out in the fixture below and have to change together with it.
// The ids are real UUIDs in form because findUser refuses anything else.
constexpr const char* kMe = "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601";
constexpr const char* kBob = "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f602";
constexpr const char* kCarol = "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f603";
// Bound nowhere in the fixture: he can be added by id but not found by email, and he has a refresh
// token so that a test can sign in as him.
constexpr const char* kDave = "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f604";
constexpr const char* kErin = "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f605";
constexpr const char* kAcme = "organizations/7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d";
// The project most tests run against, being the configured one. Its owner is an organization, so a
// user lookup can fall through to that organization's members.
constexpr const char* kShop = "projects/0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e01";
// Owned by a user, for the cases in which a group has no organization to default to.
constexpr const char* kSolo = "projects/0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e02";

// "shop" belongs to acme, where carol is a member and "devs" a group; bob is
// a member of the project itself; "solo" belongs to the signed-in user; dave
// belongs nowhere. Listings come two entries per page.
const std::string kFixture = R"({"management": {
  "pageSize": 2,
  "users": [
    {"user": {"name": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601", "email": "me@example.com",
              "friendlyName": "me", "fullName": "Me Myself"},
     "refreshTokens": [{"id": "t", "value": "refresh-u1"}]},
    {"user": {"name": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f602", "email": "bob@example.com",
              "friendlyName": "bob", "fullName": "Bob B"}},
    {"user": {"name": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f605", "email": "erin@example.com",
              "friendlyName": "erin", "fullName": "Erin E"}},
    {"user": {"name": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f603", "email": "carol@example.com",
              "friendlyName": "carol"}},
    {"user": {"name": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f604", "email": "dave@example.com",
              "friendlyName": "dave"},
     "refreshTokens": [{"id": "t", "value": "refresh-dave"}]}],
  "organizations": [
    {"organization": {"name": "organizations/7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d",
                      "friendlyName": "acme"},
     "members": [{"principal": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601", "role": "admin"},
                 {"principal": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f603", "role": "member"}],
     "groups": ["devs"]}],
  "projects": [
    {"project": {"name": "projects/0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e01", "friendlyName": "shop",
                 "organizationOwner": {"id": "7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d",
                                       "friendlyName": "acme"}},
     "members": [
       {"principal": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601", "role": "owner", "id": "b-me"},
       {"principal": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f602", "role": "member",
        "id": "b-bob"},
       {"principal": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f605", "role": "admin",
        "id": "b-erin"}],
     "invitations": [{"name": "projects/0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e01/invitations/i-seed",
                      "email": "new@example.com", "roleId": "member"},
                     {"name": "projects/0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e01/invitations/i-two",
                      "email": "two@example.com", "roleId": "owner"}]},
    {"project": {"name": "projects/0f2d4a7e-5b1c-4e8a-9d3f-2a6b7c8d9e02", "friendlyName": "solo",
                 "userOwner": {"id": "3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601",
                               "friendlyName": "me"}},
     "members": [{"principal": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601", "role": "owner"}]}]
}})";

// Makes "shop" the current project, which is why most commands below pass no --project. The
// invitation test also writes it back after signing in as somebody else.
const CLIOptions kSignedIn{.user = kMe, .values = {{"project", "shop"}}};

// Each test starts its own environment, so bindings and invitations changed by one test are not
// seen by the next.
struct Roles : ::testing::Test {
  std::unique_ptr<CLIEnv> env;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use `env`
    // without checking it.
    auto started = CLIEnv::start(kFixture, kSignedIn);
    ASSERT_TRUE(started) << started.error().what();
    env = std::move(*started);
  }

  // What the platform has recorded since the start or the last clear. The function returns a
  // value, which rules out ASSERT, so a failed read is reported and an empty list is returned.
  std::vector<RecordedRequest> sent() {
    auto all = env->platform().requests();
    EXPECT_TRUE(all) << all.error().what();
    return all.value_or(std::vector<RecordedRequest>{});
  }
  // The requests of one method of the projects service, as JSON.
  std::vector<nlohmann::json> sent(std::string_view method) {
    std::vector<nlohmann::json> out;
    // Matches the full gRPC path, so "ListRoles" selects
    // "/tovra.projects.v1alpha.Projects/ListRoles" and not ListRoleBindings or a call to another
    // service.
    for (const RecordedRequest& r : sent())
      if (r.method == "/tovra.projects.v1alpha.Projects/" + std::string(method))
        out.push_back(nlohmann::json::parse(r.request));
    return out;
  }
  // Forgets the recorded requests but not the platform's data. A failed ASSERT here leaves only
  // this helper, and the calling test goes on.
  void clear() { ASSERT_TRUE(env->platform().clearRequests()); }

  // The principals bound in `project`, from `roles list-bindings -o json`.
  std::vector<std::string> principals(const std::string& project = "shop") {
    // Goes through the command under test rather than the platform's state, so it also adds
    // ListRoleBindings requests to the record.
    auto r = runInProcess(*env, {"roles", "list-bindings", "--project", project, "-o", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (const auto& b : nlohmann::json::parse(r.out, nullptr, false))
      out.push_back(b.value("principal", ""));
    return out;
  }
};

// Three roles arrive in one request although the page size is 2, since this listing is not paged.
// The parent shows that the configured name "shop" was resolved to the project's id.
TEST_F(Roles, ListRoles) {
  auto r = runInProcess(*env, {"role", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Every cell ends in a tab, so the last column is padded too.
  EXPECT_EQ(r.out, "NAME     \nowner    \nadmin    \nmember   \n");
  EXPECT_EQ(r.err, "");
  auto calls = sent("ListRoles");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].value("parent", ""), kShop);
}

// Three bindings at two per page need two requests: the first returns b-me and b-bob, the second
// b-erin. Reading the first page alone would lose the last row.
TEST_F(Roles, ListBindingsReadsEveryPage) {
  auto r = runInProcess(*env, {"roles", "list-binding"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ROLE BINDING ID   ROLE     PRINCIPAL                    MFA     \n"
            "b-me              owner    Me Myself <me@example.com>   false   \n"
            "b-bob             member   Bob B <bob@example.com>      false   \n"
            "b-erin            admin    Erin E <erin@example.com>    false   \n");
  auto calls = sent("ListRoleBindings");
  ASSERT_EQ(calls.size(), 2u);
  // A field left out of the JSON reads as the default, so this holds whether an empty token is
  // sent or omitted.
  EXPECT_EQ(calls[0].value("pageToken", ""), "");
  EXPECT_EQ(calls[1].value("pageToken", ""), "2");
}

TEST_F(Roles, AddBinding) {
  // Each case names the parent and principal expected in the request, which covers every way to
  // say whom to bind: position, id, email, username and group. Carol is the case that needs the
  // second search, as she is bound in acme and not in shop.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string parent;     // the role the binding is made under
    std::string principal;  // who is bound
  } cases[] = {
      {"user id and role by position",
       {"3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f604", "admin"},
       std::string(kShop) + "/roles/admin",
       kDave},
      {"user id",
       {"--user-id", "3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f604", "--role", "member"},
       std::string(kShop) + "/roles/member",
       kDave},
      {"email of a project member",
       {"--email", "bob@example.com", "--role", "admin"},
       std::string(kShop) + "/roles/admin",
       kBob},
      {"email of a member of the owning organization",
       {"--email", "carol@example.com", "--role", "member"},
       std::string(kShop) + "/roles/member",
       kCarol},
      {"username",
       {"--username", "bob", "--role", "owner"},
       std::string(kShop) + "/roles/owner",
       kBob},
      {"group of the owning organization",
       {"--group", "devs", "--role", "member"},
       std::string(kShop) + "/roles/member",
       std::string(kAcme) + "/groups/devs"},
      {"group of a named organization",
       {"--group", "devs", "--group-org", "acme", "--role", "member", "--project", "solo"},
       std::string(kSolo) + "/roles/member",
       std::string(kAcme) + "/groups/devs"},
  };
  // The cases share one environment, so bindings made by earlier ones are still there for later
  // ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the count of CreateRoleBinding calls would include those of the earlier cases.
    clear();
    std::vector<std::string> args{"roles", "add-binding"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runInProcess(*env, args);
    // Fatal, so the first failing case ends the whole test; SCOPED_TRACE tells which one it was.
    ASSERT_EQ(r.status, 0) << r.err;
    // The confirmation goes to stderr and stdout stays empty, so a script reading the output gets
    // no stray text.
    EXPECT_EQ(r.err, "Created role binding\n");
    EXPECT_EQ(r.out, "");
    auto calls = sent("CreateRoleBinding");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value("parent", ""), c.parent);
    EXPECT_EQ(calls[0]["roleBinding"].value("principal", ""), c.principal);
  }
  // Solo starts with its owner's binding, and the last case adds the group after it. This confirms
  // that the binding was stored and not merely requested.
  EXPECT_EQ(principals("solo").back(), std::string(kAcme) + "/groups/devs");
}

// Mistakes that can be seen from the command line alone. They are refused before any request,
// which the zero count at the end of each case checks.
TEST_F(Roles, AddBindingRefusals) {
  const std::string notBoth =
      "add-binding command either supports positional arguments for supplying the user id and "
      "role, or named arguments, but not both. Supplying positional arguments is deprecated";
  // The bare id, without the "users/" prefix of kDave, since that is the form the command line
  // takes.
  const std::string dave = "3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f604";
  // One and three positions are refused in different places: three by the command's
  // MaximumArgs(2), one by validate, because the maximum lets it through.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"positions and --role", {dave, "admin", "--role", "admin"}, notBoth},
      {"positions and --email", {dave, "admin", "--email", "bob@example.com"}, notBoth},
      // A group beside the positions would be bound in place of the user.
      {"positions and --group", {dave, "admin", "--group", "devs"}, notBoth},
      {"positions and --group-org", {dave, "admin", "--group-org", "acme"}, notBoth},
      {"one position", {dave}, "add-binding command accepts zero or two args"},
      {"three positions", {dave, "admin", "x"}, "accepts at most 2 arg(s), received 3"},
      {"nobody",
       {"--role", "admin"},
       "one of --user-id, --username, --email or --group must be specified"},
      {"two principals",
       {"--email", "bob@example.com", "--group", "devs", "--role", "admin"},
       "only one of --user-id, --username, --email or --group may be specified"},
      {"no role", {"--email", "bob@example.com"}, "--role is a required flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    std::vector<std::string> args{"roles", "add-bindings"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    // Matches the first line alone, as more text may follow the error. Including the newline in
    // the prefix still pins the message's end.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.err + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sent().size(), 0u) << "nothing is asked of the platform";
  }
}

// These calls pass validate and fail while the principal is being resolved. Reads may already have
// been sent by then, so the check is that no CreateRoleBinding follows, not that nothing was sent.
TEST_F(Roles, AddBindingLookupFailures) {
  // Dave's email is looked for among shop's bindings and then acme's, which is why that message
  // names both places. He does exist as a user, but a search by email sees only people who are
  // bound.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"group of a project owned by a user",
       {"--group", "devs", "--role", "member", "--project", "solo"},
       "current project is not owned by an organization, need to specify a --group-org for which "
       "organization the group belongs to"},
      {"group of an unknown organization",
       {"--group", "devs", "--group-org", "nope", "--role", "member"},
       "no organization found with name: nope"},
      {"email of nobody around",
       {"--email", "dave@example.com", "--role", "member"},
       "could not find user with email dave@example.com in project or organization. You may "
       "need to invite them by their email address first"},
      {"user id that is no UUID",
       {"--user-id", "dave", "--role", "member"},
       "user id must be a valid UUID: dave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    std::vector<std::string> args{"roles", "add-binding"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    // The whole of stderr is compared here, so these errors must come without any further text.
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_EQ(sent("CreateRoleBinding").size(), 0u);
  }
}

// The program's own name comes from its process: the built program runs.
TEST_F(Roles, AddBindingHelpNamesTheProgramAsInvoked) {
  // Run in-process, /proc/self/cmdline would hold the test program's name instead.
  auto r = env->run({"roles", "add-binding", "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first word of the command line is used as it stands, so the full path of the binary is
  // expected and not just its base name.
  EXPECT_NE(r.out.find("For a list of available roles, run " + testsupport::tovraBinary() +
                       " roles list."),
            std::string::npos)
      << r.out;
}

// Follows a binding from deletion to its absence in the listing, then checks that deleting it
// again is an error.
TEST_F(Roles, DeleteBinding) {
  auto r = runInProcess(*env, {"roles", "del-binding", "b-bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Deleted role binding\n");
  auto deleted = sent("DeleteRoleBinding");
  ASSERT_EQ(deleted.size(), 1u);
  // The command line gave just "b-bob"; the request carries the full name, including the role
  // "member" that the fixture gives bob.
  EXPECT_EQ(deleted[0].value("name", ""), std::string(kShop) + "/roles/member/bindings/b-bob");
  // The remaining bindings keep their order, so the comparison also catches the wrong one being
  // removed.
  EXPECT_EQ(principals(), (std::vector<std::string>{kMe, kErin}));

  // The id no longer matches anything, and that is reported as a failure instead of passing as
  // already done.
  r = runInProcess(*env, {"roles", "delete-binding", "b-bob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no matching RoleBinding found\n");
}

// One running story: invite, list, delete, accept. Later steps depend on the earlier ones, so
// their order cannot be changed freely.
TEST_F(Roles, Invitations) {
  auto r = runInProcess(*env, {"roles", "invitations", "invite-user", "x@example.com"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: a role must be specified to grant the invited user\n");
  // The missing role is noticed before the project name is resolved, so not even a lookup is sent.
  EXPECT_EQ(sent().size(), 0u);

  // Goes through the aliases of both levels, "invite" for the group and "user" for the command.
  r = runInProcess(*env, {"roles", "invite", "user", "x@example.com", "--role", "admin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Invited user.\n");
  auto created = sent("CreateInvitation");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].value("parent", ""), kShop);
  EXPECT_EQ(created[0]["invitation"].value("email", ""), "x@example.com");
  EXPECT_EQ(created[0]["invitation"].value("roleId", ""), "admin");

  r = runInProcess(*env, {"roles", "invitations", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The two invitations of the fixture come first and the new one last, which puts it on the
  // second page of two.
  EXPECT_EQ(r.out,
            "EMAIL             ROLE     \n"
            "new@example.com   member   \n"
            "two@example.com   owner    \n"
            "x@example.com     admin    \n");
  // Counted before the JSON listing further down, which would add requests of its own.
  EXPECT_EQ(sent("ListInvitations").size(), 2u) << "two pages";

  r = runInProcess(*env, {"roles", "invitations", "delete", "i-seed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Deleted invitation.\n");
  r = runInProcess(*env, {"roles", "invitations", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto left = nlohmann::json::parse(r.out);
  // Three invitations less the deleted one. Fatal because the lines below index both entries.
  ASSERT_EQ(left.size(), 2u) << r.out;
  EXPECT_EQ(left[0].value("email", ""), "two@example.com");
  EXPECT_EQ(left[1].value("email", ""), "x@example.com");
  // The platform chose the new invitation's id, so it is cut from the name: 13 is the length of
  // "/invitations/", which follows the project name.
  std::string id = left[1].value("name", "").substr(std::string(kShop).size() + 13);

  // The invitation is already gone, so a second delete must fail.
  r = runInProcess(*env, {"roles", "invitations", "delete", "i-seed"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: unable to delete invitation ")) << r.err;

  // Dave accepts, naming the project by its id: he cannot look it up yet.
  env->writeConfig({.user = kDave, .refreshToken = "refresh-dave", .context = "dave"});
  // Dropping the 9 characters of "projects/" from kShop leaves the bare project id.
  r = runInProcess(
      *env, {"roles", "invitations", "accept", id, "--project", std::string(kShop).substr(9)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Accepted invitation.\n");
  // Back to the first user, so that the listing below is made by someone already bound as owner
  // and not by Dave.
  env->writeConfig(kSignedIn);
  // Accepting turned the invitation into a binding, added after the three that the fixture began
  // with.
  EXPECT_EQ(principals(), (std::vector<std::string>{kMe, kBob, kErin, kDave}));
}

TEST_F(Roles, AcceptIsHidden) {
  auto r = runInProcess(*env, {"roles", "invitations", "--help"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Shows that the help lists commands at all; without it, empty output would satisfy the check
  // below.
  EXPECT_NE(r.out.find("invite-user"), std::string::npos) << r.out;
  // The word must be missing from the whole text, so a mention of accepting in another command's
  // help line would fail this too.
  EXPECT_EQ(r.out.find("accept"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tovra::cmd
