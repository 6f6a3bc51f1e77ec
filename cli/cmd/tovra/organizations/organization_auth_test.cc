// The OpenID authentication domains of an organization through the built
// program against the test platform.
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

// Runs the `organizations auth` commands in process against a test platform and checks three
// things: the exit status, the printed text, and the requests the platform recorded. A fixture
// gives the platform two organizations, acme for most cases and beta for the page limit. The tests
// read requests with sent(), and call clear() before a new case so that earlier calls are not
// counted. Cases that change state use separate domains, or a fresh platform from SetUp, so their
// order does not matter.
constexpr int kBetaDomains = 31;  // one more than the listing's single page

// Builds the full resource name, such as `<organization>/domains/d1`. Both the fixture and the
// expected requests use it, so the two cannot drift apart.
std::string domainName(std::string_view organization, std::string_view id) {
  return fmt::format("{}/domains/{}", organization, id);
}

// An OpenID domain of acme whose stored scopes are a, b, a.
json oidcDomain(std::string_view id, bool verified = false) {
  // The repeated a is deliberate: it shows that a removal takes out one occurrence and that a
  // merge does not tidy up duplicates already stored.
  json d = {{"name", domainName(kAcme, id)},
            {"emailDomain", fmt::format("{}.example.com", id)},
            {"oidc",
             {{"issuer", "https://id.example.com"},
              {"clientId", "client-" + std::string(id)},
              {"groupsClaim", "groups"},
              {"scopes", {"a", "b", "a"}},
              {"authenticationMethod", "OIDC_CLIENT_AUTHENTICATION_METHOD_BASIC"}}}};
  // Verification data is what marks a domain as unverified: the listing shows d2 with data as
  // false, and d1 without it as true.
  if (!verified) d["domainVerificationData"] = "tovra-verification=" + std::string(id);
  return d;
}

