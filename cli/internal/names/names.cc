/*
 * Builds, checks and takes apart resource names such as projects/p/tokens/t. A ResourceName
 * describes one level of segments and points to its parent level; its pattern is compiled once, on
 * first use, and the parents are compiled on the way. The typed names keep a text and work through
 * the constants here: accessors read with field(), and methods for child names write with
 * format(). Bad input text turns into a marker that starts with '<', which field() and normalize()
 * pass along unchanged, while wrong field names or arguments in the calling code end the process.
 */
#include "cli/internal/names/names.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "lib/strings/strings.h"

namespace tovra::names {
namespace {

// Mistakes of the calling code only; no user input reaches here.
[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // abort() need not flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// What compiled() works out of a pattern. Once published it is not changed again, so threads can
// share it without a lock and fieldIndex can hand out pointers into it.
struct ResourceName::Compiled {
  // Segments at this level: 3 for tokens/{tokenType}/{tokenId}.
  size_t parts = 0;
  // Segments of all levels above, 2 for the same pattern below users/{userId}. A segment's index
  // plus this is its position in a full name.
  size_t offset = 0;
  // This level's own segments; a field's segment is filled in by format.
  std::vector<std::string> segments;
  // Field name to its segment index within this level, in placeholder order.
  std::vector<std::pair<std::string, size_t>> fields;
  // Covers the parents too and is kept as text, so that a child can put it in front of its own
  // part.
  std::string regexPattern;
  std::unique_ptr<re2::RE2> regex;

  const size_t* fieldIndex(std::string_view name) const {
    for (const auto& [field, index] : fields)
      if (field == name) return &index;
    return nullptr;
  }
};

// compiled() fills this plain pointer by release(), so the object has to be freed here.
ResourceName::~ResourceName() { delete compiled_; }

// Parses the pattern on the first call and returns the same result afterwards; threads that arrive
// meanwhile wait in call_once. For tokens/{tokenType}/{tokenId} below users/{userId} the
// expression becomes users/[^/]+/tokens/[^/]+/[^/]+.
const ResourceName::Compiled& ResourceName::compiled() const {
  std::call_once(once_, [this] {
    auto c = std::make_unique<Compiled>();
    std::vector<std::string_view> parts = strings::Split(pattern_, '/');
    std::string own;
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string_view part = parts[i];
      if (part.empty()) stop(fmt::format("Empty part at index {}: {}", i, pattern_));
      if (i) own += '/';
      if (part.front() == '{') {
        if (part.back() != '}')
          stop(fmt::format("Bad dynamic field part at index {}: {}", i, pattern_));
        c->fields.emplace_back(std::string(part.substr(1, part.size() - 2)), i);
        own += "[^/]+";
      } else {
        if (part.find('%') != std::string_view::npos)
          stop(fmt::format("Illegal % in part at index {}: {}", i, pattern_));
        // Fixed text is quoted, so that a dot in it, say, would match only a dot.
        own += re2::RE2::QuoteMeta(re2::StringPiece(part.data(), part.size()));
      }
      c->segments.emplace_back(part);
    }
    c->parts = parts.size();
    if (parent_) {
      // The parent has its own once flag, so this nested call does not wait for the one in
      // progress.
      const Compiled& p = parent_->compiled();
      c->offset = p.offset + p.parts;
      c->regexPattern = p.regexPattern + "/" + own;
    } else {
      c->regexPattern = std::move(own);
    }
    c->regex = std::make_unique<re2::RE2>(c->regexPattern, re2::RE2::Quiet);
    if (!c->regex->ok())
      stop(fmt::format("invalid expression {}: {}", c->regexPattern, c->regex->error()));
    // Comes last, so the pointer is set only for a pattern that passed the checks above.
    compiled_ = c.release();
  });
  return *compiled_;
}

std::unique_ptr<ResourceName> newResourceName(std::string_view typeName, std::string_view pattern) {
  auto name = std::make_unique<ResourceName>(typeName, pattern);
  name->compiled();  // a malformed pattern stops here, not at its first use
  return name;
}

// The child keeps a pointer to this object, which must therefore outlive it. As in
// newResourceName, the pattern is compiled at once.
std::unique_ptr<ResourceName> ResourceName::newChild(std::string_view typeName,
                                                     std::string_view pattern) const {
  auto name = std::make_unique<ResourceName>(typeName, pattern, this);
  name->compiled();
  return name;
}

// Reads one part of a full name. fieldName is a placeholder of this level or a parent, or the type
// name of such a level, which gives the name up to and including that level. From
// users/u/tokens/a/b, "tokenId" is part 2 + 2, counted from 0, so b, and "userName" is users/u.
std::string ResourceName::field(std::string_view name, std::string_view fieldName) const {
  if (!name.empty() && name.front() == '<') return std::string(name);
  std::vector<std::string_view> parts = strings::Split(name, '/');
  const Compiled& c = compiled();
  // Only the number of segments is compared here; fixed words such as tokens are not looked at.
  if (parts.size() != c.parts + c.offset) return fmt::format("<invalid {}: {}>", typeName_, name);
  // The nearest level is asked first, so a child's field would hide one of the same name in a
  // parent.
  for (const ResourceName* level = this; level; level = level->parent_) {
    const Compiled& lc = level->compiled();
    if (fieldName == level->typeName_)
      return fmt::format("{}", fmt::join(parts.begin(), parts.begin() + lc.parts + lc.offset, "/"));
    if (const size_t* index = lc.fieldIndex(fieldName))
      return std::string(parts[*index + lc.offset]);
  }
  stop(fmt::format("Unknown field name: {}", fieldName));
}

std::string ResourceName::format(std::initializer_list<std::string_view> pairs) const {
  return formatPairs(std::vector<std::string_view>(pairs));
}

// Fills this level's placeholders from the pairs and hands the pairs it does not know to the
// parent, whose text goes in front. For projectName projects/p and tokenId t, the token level
// makes tokens/t and the project level returns projects/p as it stands.
std::string ResourceName::formatPairs(const std::vector<std::string_view>& args) const {
  if (args.size() % 2) stop("Format must be called with field name value pairs");
  const Compiled& c = compiled();
  std::vector<std::string> segments = c.segments;
  std::vector<bool> filled(c.fields.size(), false);
  size_t matched = 0;
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < args.size(); i += 2) {
    std::string_view key = args[i], value = args[i + 1];
    if (key == typeName_) {
      // The whole name down to this level is given, so nothing remains to be filled; further pairs
      // would compete with it and stop the process.
      if (args.size() == 2) return std::string(value);
      std::string others;
      for (size_t j = 0; j < args.size(); j += 2) {
        if (j == i) continue;
        if (!others.empty()) others += ", ";
        others += args[j];
      }
      stop(fmt::format("Unnecessary args: {}", others));
    }
    bool isField = false;
    for (size_t f = 0; f < c.fields.size(); ++f) {
      if (c.fields[f].first != key) continue;
      segments[c.fields[f].second] = value;
      filled[f] = isField = true;
    }
    if (isField) {
      ++matched;
    } else {
      kept.push_back(key);
      kept.push_back(value);
    }
  }
  // A field given twice counts twice, so both tests are needed.
  bool allFilled = std::find(filled.begin(), filled.end(), false) == filled.end();
  // With tokenId given twice and tokenType not at all, the count is 2 of 2, yet one field is still
  // open.
  if (matched != c.fields.size() || !allFilled) {
    std::string missing;
    for (size_t f = 0; f < c.fields.size(); ++f) {
      if (filled[f]) continue;
      if (!missing.empty()) missing += ", ";
      missing += c.fields[f].first;
    }
    stop(fmt::format("Missing arguments: {}", missing));
  }
  std::string own;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) own += '/';
    own += segments[i];
  }
  // If the parent's name is a '<' marker it stays in front, so the child's text starts with '<'
  // too and field() treats it as a marker.
  if (parent_) return parent_->formatPairs(kept) + "/" + own;
  // Above the root no level is left to take a pair, so the remaining ones are mistakes of the
  // caller.
  if (!kept.empty()) {
    std::string unknown;
    for (std::string_view k : kept) {
      if (!unknown.empty()) unknown += ", ";
      unknown += k;
    }
    stop(fmt::format("Unknown arguments: {}", unknown));
  }
  return own;
}

