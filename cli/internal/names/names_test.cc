/*
 * Pins the texts that typed names and their patterns produce against literals, so a changed
 * separator, segment or marker wording fails here. Control goes from the typed names, whose
 * builders feed their accessors, to the looser and stricter checks behind them, then to the
 * patterns used directly, and last to the calls that must abort. The tests share just the constant
 * patterns and need no order among themselves.
 */
#include "cli/internal/names/names.h"

#include <gtest/gtest.h>

namespace tovra::names {
namespace {

TEST(Names, BuildersAndAccessors) {
  ProjectName p = ProjectFromID("p1");
  EXPECT_EQ(p.String(), "projects/p1");
  EXPECT_EQ(p.ID(), "p1");

  ServiceName s = p.Service("s1");
  EXPECT_EQ(s.String(), "projects/p1/services/s1");
  EXPECT_EQ(s.Service(), "s1");
  EXPECT_EQ(s.ProjectID(), "p1");
  // Equality exists per name type, so the parent is rebuilt as a ProjectName before comparing; `s
  // == p` would not compile.
  EXPECT_EQ(s.ProjectName(), p);

  // Both arguments are plain text, so swapping them would still compile; distinct values for type
  // and id expose a mix-up.
  UserTokenName t = UserFromID("u1").Token("refresh", "t1");
  EXPECT_EQ(t.String(), "users/u1/tokens/refresh/t1");
  EXPECT_EQ(t.TokenType(), "refresh");
  EXPECT_EQ(t.TokenID(), "t1");
  EXPECT_EQ(t.UserID(), "u1");
  EXPECT_EQ(t.UserName().String(), "users/u1");

  ProjectRoleBindingName b = p.Role("admin").Binding("b1");
  EXPECT_EQ(b.String(), "projects/p1/roles/admin/bindings/b1");
  EXPECT_EQ(b.ID(), "b1");
  EXPECT_EQ(b.Role(), "admin");
  EXPECT_EQ(b.ProjectID(), "p1");

  OrganizationName o = OrganizationFromID("o1");
  OrganizationRoleBindingName ob = o.Role("member").Binding("b2");
  EXPECT_EQ(ob.String(), "organizations/o1/roles/member/bindings/b2");
  // The parent is two levels up: from organizations/o1/roles/member/bindings/b2 the accessor
  // returns organizations/o1, skipping the role.
  EXPECT_EQ(ob.OrganizationName(), o);
  EXPECT_EQ(ob.OrganizationID(), "o1");
  EXPECT_EQ(o.Invitation("i1").String(), "organizations/o1/invitations/i1");
  EXPECT_EQ(o.Group("g").Group(), "g");
  EXPECT_EQ(o.AuthDomain("d1").String(), "organizations/o1/domains/d1");
  EXPECT_EQ(o.AuthDomain("d1").ID(), "d1");

  EXPECT_EQ(p.Token("t").TokenID(), "t");
  EXPECT_EQ(p.Invitation("i").ID(), "i");
  EXPECT_EQ(p.Realm("eu").String(), "projects/p1/regions/eu");
  EXPECT_EQ(p.Realm("eu").Realm(), "eu");
  EXPECT_EQ(p.DockerCredentials("c").ID(), "c");
  EXPECT_EQ(p.HostName("h.example.com").Hostname(), "h.example.com");
  EXPECT_EQ(fmt::format("[{}]", p), "[projects/p1]");

  // An empty id gives an empty name, which callers can detect with empty(). Empty text given to
  // Project() instead becomes a marker, and that is not empty.
  EXPECT_TRUE(ProjectFromID("").empty());
  EXPECT_TRUE(OrganizationFromID("").empty());
  EXPECT_TRUE(UserFromID("").empty());
}

TEST(Names, MarkersAndLooseChecks) {
  // `got` owns its text because the calls return temporaries. All rows are computed while the
  // array is built, before the loop sets a trace, so an abort in one row would not be labelled
  // with its name.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"too many segments", ProjectName("projects/p1/x").ID(),
       "<invalid projectName: projects/p1/x>"},
      {"too few segments", ServiceName("projects/p1").ProjectID(),
       "<invalid serviceName: projects/p1>"},
      {"only the count is checked", ProjectName("foo/bar").ID(), "bar"},
      {"empty text", Project("").String(), "<empty projectName>"},
      {"match need not cover the text", Project("projects/p1/services/s1").String(),
       "projects/p1/services/s1"},
      {"no match", Project("p1").String(), "<invalid projectName: p1>"},
      {"literal checked by normalize", User("people/u1").String(), "<invalid userName: people/u1>"},
      {"empty parent in a checked builder", OrganizationName("").AuthDomain("d1").String(),
       "<invalid authDomainName: /domains/d1>"},
      {"marker passes through a builder", Organization("").Role("admin").String(),
       "<empty organizationName>/roles/admin"},
      {"marker passes through an accessor", Project("p1").ID(), "<invalid projectName: p1>"},
      {"marker passes through normalize", Project("<x>").String(), "<x>"},
      {"role binding check", ProjectRoleBinding("projects/p/roles/r/bindings/b").ID(), "b"},
      {"realm check", ProjectRealm("projects/p/regions").String(),
       "<invalid realmName: projects/p/regions>"},
      {"organization role binding check", OrganizationRoleBinding("").String(),
       "<empty organizationRoleBinding>"},
      {"special characters are literal", ProjectResourceName.normalize("projects/.+"),
       "projects/.+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// An extractor holds a pointer to its pattern, so the pattern must outlive it; the global one used
// here does.
TEST(Names, ExtractorsAndEveryPattern) {
  auto id = ServiceResourceName.Extractor("projectId");
  EXPECT_EQ(id.Extract("projects/p1/services/s1"), "p1");
  EXPECT_EQ(id.Extract("projects/p1"), "<invalid serviceName: projects/p1>");
  EXPECT_EQ(ServiceResourceName.Extractor("projectName").Extract("projects/p1/services/s1"),
            "projects/p1");

  // The pattern is held by reference because ResourceName cannot be copied. A new pattern needs
  // its own row, or this loop does not cover it.
  struct Case {
    const ResourceName& pattern;
    const char* name;
  } all[] = {
      {OrganizationResourceName, "organizations/o"},
      {OrganizationRoleResourceName, "organizations/o/roles/r"},
      {OrganizationRoleBindingResourceName, "organizations/o/roles/r/bindings/b"},
      {OrganizationInvitationResourceName, "organizations/o/invitations/i"},
      {OrganizationAuthDomainResourceName, "organizations/o/domains/d"},
      {GroupResourceName, "organizations/o/groups/g"},
      {ProjectResourceName, "projects/p"},
      {ProjectTokenResourceName, "projects/p/tokens/t"},
      {ServiceResourceName, "projects/p/services/s"},
      {ProjectRoleResourceName, "projects/p/roles/r"},
      {ProjectRoleBindingResourceName, "projects/p/roles/r/bindings/b"},
      {ProjectInvitationResourceName, "projects/p/invitations/i"},
      {ProjectRealmResourceName, "projects/p/regions/r"},
      {DockerCredentialsResourceName, "projects/p/dockercredentials/c"},
      {ProjectHostResourceName, "projects/p/hostnames/h"},
      {UserResourceName, "users/u"},
      {UserTokenResourceName, "users/u/tokens/refresh/t"},
  };
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    // The two checks complement each other. A wrong literal is caught by normalize, while an extra
    // segment, as in projects/p/regions/r/x, still matches there and is caught by the segment
    // count in field.
    EXPECT_EQ(c.pattern.normalize(c.name), c.name);
    EXPECT_EQ(c.pattern.field(c.name, c.pattern.typeName()), c.name);
  }
}

TEST(Names, DynamicPatterns) {
  // A pattern refers to its parent by raw pointer, so `root` must outlive `child`; locals are
  // destroyed in reverse order, which ensures it.
  auto root = newResourceName("thingName", "things/{thing}");
  auto child = root->newChild("partName", "parts/{a}/{b}");
  // Pairs are matched by field name, not position: b=2 comes before a=1, yet the result ends in
  // 1/2.
  EXPECT_EQ(child->format({"thing", "t", "b", "2", "a", "1"}), "things/t/parts/1/2");
  EXPECT_EQ(child->format({"thingName", "things/t", "a", "1", "b", "2"}), "things/t/parts/1/2");
  // A value under the pattern's own type name is the whole result and is not checked: as/is has
  // two segments, the full pattern five.
  EXPECT_EQ(child->format({"partName", "as/is"}), "as/is");
  EXPECT_EQ(child->field("things/t/parts/1/2", "b"), "2");
  EXPECT_EQ(child->field("things/t/parts/1/2", "thingName"), "things/t");
}

using NamesDeathTest = ::testing::Test;

// Each statement runs in a child process, so the test survives the abort and goes on. The expected
// text is a regular expression matched against standard error, hence the escaped braces.
TEST_F(NamesDeathTest, ProgrammingErrorsStop) {
  EXPECT_DEATH(newResourceName("x", "a//{b}"), "Empty part at index 1: a//\\{b\\}");
  EXPECT_DEATH(newResourceName("x", "a/{b"), "Bad dynamic field part at index 1: a/\\{b");
  EXPECT_DEATH(newResourceName("x", "a%/{b}"), "Illegal % in part at index 0: a%/\\{b\\}");
  EXPECT_DEATH(ProjectResourceName.field("projects/p", "service"), "Unknown field name: service");
  EXPECT_DEATH(ServiceResourceName.format({"service"}),
               "Format must be called with field name value pairs");
  EXPECT_DEATH(ServiceResourceName.format({"service", "s1"}), "Missing arguments: projectId");
  EXPECT_DEATH(ServiceResourceName.format({"service", "s1", "projectId", "p1", "zone", "z"}),
               "Unknown arguments: zone, z");
  // With the whole name given, other pairs have no place to go; this message lists just their
  // names, a and c, without the values.
  EXPECT_DEATH(ServiceResourceName.format({"serviceName", "x", "a", "b", "c", "d"}),
               "Unnecessary args: a, c");
  // Three pairs for three fields look complete, but the repeated tokenType leaves tokenId unset,
  // so counting pairs would not be enough.
  EXPECT_DEATH(UserTokenResourceName.format({"userId", "u", "tokenType", "a", "tokenType", "b"}),
               "Missing arguments: tokenId");
  // The abort comes from making the extractor, before any name is read.
  EXPECT_DEATH(ProjectResourceName.Extractor("service"),
               "unknown field name in resource type projectName: service");
}

}  // namespace
}  // namespace tovra::names
