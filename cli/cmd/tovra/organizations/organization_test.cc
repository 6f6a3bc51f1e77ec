// The organizations commands through the built program against the test
// platform: listings, invitations and the role bindings of users and groups.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/cmd/tovra/organizations/organization_testenv.h"
#include "tests/commands/in_process.h"
#include "tests/platform/cli_env.h"
#include "tests/support/process.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;

// Bob belongs to no organization of the fixture, so he is the one who can be bound by user id but
// not found by e-mail.
constexpr const char* kBob = "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f602";
constexpr const char* kCarol = "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f603";
// The 65 entries split into pages of 30, 30 and 5, so the last page is a short one.
constexpr int kInvitations = 65;  // three pages of the 30 that the client asks for

// The invitation of acme at `i`; listed in page order they run backwards in
// the alphabet, so a listing sorted or paged wrongly shows.
std::string invitee(int i) { return fmt::format("user{:02}@example.com", kInvitations - i); }

// Signed in as "me", admin of acme where carol is a member and "devs" a group,
// and member of beta with its group "ops". Bob is in neither. Role bindings
// come one per page.
std::string fixture() {
  json f = json::parse(R"({"management": {
    "pageSize": 1,
    "users": [
      {"user": {"name": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601", "email": "me@example.com",
                "friendlyName": "me", "fullName": "Me Myself"},
       "refreshTokens": [{"id": "t", "value": "refresh-u1"}]},
      {"user": {"name": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f602", "email": "bob@example.com",
                "friendlyName": "bob"}},
      {"user": {"name": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f603",
                "email": "carol@example.com", "friendlyName": "carol"}}],
    "organizations": [
      {"organization": {"name": "organizations/7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d",
                        "friendlyName": "acme", "contractNumber": "C-17",
                        "securitySettings": {"enforceMfa": true}},
       "members": [
         {"principal": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601", "role": "admin",
          "id": "b-me"},
         {"principal": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f603", "role": "member",
          "id": "b-carol"}],
       "groups": ["devs"]},
      {"organization": {"name": "organizations/7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0e",
                        "friendlyName": "beta"},
       "members": [{"principal": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601", "role": "member",
                    "id": "b-me2"}],
       "groups": ["ops"]}]
  }})");
  // Index 0 is acme, the first organization of the literal above. Reordering the organizations
  // there would hand the invitations to beta and leave the listing of acme empty.
  json& invitations = f["management"]["organizations"][0]["invitations"];
  for (int i = 0; i < kInvitations; ++i)
    invitations.push_back({{"id", fmt::format("i{}", i)},
                           {"email", invitee(i)},
                           {"role", "member"},
                           {"createdAt", "2024-03-05T14:07:09Z"}});
  return f.dump();
}

// Every test gets its own environment from SetUp, so a test that creates or deletes something
// leaves the next one with the fixture as written.
struct Organizations : OrganizationTest {
  void SetUp() override {
    // A failed ASSERT inside start() returns from start() alone. The wrapper makes SetUp return as
    // well, before the next line dereferences an env that was not set.
    ASSERT_NO_FATAL_FAILURE(start(fixture()));
    // The text listing prints createdAt in local time. With UTC the fixture's 14:07:09Z comes out
    // as 14:07:09 on machines in other zones too.
    env->env["TZ"] = "UTC";
  }

  // The principals bound in acme, from `users list-bindings -o json`.
  std::vector<std::string> principals() {
    auto r = runInProcess(*env, {"organizations", "users", "list-bindings", "-o", "json"});
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (const auto& b : json::parse(r.out, nullptr, false))
      out.push_back(b.value("principal", ""));
    return out;
  }
};

