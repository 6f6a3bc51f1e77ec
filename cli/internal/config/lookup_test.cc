/*
 * Checks how a project or organization given by name or id becomes a resource name, first from the
 * entries in the cache file and then, when those do not settle it, from one new listing.
 * FixtureSource answers the listing calls from memory and counts them, so a test can tell an
 * answer out of the file from a fetched one. LookupTest owns the clock that the store reads
 * through its options; moving it makes entries stale without waiting. Some tests call the lookups
 * that take no source, which shows the matching rules apart from the refresh.
 */
#include "cli/internal/config/lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "tests/support/process.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using organizations::v1alpha::OrganizationAndRoles;
using projects::v1alpha::Project;

constexpr char kShopID[] = "0b1c2d3e-0000-4000-8000-000000000001";
constexpr char kShop2ID[] = "0b1c2d3e-0000-4000-8000-000000000002";
constexpr char kOldID[] = "0b1c2d3e-0000-4000-8000-000000000003";
constexpr char kAcmeID[] = "9a000000-0000-4000-8000-00000000000a";

// An owner kind other than "organization" or "user" leaves the project without an owner, which the
// cache shows as empty owner fields.
Project project(const std::string& id, const std::string& name, const std::string& ownerKind,
                const std::string& ownerID, const std::string& ownerName) {
  Project p;
  p.set_name("projects/" + id);
  p.set_friendly_name(name);
  if (ownerKind == "organization") {
    p.mutable_organization_owner()->set_id(ownerID);
    p.mutable_organization_owner()->set_friendly_name(ownerName);
  } else if (ownerKind == "user") {
    p.mutable_user_owner()->set_id(ownerID);
    p.mutable_user_owner()->set_friendly_name(ownerName);
  }
  return p;
}

OrganizationAndRoles organization(const std::string& id, const std::string& name) {
  OrganizationAndRoles o;
  o.mutable_organization()->set_name("organizations/" + id);
  o.mutable_organization()->set_friendly_name(name);
  o.add_role("member");
  return o;
}

// Fixture data in place of the management API, counting what is asked of it.
struct FixtureSource : LookupSource {
  std::vector<Project> projects;
  std::vector<OrganizationAndRoles> organizations;
  // While set, both listings fail with exactly this text, so a test can look for it in the
  // lookup's error.
  std::optional<std::string> failure;
  int projectCalls = 0, organizationCalls = 0;
  bool lastIncludeDeleted = false;
  // Starts non-empty, so that an empty filter seen later proves a call was made with it.
  std::string lastFilter = "unset";

  base::Result<std::vector<Project>> ListProjects(bool includeDeleted,
                                                  const std::string& organizationFilter) override {
    // Counted before the failure check, so a listing that fails is a call too; the refresh test
    // reaches 3 that way.
    projectCalls++;
    lastIncludeDeleted = includeDeleted;
    lastFilter = organizationFilter;
    if (failure) return base::fail(base::Error(*failure));
    return projects;
  }
  base::Result<std::vector<OrganizationAndRoles>> ListOrganizations() override {
    organizationCalls++;
    if (failure) return base::fail(base::Error(*failure));
    return organizations;
  }
};

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten calendar days are 240 hours in UTC.
    setenv("TZ", "UTC", 1);
    // localtime_r need not reread TZ by itself, so the change is made known here, before an expiry
    // is worked out.
    tzset();
    source.projects = {
        project(kShopID, "shop", "organization", kAcmeID, "acme"),
        project(kShop2ID, "shop", "user", "u-1", "jane"),
        project(kOldID, "legacy", "", "", ""),  // deleted, without owner
    };
    source.projects[2].mutable_deleted()->set_seconds(1700000000);
    source.organizations = {organization(kAcmeID, "acme"), organization("o-2", "Beta")};
    conf = open();
  }
  // A store over the same files, as the next run of the program sees them.
  std::unique_ptr<Config> open() {
    Options o;
    // Captures the fixture and not a copy of the time, so adding to clock also moves the time for
    // a store that is already open.
    o.now = [this] { return clock; };
    o.getenv = [](const std::string&) { return std::string(); };
    auto c = Config::New(dir() + "/config.yaml", dir() + "/cache.yaml", "", o);
    EXPECT_TRUE(c) << c.error().text();
    return std::make_unique<Config>(std::move(*c));
  }

  const std::string& dir() const { return tmp.path(); }

  // Members are destroyed in reverse order: conf goes first, while the clock its callback reads
  // and the folder of its files still exist.
  testsupport::TempDir tmp;
  // 14:00 UTC on 5 March 2024, so entries stored now expire at 14:00 on 15 March.
  Time clock = sys_days(2024y / 3 / 5) + hours(14);
  FixtureSource source;
  std::unique_ptr<Config> conf;
};