// Returns the text or a marker in its place, so callers get a printable name in either case. A
// marker is returned as it is and not wrapped a second time.
std::string ResourceName::normalize(std::string_view text) const {
  if (text.empty()) return fmt::format("<empty {}>", typeName_);
  if (text.front() == '<') return std::string(text);
  if (re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *compiled().regex))
    return std::string(text);
  return fmt::format("<invalid {}: {}>", typeName_, text);
}

// Accepts the names that field() can resolve: placeholders and type names of this level and its
// parents.
bool ResourceName::hasField(std::string_view fieldName) const {
  for (const ResourceName* level = this; level; level = level->parent_)
    if (fieldName == level->typeName_ || level->compiled().fieldIndex(fieldName)) return true;
  return false;
}

// Checks the field name now, so a misspelt one stops here and not at the first Extract. The
// extractor refers to this object, which must outlive it.
ResourceNameFieldExtractor ResourceName::Extractor(std::string_view fieldName) const {
  if (!hasField(fieldName))
    stop(fmt::format("unknown field name in resource type {}: {}", typeName_, fieldName));
  return ResourceNameFieldExtractor(this, std::string(fieldName));
}

std::string ResourceNameFieldExtractor::Extract(std::string_view name) const {
  return resourceName_->field(name, fieldName_);
}

