/*
 * Turns names and ids into resource names in two layers. The do... searches work on a given list
 * and report a miss, an ambiguous name and a stale entry alike as errors. The wrappers search the
 * stored list first and, on any such error, list through the LookupSource, store the result with
 * the Config and search the fresh list once more, so the error the user sees comes from the second
 * search. A refresh stores before it returns, so a cache that cannot be saved fails the lookup as
 * well.
 */
#include "cli/internal/config/lookup.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>

#include "lib/strings/strings.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::config {
namespace {

constexpr int kEntryDays = 10;

// True for empty text too, so callers fix the length first. The cast matters because isxdigit is
// undefined for negative char values.
bool isHex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// 36 is 32 digits and four hyphens. Checking the size first keeps the indexing and every substr
// below in range.
bool isHyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i : {8, 13, 18, 23})
    if (s[i] != '-') return false;
  return isHex(s.substr(0, 8)) && isHex(s.substr(9, 4)) && isHex(s.substr(14, 4)) &&
         isHex(s.substr(19, 4)) && isHex(s.substr(24));
}

// The id in a listed resource name ("projects/{id}"), none without a "/".
std::optional<std::string> idOf(const std::string& name) {
  size_t slash = name.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // "projects/p-1" and "projects/p-1/x" both give "p-1", while "projects/" gives an empty id
  // rather than none.
  size_t end = name.find('/', slash + 1);
  return name.substr(slash + 1, end == std::string::npos ? end : end - slash - 1);
}

// An empty `owner` would match a project without an owner, so callers test for empty before they
// ask.
bool ownedBy(const CachedProject& p, std::string_view owner) {
  return p.OwnerID == owner || p.OwnerFriendlyName == owner;
}

}  // namespace

// The length alone picks the form to test: 38 is 36 and two braces, 45 is 36 after the nine
// characters of the prefix. Version and variant digits are not looked at.
bool IsUUID(std::string_view s) {
  switch (s.size()) {
    case 32:
      return isHex(s);
    case 36:
      return isHyphenated(s);
    case 38:
      return s.front() == '{' && s.back() == '}' && isHyphenated(s.substr(1, 36));
    case 45:
      return strings::HasPrefixFold(s, "urn:uuid:") && isHyphenated(s.substr(9));
    default:
      return false;
  }
}

base::Result<CachedProject> doCachedProjectLookup(const std::vector<CachedProject>& entries,
                                                  std::string_view value, std::string_view owner,
                                                  Time now) {
  // Pointers into `entries`, valid while the caller's list is unchanged; the result is copied out.
  // `owners` runs parallel to it for the error texts.
  std::vector<const CachedProject*> matches;
  std::vector<std::string> owners;
  for (const CachedProject& p : entries) {
    // Tested before the match and for the whole list, so one stale entry fails the lookup even if
    // a fresh match came earlier. An entry is still good at exactly its ExpireDate.
    if (now > p.ExpireDate) return base::failf("project cache expired");
    if (p.ID == value || p.FriendlyName == value) {
      matches.push_back(&p);
      owners.push_back(p.OwnerFriendlyName);
    }
  }
  if (matches.empty()) return base::failf("no projects found with name or id: {}", value);
  if (matches.size() == 1) {
    const CachedProject& p = *matches[0];
    // A wrong owner is an error even when the name is unique, so the user never gets a project of
    // someone else than they named.
    if (!owner.empty() && !ownedBy(p, owner))
      return base::failf(
          "project with name {} has owner {}, which does not match the specified owner: {}", value,
          p.OwnerFriendlyName, owner);
    return p;
  }
  if (owner.empty())
    return base::failf(
        "more than one project with name {} exist, use the --owner flag to select which one you "
        "want: {}",
        value, fmt::join(owners, ", "));
  // The first match in list order wins if several belong to `owner`.
  for (const CachedProject* p : matches)
    if (ownedBy(*p, owner)) return *p;
  return base::failf(
      "project with name {} is not owned by {}, but the following owners have projects with that "
      "name: {}",
      value, owner, fmt::join(owners, ", "));
}

base::Result<names::ProjectName> doCachedProjectIDLookup(const std::vector<CachedProject>& entries,
                                                         std::string_view value,
                                                         std::string_view owner, Time now) {
  CachedProject p = TRY(doCachedProjectLookup(entries, value, owner, now));
  return names::ProjectFromID(p.ID);
}

base::Result<std::vector<CachedProject>> setProjectCacheFromProjectList(
    Config& conf, const std::vector<projects::v1alpha::Project>& projects) {
  // Computed once, so all entries of one listing lapse together.
  Time expires = addCalendarDays(conf.Now(), kEntryDays);
  std::vector<CachedProject> entries;
  entries.reserve(projects.size());
  for (const projects::v1alpha::Project& project : projects) {
    std::optional<std::string> id = idOf(project.name());
    if (!id) continue;
    CachedProject p;
    p.ID = std::move(*id);
    p.FriendlyName = project.friendly_name();
    p.ExpireDate = expires;
    // With neither owner set the owner fields stay empty, and such a project is found only when no
    // owner is asked for.
    if (project.has_organization_owner()) {
      p.OwnerType = CachedProjectOwnerOrganization;
      p.OwnerID = project.organization_owner().id();
      p.OwnerFriendlyName = project.organization_owner().friendly_name();
    } else if (project.has_user_owner()) {
      p.OwnerType = CachedProjectOwnerUser;
      p.OwnerID = project.user_owner().id();
      p.OwnerFriendlyName = project.user_owner().friendly_name();
    }
    entries.push_back(std::move(p));
  }
  TRY(conf.UpdateProjectCache(entries));
  return entries;
}