TEST_F(LookupTest, NameResolvesWithOneListingThenFromTheFile) {
  auto name = cachedProjectIDLookup(*conf, source, "legacy", "");
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(name->String(), std::string("projects/") + kOldID);
  EXPECT_EQ(source.projectCalls, 1);
  // The fixture returns deleted projects whatever it is asked, so finding "legacy" says nothing
  // about the flag and it is checked by itself.
  EXPECT_TRUE(source.lastIncludeDeleted);
  EXPECT_EQ(source.lastFilter, "");

  // The next run finds every listed project in the cache file, owners and all.
  conf = open();
  Time expires = clock + days(10);
  std::vector<CachedProject> want = {
      {kShopID, kAcmeID, "shop", "acme", "organization", expires},
      {kShop2ID, "u-1", "shop", "jane", "user", expires},
      {kOldID, "", "legacy", "", "", expires},
  };
  EXPECT_EQ(conf->GetProjectCache(), want);
  source.failure = "unable to get projects: must not be called";
  // Day nine of ten: the entries still hold, and with the failure set a listing could not go
  // unnoticed.
  clock += days(9);
  name = cachedProjectIDLookup(*conf, source, "shop", "jane");
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(name->String(), std::string("projects/") + kShop2ID);
  EXPECT_EQ(source.projectCalls, 1);
}

TEST_F(LookupTest, ProjectMatchesAndOwners) {
  Time expires = clock + days(10);
  std::vector<CachedProject> entries = {
      {kShopID, kAcmeID, "shop", "acme", "organization", expires},
      {kShop2ID, "u-1", "shop", "jane", "user", expires},
      {"p-3", "u-1", kShopID, "jane", "user", expires},  // named like another's id
      {"p-4", "o-9", "solo", "zeta", "organization", expires},
  };
  struct Case {
    const char* name;
    const char* value;
    const char* owner;
    const char* wantID;  // empty: wantErr
    const char* wantErr;
  } cases[] = {
      {"by id", "p-4", "", "p-4", ""},
      {"single match, owner by name", "solo", "zeta", "p-4", ""},
      {"single match, owner by id", "solo", "o-9", "p-4", ""},
      {"single match, other owner", "solo", "acme", "",
       "project with name solo has owner zeta, which does not match the specified owner: acme"},
      {"ambiguous", "shop", "", "",
       "more than one project with name shop exist, use the --owner flag to select which one you "
       "want: acme, jane"},
      {"owner by friendly name", "shop", "jane", kShop2ID, ""},
      {"owner by id", "shop", kAcmeID, kShopID, ""},
      {"owner of neither", "shop", "zeta", "",
       "project with name shop is not owned by zeta, but the following owners have projects with "
       "that name: acme, jane"},
      {"id and friendly name both match", kShopID, "", "",
       "more than one project with name 0b1c2d3e-0000-4000-8000-000000000001 exist, use the "
       "--owner flag to select which one you want: acme, jane"},
      {"case matters", "Solo", "", "", "no projects found with name or id: Solo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = doCachedProjectLookup(entries, c.value, c.owner, clock);
    // An empty wantID begins with its terminating zero, so this line separates the rows that
    // expect an error.
    if (*c.wantID) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->ID, c.wantID);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantErr);
    }
  }
  // An entry is good up to and including its expiry: the same lookup fails one second later and
  // succeeds at the very instant.
  auto stale = doCachedProjectIDLookup(entries, "solo", "", expires + seconds(1));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "project cache expired");
  EXPECT_EQ(doCachedProjectIDLookup(entries, "solo", "", expires)->String(), "projects/p-4");
}

TEST_F(LookupTest, EveryFailureRefreshesOnceAndTheFreshListDecides) {
  // Expired by a day and the only entry called shop, so it must not be returned, although on its
  // own it would match.
  Time old = clock - days(1);
  ASSERT_TRUE(conf->UpdateProjectCache({{"gone", "", "shop", "", "", old}}));

  // Ambiguous after the refresh: the fresh list's message, one call.
  auto got = cachedProjectIDLookup(*conf, source, "shop", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "more than one project with name shop exist, use the --owner flag to select which one "
            "you want: acme, jane");
  EXPECT_EQ(source.projectCalls, 1);

  // Stale entries: the refresh hides "project cache expired".
  clock += days(11);
  got = cachedProjectIDLookup(*conf, source, "shop", "acme");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->String(), std::string("projects/") + kShopID);
  EXPECT_EQ(source.projectCalls, 2);

  // A failing listing is reported in its own words.
  source.failure = "unable to get projects: connection refused";
  // The entries of the second refresh are still fresh, so it is the missing name that causes the
  // third listing.
  got = cachedProjectIDLookup(*conf, source, "nosuch", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unable to get projects: connection refused");
  EXPECT_EQ(source.projectCalls, 3);
}