// Parents come before their children; all are constant-initialised and parse
// themselves on first use.
constinit const ResourceName OrganizationResourceName("organizationName",
                                                      "organizations/{organizationId}");
// A pattern gives only the segments added at its level; this one stands for
// organizations/{organizationId}/roles/{role}.
constinit const ResourceName OrganizationRoleResourceName("organizationRole", "roles/{role}",
                                                          &OrganizationResourceName);
// Third level: four segments lie above, so bindingId is at position 1 + 4 of the full name,
// counted from 0.
constinit const ResourceName OrganizationRoleBindingResourceName("organizationRoleBinding",
                                                                 "bindings/{bindingId}",
                                                                 &OrganizationRoleResourceName);
constinit const ResourceName OrganizationInvitationResourceName("invitationName",
                                                                "invitations/{invitationId}",
                                                                &OrganizationResourceName);
constinit const ResourceName OrganizationAuthDomainResourceName("authDomainName",
                                                                "domains/{authDomainId}",
                                                                &OrganizationResourceName);
constinit const ResourceName GroupResourceName("groupName", "groups/{group}",
                                               &OrganizationResourceName);
constinit const ResourceName ProjectResourceName("projectName", "projects/{projectId}");
constinit const ResourceName ProjectTokenResourceName("projectToken", "tokens/{tokenId}",
                                                      &ProjectResourceName);
constinit const ResourceName ServiceResourceName("serviceName", "services/{service}",
                                                 &ProjectResourceName);
constinit const ResourceName ProjectRoleResourceName("projectRole", "roles/{role}",
                                                     &ProjectResourceName);
constinit const ResourceName ProjectRoleBindingResourceName("projectRoleBinding",
                                                            "bindings/{bindingId}",
                                                            &ProjectRoleResourceName);
// Shares its type name with the organization's invitations. They do not clash, as a lookup climbs
// only to its own parents.
constinit const ResourceName ProjectInvitationResourceName("invitationName",
                                                           "invitations/{invitationId}",
                                                           &ProjectResourceName);
// The fixed word is regions but the field is called realm, and that is the key format() and
// field() expect.
constinit const ResourceName ProjectRealmResourceName("realmName", "regions/{realm}",
                                                      &ProjectResourceName);
constinit const ResourceName DockerCredentialsResourceName(
    "dockerCredentialsName", "dockercredentials/{dockerCredentialsId}", &ProjectResourceName);