TEST_F(Organizations, ListAndGet) {
  // `org` here and `organizations` further down reach the same commands, so the tests exercise
  // both spellings.
  auto list = runInProcess(*env, {"org", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Cells are padded to the column's width, the last one too.
  EXPECT_EQ(list.out,
            "NAME   ID                                     ROLES    ENFORCE MFA   BILLING TYPE   "
            "BILLING ID   \n"
            "acme   7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d   admin    true                         "
            "             \n"
            "beta   7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0e   member                                "
            "             \n");
  EXPECT_EQ(list.err, "");

  // By friendly name (through the lookup cache) and by id.
  for (const char* which : {"beta", "7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0e"}) {
    // Names the form of the argument in a failure message, since both passes run the same
    // assertions.
    SCOPED_TRACE(which);
    // Drops the requests of the listing and of the previous pass; without it the second pass would
    // count two GetOrganization calls instead of one.
    clear();
    // The surplus argument shows that `get` reads the first one and accepts more.
    auto get = runInProcess(*env, {"organizations", "get", which, "ignored"});
    ASSERT_EQ(get.status, 0) << get.err;
    // Beta has no securitySettings in the fixture, and the absent value prints as false instead of
    // dropping the line.
    EXPECT_EQ(get.out,
              "Name:     beta\n"
              "ID:       7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0e\n"
              "Security:\n"
              "          Enforce MFA: false\n");
    // Whether the name or the bare id was typed, the request has to carry the full resource name.
    auto calls = sent("GetOrganization");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value("name", ""), kBeta);
  }

  auto none = runInProcess(*env, {"organizations", "get"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: ORGANIZATION is required\n");
  auto unknown = runInProcess(*env, {"organizations", "get", "gamma"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: no organization found with name: gamma\n");
}

TEST_F(Organizations, InvitationsOverThreePagesPrintAsOneList) {
  auto r = runInProcess(*env, {"organizations", "invitations", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json listed = json::parse(r.out);
  // Fatal, because the loop indexes up to 64 and operator[] on a non-const array grows it with
  // nulls instead of failing.
  ASSERT_EQ(listed.size(), static_cast<size_t>(kInvitations));
  // JSON output keeps the order of the platform: entry 0 is user65 and entry 64 is user01. Pages
  // joined in the wrong order, or a sort, would break the match.
  for (int i = 0; i < kInvitations; ++i) EXPECT_EQ(listed[i].value("email", ""), invitee(i)) << i;

  auto calls = sent("ListPendingInvitations");
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> tokens;
  // Each page has to name the organization again, not just the first. A request without a
  // pageToken counts as the empty token.
  for (const json& c : calls) {
    EXPECT_EQ(c.value("organizationName", ""), kAcme);
    tokens.push_back(c.value("pageToken", ""));
  }
  // The tokens are offsets here: the first page ends at 30, the second at 60, and the third brings
  // the remaining 5 with no further request after it.
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "30", "60"}));

  // The text form is one table, sorted by e-mail.
  auto text = runInProcess(*env, {"org", "invitation", "list"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(
      text.out.starts_with("EMAIL                ROLE     INVITED AT            \n"
                           "user01@example.com   member   2024-03-05 14:07:09   \n"))
      << text.out;
  // One header and 65 rows make 66 line ends. A table printed per page would repeat the header and
  // give 68.
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), kInvitations + 1);
}

// The steps build on each other: the first cancel needs the invitation created above it, and the
// second cancel needs it to be gone.
TEST_F(Organizations, CreateAndCancelInvitation) {
  auto created = runInProcess(
      *env, {"org", "invitations", "create", "--email", "new@example.com", "--role", "member"});
  ASSERT_EQ(created.status, 0) << created.err;
  // The confirmation goes to stderr, which leaves stdout empty for a command that has no result to
  // print.
  EXPECT_EQ(created.out, "");
  EXPECT_EQ(created.err, "Invitation created\n");
  auto calls = sent("CreateOrganizationInvitation");
  ASSERT_EQ(calls.size(), 1u);
  // Compares the whole request, so an extra field fails the test just as a missing one does.
  EXPECT_EQ(calls[0],
            (json{{"organizationName", kAcme}, {"email", "new@example.com"}, {"role", "member"}}));

  auto cancelled =
      runInProcess(*env, {"org", "invitations", "cancel", "--email", "new@example.com"});
  ASSERT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_EQ(cancelled.err, "Invitation canceled\n");
  // The first cancel removed the invitation, so the platform answers NotFound, and the command
  // puts its own explanation in front of that text.
  auto again = runInProcess(*env, {"org", "invitations", "cancel", "--email", "new@example.com"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "Error: Unable to cancel pending organization invitation for email new@example.com. "
            "Invitation may have expired or been accepted already: rpc error: code = NotFound "
            "desc = no pending invitation for new@example.com\n");

  // Required flags are refused before anything is sent.
  clear();
  auto missing = runInProcess(*env, {"org", "invitations", "create", "--email", "x@example.com"});
  EXPECT_EQ(missing.status, 1);
  // Only the first line is pinned; what the command prints after it is left open.
  EXPECT_TRUE(missing.err.starts_with("Error: required flag(s) \"role\" not set\n")) << missing.err;
  EXPECT_TRUE(sent("CreateOrganizationInvitation").empty());
}

// Acme has two members and the fixture's page size is 1, so the table is complete only if the
// second page, asked for with token "1", is read too.
TEST_F(Organizations, ListBindingsReadsEveryPage) {
  auto r = runInProcess(*env, {"org", "user", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // b-carol comes before b-me although the fixture seeds them the other way round. Carol has no
  // fullName, so her cell starts with the blank that would separate the name from the address.
  EXPECT_EQ(r.out,
            "ROLE BINDING ID   ROLE     PRINCIPAL                    MFA ENABLED   \n"
            "b-carol           member    <carol@example.com>         false         \n"
            "b-me              admin    Me Myself <me@example.com>   false         \n");
  auto calls = sent("ListRoleBindings");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].value("pageToken", ""), "");
  EXPECT_EQ(calls[1].value("pageToken", ""), "1");
}

// Each case gives the principal in a different form and states the resource name that has to reach
// the platform. A group given without --group-org is taken from acme, the organization of the
// context.
TEST_F(Organizations, AddBinding) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string principal;
  } cases[] = {
      {"user id", {"--user-id", "3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f602"}, kBob},
      {"e-mail of a member", {"--email", "carol@example.com"}, kCarol},
      {"username of a member", {"--username", "carol"}, kCarol},
      {"group of the organization", {"--group", "devs"}, std::string(kAcme) + "/groups/devs"},
      // The group belongs to beta; the role stays in acme.
      {"group of another organization",
       {"--group", "ops", "--group-org", "beta"},
       std::string(kBeta) + "/groups/ops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment is shared by all cases, so the count of one CreateRoleBinding call holds
    // only if the calls of earlier cases are dropped.
    clear();
    std::vector<std::string> args = {"organizations", "users", "add-binding", "--role", "admin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runInProcess(*env, args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto calls = sent("CreateRoleBinding");
    ASSERT_EQ(calls.size(), 1u);
    // The parent is acme in every case, also where the group comes from beta: --group-org moves
    // the principal and not the binding.
    EXPECT_EQ(calls[0].value("parent", ""), std::string(kAcme) + "/roles/admin");
    EXPECT_EQ(calls[0]["roleBinding"].value("principal", ""), c.principal);
    // The message prints the full resource name of the binding. Its last segment is not known to
    // the test, so the comparison stops before it.
    EXPECT_TRUE(r.err.starts_with("Created role binding with ID " + std::string(kAcme) +
                                  "/roles/admin/bindings/"))
        << r.err;
  }
}

// Each case must fail with exactly one message and create nothing. The role "r" exists nowhere in
// the fixture, yet no expected message mentions it, because the principal is refused first.
TEST_F(Organizations, AddBindingRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no principal",
       {"--role", "r"},
       "Error: one of --user-id, --username, --email or --group must be specified\n"},
      {"two principals",
       {"--role", "r", "--email", "carol@example.com", "--group", "devs"},
       "Error: only one of --user-id, --username, --email or --group may be specified\n"},
      {"user id that is no UUID",
       {"--role", "r", "--user-id", "bob"},
       "Error: user id must be a valid UUID: bob\n"},
      {"e-mail of nobody in the organization",
       {"--role", "r", "--email", "bob@example.com"},
       "Error: could not find user with email bob@example.com in organization. You may need to "
       "invite them by their email address first\n"},
      {"group of an unknown organization",
       {"--role", "r", "--group", "ops", "--group-org", "gamma"},
       "Error: no organization found with name: gamma\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    std::vector<std::string> args = {"organizations", "users", "add-binding"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runInProcess(*env, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // An error message alone would not show that the refusal came before the change; the empty
    // request list does.
    EXPECT_TRUE(sent("CreateRoleBinding").empty());
  }
}

// The command line gives just the binding's id, while the request needs a name that includes the
// role. For b-carol that role is "member", which the command has to learn from the binding itself.
TEST_F(Organizations, DeleteBinding) {
  auto r = runInProcess(*env, {"organizations", "users", "delete-binding", "--id", "b-carol"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Deleted role binding\n");
  auto calls = sent("DeleteRoleBinding");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].value("name", ""), std::string(kAcme) + "/roles/member/bindings/b-carol");
  // Reads the bindings back through the program, which shows that the platform dropped carol's
  // binding and kept the other one.
  EXPECT_EQ(principals(), (std::vector<std::string>{kMe}));

  auto missing =
      runInProcess(*env, {"organizations", "users", "delete-binding", "--id", "b-nobody"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: role binding not found: b-nobody\n");
}

// --organization wins over the context's organization, by name or id.
TEST_F(Organizations, OrganizationFlag) {
  for (const char* which : {"beta", "7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0e"}) {
    SCOPED_TRACE(which);
    clear();
    auto r =
        runInProcess(*env, {"organizations", "users", "list-bindings", "--organization", which});
    ASSERT_EQ(r.status, 0) << r.err;
    auto calls = sent("ListRoleBindings");
    // Beta has a single member, so one page is enough. Acme, with its two members at one per page,
    // would have taken two calls.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value("parent", ""), kBeta);
  }
}

// A platform that hands out the same page token again would keep a listing
// asking forever: the listing ends with the pages read so far.
TEST(OrganizationListings, ARepeatedPageTokenEndsTheListing) {
  // The canned replies ignore the page token. Request one brings an entry and "again"; request
  // two, sent with "again", brings the same entry and the same token, and there the listing must
  // stop with two entries, duplicates kept.
  auto started = tests::platform::CLIEnv::start(
      R"({"methods": {
        "/tovra.auth.v1alpha.Auth/CreateAccessToken":
            {"response": {"token": "access", "expireTime": "2100-01-01T00:00:00Z"}},
        "/tovra.organizations.v1alpha.Organizations/ListPendingInvitations":
            {"response": {"pendingInvitations": [{"id": "i1", "email": "again@example.com"}],
                          "nextPageToken": "again"}},
        "/tovra.organizations.v1alpha.Organizations/ListRoleBindings":
            {"response": {"roleBindings": [{"id": "b1", "principal": "users/u1"}],
                          "nextPageToken": "again"}}}})",
      {.values = {{"organization", "7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d"}}});
  ASSERT_TRUE(started) << started.error().what();
  // The outer result holds a pointer to the environment, hence the two dereferences.
  auto& env = **started;
  for (const char* group : {"invitations", "users"}) {
    SCOPED_TRACE(group);
    ASSERT_TRUE(env.platform().clearRequests());
    // The timeout bounds the run should the listing fail to stop by itself.
    auto r = runInProcess(env, {"organizations", group, "list", "-o", "json", "--timeout", "5s"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The first page, and the second that handed the token out again.
    EXPECT_EQ(json::parse(r.out).size(), 2u) << r.out;
  }
}

}  // namespace
}  // namespace tovra::cmd
