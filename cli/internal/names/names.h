// Resource names of the management API: paths of segments joined by "/", such
// as projects/{projectId}/services/{service}.
//
// Text that does not fit a pattern never fails: it turns into a marker text,
// "<empty TYPE>" or "<invalid TYPE: TEXT>", which flows on like a name and
// passes through later steps unchanged. Only mistakes of the calling code (a
// malformed pattern, a field the pattern lacks, wrong builder arguments) stop
// the program: the message goes to standard error and the process aborts.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tovra::names {

class ResourceName;
// A root pattern, checked at once.
std::unique_ptr<ResourceName> newResourceName(std::string_view typeName, std::string_view pattern);

// One field of the names of one pattern; checked once when made, then applied
// to many names (the printer's table columns).
class ResourceNameFieldExtractor {
 public:
  std::string Extract(std::string_view name) const;

 private:
  friend class ResourceName;
  ResourceNameFieldExtractor(const ResourceName* pattern, std::string fieldName)
      : resourceName_(pattern), fieldName_(std::move(fieldName)) {}
  const ResourceName* resourceName_;
  std::string fieldName_;
};

// One pattern: segments joined by "/", a segment "{x}" being the field x. A
// child's pattern is written without its parent's segments. The pattern is
// parsed and its expression compiled on first use, so the patterns below cost
// nothing at start-up and may be used from any thread or static initialiser.
// The texts given to a pattern must outlive it.
class ResourceName {
 public:
  constexpr ResourceName(std::string_view typeName, std::string_view pattern,
                         const ResourceName* parent = nullptr) noexcept
      : typeName_(typeName), pattern_(pattern), parent_(parent) {}
  ResourceName(const ResourceName&) = delete;
  ResourceName& operator=(const ResourceName&) = delete;
  ~ResourceName();

  // A child of this pattern, checked at once.
  std::unique_ptr<ResourceName> newChild(std::string_view typeName, std::string_view pattern) const;

  std::string_view typeName() const { return typeName_; }

  // The field's text, the whole name at a level when `fieldName` is that
  // level's type name, or a marker. Only the number of segments is checked.
  std::string field(std::string_view name, std::string_view fieldName) const;

  // The name built from flat field-name/value pairs; a parent's whole name may
  // be passed under the parent's type name. Values are inserted as they are.
  std::string format(std::initializer_list<std::string_view> pairs) const;

  // `text` unchanged when the pattern matches anywhere in it (or it is a
  // marker already), else a marker.
  std::string normalize(std::string_view text) const;

  ResourceNameFieldExtractor Extractor(std::string_view fieldName) const;

 private:
  friend std::unique_ptr<ResourceName> newResourceName(std::string_view, std::string_view);
  struct Compiled;
  const Compiled& compiled() const;
  bool hasField(std::string_view fieldName) const;
  std::string formatPairs(const std::vector<std::string_view>& pairs) const;

  std::string_view typeName_;
  std::string_view pattern_;
  const ResourceName* parent_;
  mutable std::once_flag once_;
  // A raw pointer keeps the constructor constexpr with Compiled incomplete here.
  mutable Compiled* compiled_ = nullptr;
};

extern const ResourceName OrganizationResourceName;
extern const ResourceName OrganizationRoleResourceName;
extern const ResourceName OrganizationRoleBindingResourceName;
extern const ResourceName OrganizationInvitationResourceName;
extern const ResourceName OrganizationAuthDomainResourceName;
extern const ResourceName GroupResourceName;
extern const ResourceName ProjectResourceName;
extern const ResourceName ProjectTokenResourceName;
extern const ResourceName ServiceResourceName;
extern const ResourceName ProjectRoleResourceName;
extern const ResourceName ProjectRoleBindingResourceName;
extern const ResourceName ProjectInvitationResourceName;
extern const ResourceName ProjectRealmResourceName;
extern const ResourceName DockerCredentialsResourceName;
extern const ResourceName ProjectHostResourceName;
extern const ResourceName UserResourceName;
extern const ResourceName UserTokenResourceName;

// The text of a typed name; no check is made on construction.
class Name {
 public:
  Name() = default;
  explicit Name(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }

 protected:
  std::string text_;
};

// Names of different types do not compare with each other.
template <class Self>
class TypedName : public Name {
 public:
  using Name::Name;
  friend bool operator==(const Self& a, const Self& b) { return a.String() == b.String(); }
};

class OrganizationRoleName;
class OrganizationRoleBindingName;
class OrganizationInvitationName;
class OrganizationAuthDomainName;
class GroupName;
class ProjectTokenName;
class ServiceName;
class ProjectRoleName;
class ProjectRoleBindingName;
class ProjectInvitationName;
class ProjectRealmName;
class DockerCredentialsName;
class ProjectHostName;
class UserTokenName;

class OrganizationName : public TypedName<OrganizationName> {
 public:
  using TypedName::TypedName;
  std::string ID() const;
  OrganizationRoleName Role(std::string_view role) const;
  OrganizationInvitationName Invitation(std::string_view invitationID) const;
  GroupName Group(std::string_view group) const;
  OrganizationAuthDomainName AuthDomain(std::string_view domainID) const;
};