constinit const ResourceName ProjectHostResourceName("projectHostName", "hostnames/{hostname}",
                                                     &ProjectResourceName);
constinit const ResourceName UserResourceName("userName", "users/{userId}");
constinit const ResourceName UserTokenResourceName("userToken", "tokens/{tokenType}/{tokenId}",
                                                   &UserResourceName);

// Typed names.

std::string OrganizationName::ID() const {
  return OrganizationResourceName.field(text_, "organizationId");
}
// The whole text goes in under the parent's type name, so it is put in front without being taken
// apart. The other methods for child names do the same.
OrganizationRoleName OrganizationName::Role(std::string_view role) const {
  return OrganizationRoleName(
      OrganizationRoleResourceName.format({"organizationName", text_, "role", role}));
}
OrganizationInvitationName OrganizationName::Invitation(std::string_view invitationID) const {
  return OrganizationInvitationName(OrganizationInvitationResourceName.format(
      {"organizationName", text_, "invitationId", invitationID}));
}
GroupName OrganizationName::Group(std::string_view group) const {
  return GroupName(GroupResourceName.format({"organizationName", text_, "group", group}));
}
OrganizationAuthDomainName OrganizationName::AuthDomain(std::string_view domainID) const {
  // Unlike its neighbours, this goes through the function that normalizes the formatted text.
  return OrganizationAuthDomain(OrganizationAuthDomainResourceName.format(
      {"organizationName", text_, "authDomainId", domainID}));
}

std::string OrganizationRoleName::Role() const {
  return OrganizationRoleResourceName.field(text_, "role");
}
// organizationRole is the type name of the level above, so the binding extends the full name of
// the role.
OrganizationRoleBindingName OrganizationRoleName::Binding(std::string_view bindingID) const {
  return OrganizationRoleBindingName(OrganizationRoleBindingResourceName.format(
      {"organizationRole", text_, "bindingId", bindingID}));
}

std::string OrganizationRoleBindingName::ID() const {
  return OrganizationRoleBindingResourceName.field(text_, "bindingId");
}
std::string OrganizationRoleBindingName::Role() const {
  // role belongs to the parent level: in organizations/o/roles/r/bindings/b it is part 1 + 2, so
  // r.
  return OrganizationRoleBindingResourceName.field(text_, "role");
}

std::string OrganizationInvitationName::ID() const {
  return OrganizationInvitationResourceName.field(text_, "invitationId");
}

std::string OrganizationAuthDomainName::ID() const {
  return OrganizationAuthDomainResourceName.field(text_, "authDomainId");
}

std::string GroupName::Group() const { return GroupResourceName.field(text_, "group"); }

std::string ProjectName::ID() const { return ProjectResourceName.field(text_, "projectId"); }
ProjectTokenName ProjectName::Token(std::string_view tokenID) const {
  return ProjectTokenName(
      ProjectTokenResourceName.format({"projectName", text_, "tokenId", tokenID}));
}
ServiceName ProjectName::Service(std::string_view service) const {
  return ServiceName(ServiceResourceName.format({"projectName", text_, "service", service}));
}
ProjectRoleName ProjectName::Role(std::string_view role) const {
  return ProjectRoleName(ProjectRoleResourceName.format({"projectName", text_, "role", role}));
}
ProjectInvitationName ProjectName::Invitation(std::string_view invitationID) const {
  return ProjectInvitationName(
      ProjectInvitationResourceName.format({"projectName", text_, "invitationId", invitationID}));
}
ProjectRealmName ProjectName::Realm(std::string_view region) const {
  return ProjectRealmName(ProjectRealmResourceName.format({"projectName", text_, "realm", region}));
}
DockerCredentialsName ProjectName::DockerCredentials(std::string_view credentialsID) const {
  return DockerCredentialsName(DockerCredentialsResourceName.format(
      {"projectName", text_, "dockerCredentialsId", credentialsID}));
}
ProjectHostName ProjectName::HostName(std::string_view hostname) const {
  return ProjectHostName(
      ProjectHostResourceName.format({"projectName", text_, "hostname", hostname}));
}