base::Result<std::vector<CachedProject>> refreshProjectCache(Config& conf, LookupSource& source) {
  // The deleted state is not kept in the cached entry, so a deleted project can make the name of a
  // live one ambiguous.
  auto projects = TRY(source.ListProjects(true, ""));
  return setProjectCacheFromProjectList(conf, projects);
}

// Has no short cut for UUIDs: the caller wants the whole entry, which only the list can supply.
base::Result<CachedProject> cachedProjectLookup(Config& conf, LookupSource& source,
                                                std::string_view value, std::string_view owner) {
  auto found = doCachedProjectLookup(conf.GetProjectCache(), value, owner, conf.Now());
  if (found) return found;
  // An ambiguous name lands here on every call, since a listing rarely settles it.
  std::vector<CachedProject> fresh = TRY(refreshProjectCache(conf, source));
  return doCachedProjectLookup(fresh, value, owner, conf.Now());
}

base::Result<names::ProjectName> cachedProjectIDLookup(Config& conf, LookupSource& source,
                                                       std::string_view value,
                                                       std::string_view owner) {
  // The id is taken without checking that the project exists. No entry is read, so an owner could
  // not be compared and is refused. Ids in another form, such as "p-1", go on to the list, where
  // they match by ID.
  if (IsUUID(value)) {
    if (!owner.empty())
      return base::failf("passing the --owner flag not supported when using the projects UUID");
    return names::ProjectFromID(value);
  }
  CachedProject p = TRY(cachedProjectLookup(conf, source, value, owner));
  return names::ProjectFromID(p.ID);
}

base::Result<names::OrganizationName> doCachedOrganizationIDLookup(
    const std::vector<CachedOrganization>& entries, std::string_view friendlyName, Time now) {
  // Stops at the first match, unlike the project search: a stale entry behind it goes unnoticed,
  // and a second organization of the same name is not reported.
  for (const CachedOrganization& o : entries) {
    if (now > o.ExpireDate) return base::failf("organization cache expired");
    if (o.FriendlyName == friendlyName) return names::OrganizationFromID(o.ID);
  }
  return base::failf("no organization found with name: {}", friendlyName);
}

base::Result<std::string> doCachedOrganizationFriendlyNameLookup(
    const std::vector<CachedOrganization>& entries, const names::OrganizationName& organization,
    Time now) {
  std::string id = organization.ID();
  for (const CachedOrganization& o : entries) {
    if (now > o.ExpireDate) return base::failf("organization cache expired");
    if (o.ID == id) return o.FriendlyName;
  }
  return base::failf("no organization found with id: {}", id);
}

base::Result<std::vector<CachedOrganization>> refreshOrganizationCache(Config& conf,
                                                                       LookupSource& source) {
  auto listed = TRY(source.ListOrganizations());
  Time expires = addCalendarDays(conf.Now(), kEntryDays);
  std::vector<CachedOrganization> entries;
  entries.reserve(listed.size());
  for (const organizations::v1alpha::OrganizationAndRoles& o : listed) {
    std::optional<std::string> id = idOf(o.organization().name());
    if (!id) continue;
    entries.push_back(CachedOrganization{
        .ID = *id, .FriendlyName = o.organization().friendly_name(), .ExpireDate = expires});
  }
  TRY(conf.UpdateOrganizationCache(entries));
  return entries;
}

base::Result<names::OrganizationName> cachedOrganizationIDLookup(Config& conf, LookupSource& source,
                                                                 std::string_view value) {
  if (IsUUID(value)) return names::OrganizationFromID(value);
  auto found = doCachedOrganizationIDLookup(conf.GetOrganizationCache(), value, conf.Now());
  if (found) return found;
  std::vector<CachedOrganization> fresh = TRY(refreshOrganizationCache(conf, source));
  return doCachedOrganizationIDLookup(fresh, value, conf.Now());
}

// A UUID needs the list here for its friendly name, so an unknown one fails, while
// cachedOrganizationIDLookup accepts it unseen.
base::Result<OrganizationLookup> cachedOrganizationIDAndNameLookup(Config& conf,
                                                                   LookupSource& source,
                                                                   std::string_view value) {
  if (!IsUUID(value)) {
    names::OrganizationName name = TRY(cachedOrganizationIDLookup(conf, source, value));
    // The search matched `value` exactly, so it is the friendly name already.
    return OrganizationLookup{std::move(name), std::string(value)};
  }
  names::OrganizationName name = names::OrganizationFromID(value);
  auto friendly =
      doCachedOrganizationFriendlyNameLookup(conf.GetOrganizationCache(), name, conf.Now());
  if (!friendly) {
    std::vector<CachedOrganization> fresh = TRY(refreshOrganizationCache(conf, source));
    friendly = TRY(doCachedOrganizationFriendlyNameLookup(fresh, name, conf.Now()));
  }
  return OrganizationLookup{std::move(name), std::move(*friendly)};
}

}  // namespace tovra::config