// Acme has OpenID domains d1 to d6 (d1 verified) and "plain", which has no
// provider; beta has more domains than one listing page holds.
std::string authDomainsFixture() {
  // One user is admin of both organizations, so the same sign-in can reach either. The domains are
  // added in code below, since they are too many and too regular to write out.
  json f = json::parse(R"({"management": {
    "users": [
      {"user": {"name": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601", "email": "me@example.com",
                "friendlyName": "me"},
       "refreshTokens": [{"id": "t", "value": "refresh-u1"}]}],
    "organizations": [
      {"organization": {"name": "organizations/7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d",
                        "friendlyName": "acme"},
       "members": [{"principal": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601", "role": "admin"}]},
      {"organization": {"name": "organizations/7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0e",
                        "friendlyName": "beta"},
       "members": [{"principal": "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601", "role": "admin"}]}]
  }})");
  // The key does not exist yet; indexing creates it as null, and the first push_back turns it into
  // an array.
  json& acme = f["management"]["organizations"][0]["domains"];
  acme.push_back(oidcDomain("d1", true));
  for (int i = 2; i <= 6; ++i) acme.push_back(oidcDomain(fmt::format("d{}", i)));
  // Having no provider makes this the domain that a scopes update must refuse and that the listing
  // shows with type Unknown.
  acme.push_back({{"name", domainName(kAcme, "plain")}, {"emailDomain", "plain.example.com"}});
  json& beta = f["management"]["organizations"][1]["domains"];
  // Creates b1 to b31. With a page of 30, b30 is the last domain a lookup can find and b31 the
  // first it cannot.
  for (int i = 1; i <= kBetaDomains; ++i)
    beta.push_back({{"name", domainName(kBeta, fmt::format("b{}", i))},
                    {"emailDomain", fmt::format("b{}.example.com", i)},
                    {"oidc", {{"issuer", "https://id.example.com"}}}});
  return f.dump();
}

// Starts each test with its own platform loaded from the fixture, so an addition or removal in one
// test is not seen by another.
struct AuthDomains : OrganizationTest {
  void SetUp() override { start(authDomainsFixture()); }

  // `organizations auth ARGS`.
  testsupport::ProcessResult auth(std::vector<std::string> args) {
    // `args` is a copy, so putting the command prefix in front does not change the caller's list.
    args.insert(args.begin(), {"organizations", "auth"});
    return runInProcess(*env, args);
  }
  // The stored domain as `show -o json` prints it.
  json stored(std::string_view id) {
    // This sends a listing request of its own, so a test that counts listings must do so before
    // calling it.
    auto r = auth({"show", std::string(id), "-o", "json"});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(r.status, 0) << r.err;
    // With exceptions turned off, output that is not JSON gives a discarded value, and the
    // caller's comparison fails instead of the test aborting.
    return json::parse(r.out, nullptr, false);
  }
};

// Covers a complete `add openid` from flags to request, the printed instructions, and then a quiet
// one with the fewest flags.
TEST_F(AuthDomains, AddOpenID) {
  // --scopes is given twice, once with a comma, to show that both forms add up: `x,y` and `z`
  // arrive as x, y, z.
  auto r = auth({"add", "openid", "--email-domain", "example.org", "--issuer",
                 "https://login.example.org", "--client-id", "tovra", "--groups-claim", "roles",
                 "--scopes", "x,y", "--scopes", "z", "--client-secret", "s3cret", "--auth-method",
                 "basic"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = sent("CreateAuthenticationDomain");
  // ASSERT stops the test here if the count is wrong; indexing calls[0] on an empty list would be
  // undefined.
  ASSERT_EQ(calls.size(), 1u);
  // The parentheses around the json value are needed because the preprocessor does not treat
  // braces as grouping and would split the macro's arguments at the commas. The comparison covers
  // the whole request, so an extra field fails as well.
  EXPECT_EQ(calls[0],
            (json{{"parent", kAcme},
                  {"authenticationDomain",
                   {{"emailDomain", "example.org"},
                    {"oidc",
                     {{"issuer", "https://login.example.org"},
                      {"clientId", "tovra"},
                      {"groupsClaim", "roles"},
                      {"scopes", {"x", "y", "z"}},
                      {"clientSecret", "s3cret"},
                      {"authenticationMethod", "OIDC_CLIENT_AUTHENTICATION_METHOD_BASIC"}}}}}}));
  // The secret travels in the message only, never in the call's metadata.
  auto all = env->platform().requests();
  ASSERT_TRUE(all);
  // Goes through all recorded requests, not just the create call, and searches for the secret as a
  // substring, so a longer value that contains it is caught too.
  for (const auto& req : *all)
    for (const auto& [key, value] : req.metadata)
      EXPECT_EQ(value.find("s3cret"), std::string::npos) << req.method << " " << key;
  // The platform names the new domain and hands out its challenge.
  auto listed = auth({"list", "-o", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The platform chooses the id, so the test reads it back from the listing, where the new domain
  // comes last. Acme then has eight domains, which fit on one page.
  json created = json::parse(listed.out).back();
  // The 9 is the length of `/domains/`, so what remains after the organization name and that part
  // is the bare id.
  std::string id = created.value("name", "").substr(std::string(kAcme).size() + 9);
  // Nothing goes to standard output; the instructions are messages on standard error, which is why
  // the next check reads r.err.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Organization domain with id " + id +
                       " created.\n"
                       "\n"
                       "Before the authentication domain can be used, it must be verified.\n"
                       "This must be done by creating a TXT record at the following domain with "
                       "the following data:\n"
                       "\n"
                       "Domain name: _tovra-domain-challenge.example.org\n"
                       "Record data: " +
                       created.value("domainVerificationData", "") + "\n");

  // The methods without a shared secret; no scopes at all is an empty list.
  clear();
  auto none = auth({"add", "openid", "--email-domain", "example.net", "--issuer",
                    "https://login.example.net", "--client-id", "c", "--auth-method",
                    "private-key-jwt", "-q"});
  ASSERT_EQ(none.status, 0) << none.err;
  // -q suppresses the whole set of instructions, while the domain is still created.
  EXPECT_EQ(none.err, "");
  calls = sent("CreateAuthenticationDomain");
  ASSERT_EQ(calls.size(), 1u);
  // Empty fields do not appear in the JSON form of the message, so the expected value has no
  // groups claim, scopes or client secret.
  EXPECT_EQ(calls[0]["authenticationDomain"]["oidc"],
            (json{{"issuer", "https://login.example.net"},
                  {"clientId", "c"},
                  {"authenticationMethod", "OIDC_CLIENT_AUTHENTICATION_METHOD_PRIVATE_KEY_JWT"}}));
}

// Walks through the checks of validate in their order, and adds one case that the argument count
// refuses.
TEST_F(AuthDomains, AddRefusals) {
  // Everything `add openid` requires except --auth-method, so that a case can supply the method
  // and reach the secret rules.
  const std::vector<std::string> complete = {"--email-domain", "example.org", "--issuer",
                                             "https://i",      "--client-id", "c"};
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after `add openid`
    bool complete;                  // with the three flags above
    std::string err;
  } cases[] = {
      {"nothing", {}, false, "Error: --email-domain is required\n"},
      {"no issuer", {"--email-domain", "e"}, false, "Error: --issuer is required\n"},
      {"no client id",
       {"--email-domain", "e", "--issuer", "i"},
       false,
       "Error: --client-id is required\n"},
      {"no method", {}, true, "Error: --auth-method is required\n"},
      {"basic without secret",
       {"--auth-method", "basic"},
       true,
       "Error: --client-secret is required when using auth method basic\n"},
      {"post without secret",
       {"--auth-method", "post"},
       true,
       "Error: --client-secret is required when using auth method post\n"},
      {"jwt without secret",
       {"--auth-method", "jwt"},
       true,
       "Error: --client-secret is required when using auth method jwt\n"},
      {"none with secret",
       {"--auth-method", "none", "--client-secret", "s"},
       true,
       "Error: --client-secret is not allowed when using auth method none\n"},
      {"private-key-jwt with secret",
       {"--auth-method", "private-key-jwt", "--client-secret", "s"},
       true,
       "Error: --client-secret is not allowed when using auth method private-key-jwt\n"},
      {"method in capitals",
       {"--auth-method", "Basic", "--client-secret", "s"},
       true,
       "Error: unknown authentication method: Basic. Valid authentication methods are none, "
       "basic, post, jwt and private-key-jwt\n"},
      {"an argument",
       {"extra", "--auth-method", "none"},
       true,
       "Error: unknown command \"extra\" for \"tovra organizations auth add openid\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    std::vector<std::string> args = {"add", "openid"};
    // The shared flags go in front and the case's own arguments after them; `extra` is therefore
    // met as a positional argument after the flags.
    if (c.complete) args.insert(args.end(), complete.begin(), complete.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = auth(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Refused before any call.
    auto all = env->platform().requests();
    ASSERT_TRUE(all);
    // Looks at requests of any kind, which is stricter than checking that no create call was made.
    // The failure message names the first call that got through.
    EXPECT_TRUE(all->empty()) << all->front().method;
  }
}

// Each case checks the mask, the message sent, whether the stored domain was read first, and the
// scopes stored afterwards.
TEST_F(AuthDomains, UpdateOpenID) {
  struct Case {
    const char* name;
    std::string id;  // a domain of its own, so the cases do not meet
    std::vector<std::string> args;
    // The mask as its JSON form writes it: fields in lower camel case,
    // joined by commas.
    std::string mask;
    json oidc;           // the provider sent
    bool lists = false;  // the stored scopes are read first
    json storedScopes;   // afterwards
  } cases[] = {
      {"client secret alone",
       "d1",
       {"--client-secret", "new"},
       "oidc.clientSecret",
       {{"clientSecret", "new"}},
       false,
       {"a", "b", "a"}},
      {"jwt keeps the stored secret",
       "d2",
       {"--auth-method", "jwt"},
       "oidc.authenticationMethod",
       {{"authenticationMethod", "OIDC_CLIENT_AUTHENTICATION_METHOD_JWT"}},
       false,
       {"a", "b", "a"}},
      {"scopes merged with the stored ones",
       "d3",
       {"--scopes-remove", "a", "--scopes-add", "b,c"},
       "oidc.scopes",
       {{"scopes", {"b", "a", "c"}}},
       true,
       {"b", "a", "c"}},
      {"removing a scope that is not stored",
       "d4",
       {"--scopes-remove", "x"},
       "oidc.scopes",
       {{"scopes", {"a", "b", "a"}}},
       true,
       {"a", "b", "a"}},
      {"every part, in the mask's order",
       "d5",
       {"--auth-method", "post", "--scopes-add", "c", "--scopes-add", "d", "--groups-claim", "g",
        "--client-secret", "s", "--client-id", "i", "--issuer", "https://new"},
       "oidc.issuer,oidc.clientId,oidc.clientSecret,oidc.groupsClaim,oidc.scopes,"
       "oidc.authenticationMethod",
       {{"issuer", "https://new"},
        {"clientId", "i"},
        {"groupsClaim", "g"},
        {"scopes", {"a", "b", "a", "c", "d"}},
        {"clientSecret", "s"},
        {"authenticationMethod", "OIDC_CLIENT_AUTHENTICATION_METHOD_POST"}},
       true,
       {"a", "b", "a", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    std::vector<std::string> args = {"update", "openid", c.id};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = auth(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Organization authentication domain updated.\n");
    auto calls = sent("UpdateAuthenticationDomain");
    ASSERT_EQ(calls.size(), 1u);
    // The name appears twice in the expected request: at the top level and inside the domain.
    EXPECT_EQ(calls[0],
              (json{{"name", domainName(kAcme, c.id)},
                    {"authenticationDomain", {{"name", domainName(kAcme, c.id)}, {"oidc", c.oidc}}},
                    {"updateMask", c.mask}}));
    // Must stand before the stored() call below, which sends a listing itself and would turn an
    // expected 0 into 1.
    EXPECT_EQ(sent("ListAuthenticationDomains").size(), c.lists ? 1u : 0u);
    // Reads the scopes back through `show`, which proves that the platform replaced its list with
    // the one sent instead of appending to it.
    EXPECT_EQ(stored(c.id)["oidc"]["scopes"], c.storedScopes);
  }
}

// The refusals fall into two groups: those found from the flags alone, before the domains are
// listed, and those that need the stored domain.
TEST_F(AuthDomains, UpdateRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after `update openid`
    std::string err;
    bool calls;  // the domains were listed before the refusal
  } cases[] = {
      {"nothing to change",
       {"d1"},
       "Error: must specify at least one part of the authentication domain to update\n",
       false},
      {"none with secret",
       {"d1", "--auth-method", "none", "--client-secret", "s"},
       "Error: --client-secret is not allowed when using auth method none\n",
       false},
      {"unknown method",
       {"d1", "--auth-method", "Basic"},
       "Error: unknown authentication method: Basic. Valid authentication methods are none, "
       "basic, post, jwt and private-key-jwt\n",
       false},
      {"no domain id", {"--issuer", "https://i"}, "Error: accepts 1 arg(s), received 0\n", false},
      {"scopes of an unknown domain",
       {"nope", "--scopes-add", "c"},
       "Error: organization authentication domain not found: " + domainName(kAcme, "nope") + "\n",
       true},
      {"scopes of a domain without OpenID",
       {"plain", "--scopes-add", "c"},
       "Error: organization authentication domain '" + domainName(kAcme, "plain") +
           "' is not an OIDC domain\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    std::vector<std::string> args = {"update", "openid"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = auth(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Whichever check refuses, no update may have gone out; the listing count then tells how far
    // the command got.
    EXPECT_TRUE(sent("UpdateAuthenticationDomain").empty());
    EXPECT_EQ(sent("ListAuthenticationDomains").size(), c.calls ? 1u : 0u);
  }
  // There is no --email-domain to update.
  auto r = auth({"update", "openid", "d1", "--email-domain", "e"});
  EXPECT_EQ(r.status, 1);
  // Compares the beginning only, so whatever follows the first line of an unknown flag error is
  // left open.
  EXPECT_TRUE(r.err.starts_with("Error: unknown flag: --email-domain\n")) << r.err;
}

// Fixes the exact table and block layout, then the limits of looking a domain up through the
// listing.
TEST_F(AuthDomains, ListAndShow) {
  auto list = auth({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Columns are padded to their widest cell plus three spaces: `plain` has 5 characters, so the ID
  // column is 8 wide. The domain `plain` counts as verified because it has no verification data.
  EXPECT_EQ(
      list.out,
      "ID      EMAIL DOMAIN        TYPE                                           VERIFIED   \n"
      "d1      d1.example.com      OpenID Connect Issuer https://id.example.com   true       \n"
      "d2      d2.example.com      OpenID Connect Issuer https://id.example.com   false      \n"
      "d3      d3.example.com      OpenID Connect Issuer https://id.example.com   false      \n"
      "d4      d4.example.com      OpenID Connect Issuer https://id.example.com   false      \n"
      "d5      d5.example.com      OpenID Connect Issuer https://id.example.com   false      \n"
      "d6      d6.example.com      OpenID Connect Issuer https://id.example.com   false      \n"
      "plain   plain.example.com   Unknown                                        true       \n");
  auto calls = sent("ListAuthenticationDomains");
  ASSERT_EQ(calls.size(), 1u);
  // One request with a page size of 30 is sent and no further page is asked for.
  EXPECT_EQ(calls[0], (json{{"parent", kAcme}, {"pageSize", 30}}));

  // The block names the TXT record differently from `add openid`.
  auto show = auth({"show", "d2"});
  ASSERT_EQ(show.status, 0) << show.err;
  // d2 is unverified, so the block includes the TXT record. The scopes are joined with their
  // duplicate kept, and the method is shown under its flag name, not the enum name.
  EXPECT_EQ(show.out,
            "ID:                             d2                                \n"
            "Email Domain:                   d2.example.com                    \n"
            "Status:                         Unverified                        \n"
            "Verification TXT record name:   _tovra-challenge.d2.example.com   \n"
            "Verification TXT record data:   tovra-verification=d2             \n"
            "Type:                           OpenID Connect                    \n"
            "OIDC Issuer:                    https://id.example.com            \n"
            "OIDC Client ID:                 client-d2                         \n"
            "OIDC Groups Claim:              groups                            \n"
            "OIDC Custom Scopes:             a, b, a                           \n"
            "OIDC Authentication Method:     basic                             \n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"show", "nope"},
       "Error: organization authentication domain not found: " + domainName(kAcme, "nope") + "\n"},
      // Only the first page of domains is searched.
      {{"show", fmt::format("b{}", kBetaDomains), "--organization", "beta"},
       "Error: organization authentication domain not found: " +
           domainName(kBeta, fmt::format("b{}", kBetaDomains)) + "\n"},
      {{"show"}, "Error: accepts 1 arg(s), received 0\n"},
  };
  for (const Case& c : refusals) {
    // The case without an id has one argument, so the size is checked before args[1] is read.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto r = auth(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The counterpart of the b31 case: b30 is the last entry of the page and is still found, which
  // places the limit exactly between the two.
  auto first = auth({"show", "b30", "--organization", "beta"});
  EXPECT_EQ(first.status, 0) << first.err;
}

// Checks the delete request, that the domain is gone for `show`, and that a second removal fails.
TEST_F(AuthDomains, Remove) {
  auto r = auth({"remove", "d6"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Organization authentication domain removed.\n");
  auto calls = sent("DeleteAuthenticationDomain");
  ASSERT_EQ(calls.size(), 1u);
  // The request consists of the full name alone, built from the organization and the id that was
  // typed.
  EXPECT_EQ(calls[0], (json{{"name", domainName(kAcme, "d6")}}));
  auto gone = auth({"show", "d6"});
  EXPECT_EQ(gone.status, 1);

  // The command does not check that the domain exists, so this second call reaches the platform
  // and fails there. Only the command's own prefix is compared; the text after it is left open.
  auto again = auth({"remove", "d6"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.starts_with("Error: unable to delete organization authentication domain: "))
      << again.err;
}

}  // namespace
}  // namespace tovra::cmd