std::string ProjectTokenName::TokenID() const {
  return ProjectTokenResourceName.field(text_, "tokenId");
}

std::string ServiceName::Service() const { return ServiceResourceName.field(text_, "service"); }

std::string ProjectRoleName::Role() const { return ProjectRoleResourceName.field(text_, "role"); }
ProjectRoleBindingName ProjectRoleName::Binding(std::string_view bindingID) const {
  return ProjectRoleBindingName(
      ProjectRoleBindingResourceName.format({"projectRole", text_, "bindingId", bindingID}));
}

std::string ProjectRoleBindingName::ID() const {
  return ProjectRoleBindingResourceName.field(text_, "bindingId");
}
std::string ProjectRoleBindingName::Role() const {
  return ProjectRoleBindingResourceName.field(text_, "role");
}

std::string ProjectInvitationName::ID() const {
  return ProjectInvitationResourceName.field(text_, "invitationId");
}

std::string ProjectRealmName::Realm() const {
  return ProjectRealmResourceName.field(text_, "realm");
}

std::string DockerCredentialsName::ID() const {
  return DockerCredentialsResourceName.field(text_, "dockerCredentialsId");
}

std::string ProjectHostName::Hostname() const {
  return ProjectHostResourceName.field(text_, "hostname");
}

std::string UserName::ID() const { return UserResourceName.field(text_, "userId"); }
// Pairs are matched by name, so their order here does not matter; the order in the text comes from
// the pattern.
UserTokenName UserName::Token(std::string_view tokenType, std::string_view tokenID) const {
  return UserTokenName(UserTokenResourceName.format(
      {"userName", text_, "tokenType", tokenType, "tokenId", tokenID}));
}

std::string UserTokenName::TokenType() const {
  return UserTokenResourceName.field(text_, "tokenType");
}
std::string UserTokenName::TokenID() const { return UserTokenResourceName.field(text_, "tokenId"); }
UserName UserTokenName::UserName() const {
  // Inside the class the member function hides the type of the same name, hence the namespace in
  // front.
  return names::UserName(UserTokenResourceName.field(text_, "userName"));
}
std::string UserTokenName::UserID() const { return UserTokenResourceName.field(text_, "userId"); }

// Constructors.

OrganizationName Organization(std::string_view text) {
  return OrganizationName(OrganizationResourceName.normalize(text));
}
OrganizationRoleBindingName OrganizationRoleBinding(std::string_view text) {
  return OrganizationRoleBindingName(OrganizationRoleBindingResourceName.normalize(text));
}
OrganizationAuthDomainName OrganizationAuthDomain(std::string_view text) {
  return OrganizationAuthDomainName(OrganizationAuthDomainResourceName.normalize(text));
}
ProjectName Project(std::string_view text) {
  return ProjectName(ProjectResourceName.normalize(text));
}
ProjectRoleBindingName ProjectRoleBinding(std::string_view text) {
  return ProjectRoleBindingName(ProjectRoleBindingResourceName.normalize(text));
}
ProjectRealmName ProjectRealm(std::string_view text) {
  return ProjectRealmName(ProjectRealmResourceName.normalize(text));
}
UserName User(std::string_view text) { return UserName(UserResourceName.normalize(text)); }

OrganizationName OrganizationFromID(std::string_view id) {
  // An empty id gives a default name instead of "organizations/" with an empty last segment. The
  // two functions below do likewise.
  if (id.empty()) return OrganizationName();
  return OrganizationName(OrganizationResourceName.format({"organizationId", id}));
}
ProjectName ProjectFromID(std::string_view id) {
  if (id.empty()) return ProjectName();
  return ProjectName(ProjectResourceName.format({"projectId", id}));
}
UserName UserFromID(std::string_view id) {
  if (id.empty()) return UserName();
  return UserName(UserResourceName.format({"userId", id}));
}

}  // namespace tovra::names