TEST_F(LookupTest, UUIDsSkipTheCache) {
  // This id is in no fixture: the UUID form alone is enough, and the text is handed on with its
  // capitals unchanged.
  auto got = cachedProjectIDLookup(*conf, source, "5C2A8B3E-1111-4222-8333-444455556666", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->String(), "projects/5C2A8B3E-1111-4222-8333-444455556666");
  got = cachedProjectIDLookup(*conf, source, kShopID, "acme");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "passing the --owner flag not supported when using the projects UUID");
  auto org = cachedOrganizationIDLookup(*conf, source, kAcmeID);
  ASSERT_TRUE(org);
  EXPECT_EQ(org->String(), std::string("organizations/") + kAcmeID);
  // Adding both counters checks that neither listing ran, not even for the refused call.
  EXPECT_EQ(source.projectCalls + source.organizationCalls, 0);

  // Besides the plain form, braces, a urn:uuid: prefix with capitals and 32 digits without dashes
  // are accepted. One refused row has the right length of 36 characters, but its first dash comes
  // after ten digits instead of eight.
  struct Case {
    const char* text;
    bool uuid;
  } cases[] = {
      {"0b1c2d3e-0000-4000-8000-000000000001", true},
      {"{0b1c2d3e-0000-4000-8000-000000000001}", true},
      {"URN:uuid:0b1c2d3e-0000-4000-8000-000000000001", true},
      {"0b1c2d3e000040008000000000000001", true},
      {"0b1c2d3e-0000-4000-8000-00000000000g", false},
      {"0b1c2d3e00-00-4000-8000-000000000001", false},
      {"(0b1c2d3e-0000-4000-8000-000000000001)", false},
      {"shop", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsUUID(c.text), c.uuid);
  }
}

TEST_F(LookupTest, NarrowListingIsCompletedByTheNextMiss) {
  // What the project listing command stores after listing one organization.
  auto stored = setProjectCacheFromProjectList(*conf, {source.projects[1]});
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(conf->GetProjectCache(), *stored);

  auto got = cachedProjectIDLookup(*conf, source, "legacy", "");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->String(), std::string("projects/") + kOldID);
  EXPECT_EQ(source.projectCalls, 1);
  // The full list replaced the partial one; had it been appended, the second project would be
  // there twice and make four.
  EXPECT_EQ(conf->GetProjectCache().size(), 3u);
}

// The listings themselves succeed here. The lookups still fail, because an answer whose refresh
// could not be stored is not given out.
TEST_F(LookupTest, UnsavedRefreshFailsTheLookup) {
  // The cache file's place is taken by a folder, so no save can replace it.
  fs::remove(dir() + "/cache.yaml");
  fs::create_directory(dir() + "/cache.yaml");
  auto got = cachedProjectLookup(*conf, source, "legacy", "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("unable to save config: ")) << got.error().text();
  auto org = cachedOrganizationIDLookup(*conf, source, "acme");
  ASSERT_FALSE(org);
  EXPECT_TRUE(org.error().text().starts_with("unable to save config: ")) << org.error().text();
}

TEST_F(LookupTest, Organizations) {
  auto got = cachedOrganizationIDLookup(*conf, source, "acme");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->String(), std::string("organizations/") + kAcmeID);
  EXPECT_EQ(source.organizationCalls, 1);
  std::vector<CachedOrganization> want = {{kAcmeID, "acme", clock + days(10)},
                                          {"o-2", "Beta", clock + days(10)}};
  EXPECT_EQ(open()->GetOrganizationCache(), want);

  // Friendly names are matched exactly: one more refresh, then the message.
  got = cachedOrganizationIDLookup(*conf, source, "beta");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no organization found with name: beta");
  EXPECT_EQ(source.organizationCalls, 2);

  // This lookup and the next one by id are answered from the list just fetched, so the counter
  // below stays at 2.
  auto named = cachedOrganizationIDAndNameLookup(*conf, source, "Beta");
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->name.String(), "organizations/o-2");
  EXPECT_EQ(named->friendlyName, "Beta");

  // A UUID does not skip the cache here as it does in cachedOrganizationIDLookup, since the
  // friendly name has to be found as well.
  named = cachedOrganizationIDAndNameLookup(*conf, source, kAcmeID);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->name.String(), std::string("organizations/") + kAcmeID);
  EXPECT_EQ(named->friendlyName, "acme");
  EXPECT_EQ(source.organizationCalls, 2);

  // A UUID that belongs to no organization causes one refresh, and the message then speaks of an
  // id, not a name.
  named = cachedOrganizationIDAndNameLookup(*conf, source, kShopID);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), std::string("no organization found with id: ") + kShopID);
  EXPECT_EQ(source.organizationCalls, 3);

  // Stale entries are refreshed away; on their own they report the staleness.
  clock += days(11);
  EXPECT_EQ(
      doCachedOrganizationIDLookup(conf->GetOrganizationCache(), "acme", clock).error().text(),
      "organization cache expired");
  EXPECT_TRUE(cachedOrganizationIDLookup(*conf, source, "acme"));
  EXPECT_EQ(source.organizationCalls, 4);

  source.failure = "unable to list organizations: unavailable";
  got = cachedOrganizationIDLookup(*conf, source, "nosuch");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unable to list organizations: unavailable");
}

}  // namespace
}  // namespace tovra::config