// A name below an organization, read through its own `Pattern`.
template <class Self, const ResourceName& Pattern>
class OrganizationChildName : public TypedName<Self> {
 public:
  using TypedName<Self>::TypedName;
  names::OrganizationName OrganizationName() const {
    return names::OrganizationName(Pattern.field(this->String(), "organizationName"));
  }
  std::string OrganizationID() const { return Pattern.field(this->String(), "organizationId"); }
};

class OrganizationRoleName
    : public OrganizationChildName<OrganizationRoleName, OrganizationRoleResourceName> {
 public:
  using OrganizationChildName::OrganizationChildName;
  std::string Role() const;
  OrganizationRoleBindingName Binding(std::string_view bindingID) const;
};

class OrganizationRoleBindingName
    : public OrganizationChildName<OrganizationRoleBindingName,
                                   OrganizationRoleBindingResourceName> {
 public:
  using OrganizationChildName::OrganizationChildName;
  std::string ID() const;
  std::string Role() const;
};

class OrganizationInvitationName
    : public OrganizationChildName<OrganizationInvitationName, OrganizationInvitationResourceName> {
 public:
  using OrganizationChildName::OrganizationChildName;
  std::string ID() const;
};

class OrganizationAuthDomainName
    : public OrganizationChildName<OrganizationAuthDomainName, OrganizationAuthDomainResourceName> {
 public:
  using OrganizationChildName::OrganizationChildName;
  std::string ID() const;
};

class GroupName : public OrganizationChildName<GroupName, GroupResourceName> {
 public:
  using OrganizationChildName::OrganizationChildName;
  std::string Group() const;
};

class ProjectName : public TypedName<ProjectName> {
 public:
  using TypedName::TypedName;
  std::string ID() const;
  ProjectTokenName Token(std::string_view tokenID) const;
  ServiceName Service(std::string_view service) const;
  ProjectRoleName Role(std::string_view role) const;
  ProjectInvitationName Invitation(std::string_view invitationID) const;
  ProjectRealmName Realm(std::string_view region) const;
  DockerCredentialsName DockerCredentials(std::string_view credentialsID) const;
  ProjectHostName HostName(std::string_view hostname) const;
};

// A name below a project, read through its own `Pattern`.
template <class Self, const ResourceName& Pattern>
class ProjectChildName : public TypedName<Self> {
 public:
  using TypedName<Self>::TypedName;
  names::ProjectName ProjectName() const {
    return names::ProjectName(Pattern.field(this->String(), "projectName"));
  }
  std::string ProjectID() const { return Pattern.field(this->String(), "projectId"); }
};

class ProjectTokenName : public ProjectChildName<ProjectTokenName, ProjectTokenResourceName> {
 public:
  using ProjectChildName::ProjectChildName;
  std::string TokenID() const;
};

class ServiceName : public ProjectChildName<ServiceName, ServiceResourceName> {
 public:
  using ProjectChildName::ProjectChildName;
  std::string Service() const;
};

class ProjectRoleName : public ProjectChildName<ProjectRoleName, ProjectRoleResourceName> {
 public:
  using ProjectChildName::ProjectChildName;
  std::string Role() const;
  ProjectRoleBindingName Binding(std::string_view bindingID) const;
};

class ProjectRoleBindingName
    : public ProjectChildName<ProjectRoleBindingName, ProjectRoleBindingResourceName> {
 public:
  using ProjectChildName::ProjectChildName;
  std::string ID() const;
  std::string Role() const;
};

class ProjectInvitationName
    : public ProjectChildName<ProjectInvitationName, ProjectInvitationResourceName> {
 public:
  using ProjectChildName::ProjectChildName;
  std::string ID() const;
};

class ProjectRealmName : public ProjectChildName<ProjectRealmName, ProjectRealmResourceName> {
 public:
  using ProjectChildName::ProjectChildName;
  std::string Realm() const;
};

class DockerCredentialsName
    : public ProjectChildName<DockerCredentialsName, DockerCredentialsResourceName> {
 public:
  using ProjectChildName::ProjectChildName;
  std::string ID() const;
};

class ProjectHostName : public ProjectChildName<ProjectHostName, ProjectHostResourceName> {
 public:
  using ProjectChildName::ProjectChildName;
  std::string Hostname() const;
};

class UserName : public TypedName<UserName> {
 public:
  using TypedName::TypedName;
  std::string ID() const;
  UserTokenName Token(std::string_view tokenType, std::string_view tokenID) const;
};

class UserTokenName : public TypedName<UserTokenName> {
 public:
  using TypedName::TypedName;
  std::string TokenType() const;
  std::string TokenID() const;
  names::UserName UserName() const;
  std::string UserID() const;
};

// Text checked against its pattern (a marker when it does not fit).
OrganizationName Organization(std::string_view text);
OrganizationRoleBindingName OrganizationRoleBinding(std::string_view text);
OrganizationAuthDomainName OrganizationAuthDomain(std::string_view text);
ProjectName Project(std::string_view text);
ProjectRoleBindingName ProjectRoleBinding(std::string_view text);
ProjectRealmName ProjectRealm(std::string_view text);
UserName User(std::string_view text);

// The name of an id; the empty name for the empty id.
OrganizationName OrganizationFromID(std::string_view id);
ProjectName ProjectFromID(std::string_view id);
UserName UserFromID(std::string_view id);

}  // namespace tovra::names

template <class T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<tovra::names::Name, T>>>
    : fmt::formatter<std::string_view> {
  auto format(const T& name, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(name.String(), ctx);
  }
};
