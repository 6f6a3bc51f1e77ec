// The fields of the printer's records, for the two writers that walk them: the
// JSON writer and the template data. `fields` lists a record's fields in
// declared order, each by its field name (what templates write: `.InstanceID`),
// its JSON key and whether JSON leaves it out when empty:
//
//   v("Deployed", "deployedAt", s.Deployed, always);
//
// `v.embedded(name, record)` stands for a record whose fields the outer one
// takes over: JSON writes its members in place, templates reach them both
// through `name` and directly.
#pragma once

#include <map>
#include <string>

#include "cli/internal/config/config.h"
#include "cli/internal/printer/current.h"
#include "cli/internal/printer/records.h"
#include "lib/k8s/codec.h"
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"

// The kinds' codecs are instantiated with their fields in the kinds' own files.
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraSecret)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraSecretList)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraService)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraServiceList)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraRoute)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraRouteList)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraStore)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraStoreList)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraObservability)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraObservabilityList)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::ContainerRegistryConfig)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::ContainerRegistryConfigList)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraServiceTombstone)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraServiceTombstoneList)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraStoreTombstone)
K8S_JSON_CODEC_EXTERN(tovra::deployment::v1alpha1::TovraStoreTombstoneList)

namespace tovra::printer {

using k8s::json::always;
using k8s::json::omitEmpty;

// The types with a field list of this kind (resources' lists take their
// records by a non-const reference).
template <class T>
concept Record = requires(std::nullptr_t& v, const T& r) {
  // Only asks whether the call would compile. A nullptr_t will do as the visitor, though it cannot
  // be called, because the overloads return a plain void and so their bodies are not instantiated;
  // with a deduced return type the check itself would stop the build. Overloads further down are
  // found through the namespace of T, so a field list must stand in the namespace of its type, and
  // be declared before the first check of that type.
  fields(v, r);
};

// Tells vectors from other types at compile time. The match is exact apart from the allocator: a
// const vector or a reference to one counts as no vector, so callers have to strip those first.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class V>
void fields(V& v, const AuditLogEvent& e) {
  v("EntityID", "EntityID", e.EntityID, always);
  v("SequenceNr", "SequenceNr", e.SequenceNr, always);
  v("Offset", "Offset", e.Offset, always);
  v("Type", "Type", e.Type, always);
  v("RequesterID", "RequesterID", e.RequesterID, always);
  // The timestamp is optional, yet its key is kept when there is none, unlike the optional secret
  // of DockerCredential, which disappears with its key.
  v("Timestamp", "Timestamp", e.Timestamp, always);
  v("Data", "Data", e.Data, always);
}

template <class V>
void fields(V& v, const ComponentState& s) {
  v("ComponentName", "componentName", s.ComponentName, always);
  v("ID", "id", s.ID, always);
  v("Sequence", "sequence", s.Sequence, always);
  // A component without state loses this key but keeps "stateType" below, so a reader can rely on
  // the type being there and not on the state.
  v("State", "state", s.State, omitEmpty);
  v("StateType", "stateType", s.StateType, always);
  v("StateDetail", "stateDetail", s.StateDetail, omitEmpty);
}

// Gives templates the name `.Contexts`. Walked as it stands, this list would make an object with
// one key, while records.h gives the JSON form as the bare list, so the JSON form has to come from
// a case of its own.
template <class V>
void fields(V& v, const ConfigContexts& c) {
  v("Contexts", "Contexts", c.Contexts, always);
}

// As with ConfigContexts, the name serves templates, and the bare map that records.h gives as the
// JSON form does not come from walking this list.
template <class V>
void fields(V& v, const ConfigValues& c) {
  v("Values", "Values", c.Values, always);
}

template <class V>
void fields(V& v, const CurrentConfig& c) {
  v("Name", "Name", c.Name, always);
  v("Values", "Values", c.Values, always);
}

template <class V>
void fields(V& v, const DeleteImageResp& r) {
  v("Image", "image", r.Image, always);
}

// The members of the container states are written in lower case, but the first argument is
// capitalised like in the other records, so templates write `.Reason` and not the C++ name.
template <class V>
void fields(V& v, const ContainerStateWaiting& s) {
  v("Reason", "reason", s.reason, omitEmpty);
  v("Message", "message", s.message, omitEmpty);
}

template <class V>
void fields(V& v, const ContainerStateRunning& s) {
  v("StartedAt", "startedAt", s.startedAt, always);
}

template <class V>
void fields(V& v, const ContainerStateTerminated& s) {
  // Written even at 0, since 0 is the exit code of a normal end and a reader must be able to tell
  // it from a missing one. The signal below is left out at 0, when there was none.
  v("ExitCode", "exitCode", s.exitCode, always);
  v("Signal", "signal", s.signal, omitEmpty);
  v("Reason", "reason", s.reason, omitEmpty);
  v("Message", "message", s.message, omitEmpty);
  v("StartedAt", "startedAt", s.startedAt, always);
  v("FinishedAt", "finishedAt", s.finishedAt, always);
  v("ContainerID", "containerID", s.containerID, omitEmpty);
}

// Each of the three states is dropped on its own when absent: a container with only `running` set
// gives one member, "running", and no nulls for the other two.
template <class V>
void fields(V& v, const ContainerState& s) {
  v("Waiting", "waiting", s.waiting, omitEmpty);
  v("Running", "running", s.running, omitEmpty);
  v("Terminated", "terminated", s.terminated, omitEmpty);
}

template <class V>
void fields(V& v, const DockerCredential& c) {
  v("SecretName", "secretName", c.SecretName, always);
  // Hands the secret over whole and takes nothing out of it, so the rule in records.h that it
  // comes without its data is not kept by this line.
  v("Secret", "secret", c.Secret, omitEmpty);
  v("SecretStatus", "secretStatus", c.SecretStatus, always);
  v("Server", "server", c.Server, omitEmpty);
  v("Username", "username", c.Username, omitEmpty);
  v("Email", "email", c.Email, omitEmpty);
}

template <class V>
void fields(V& v, const EventSourcedEvent& e) {
  v("ComponentName", "componentName", e.ComponentName, always);
  // The key ends in "Id", while the audit log event above writes "EntityID". Keys are part of what
  // scripts read, so the two spellings must not be evened out.
  v("EntityID", "entityId", e.EntityID, always);
  v("Sequence", "sequence", e.Sequence, always);
  v("Timestamp", "timestamp", e.Timestamp, always);
  v("Event", "event", e.Event, omitEmpty);
  v("EventType", "eventType", e.EventType, always);
  v("EventDetail", "eventDetail", e.EventDetail, omitEmpty);
  v("State", "state", e.State, omitEmpty);
  // Left out when empty, unlike "stateType" of ComponentState. An event that carries no state thus
  // loses all three state keys together, while "eventType" stays even without a payload.
  v("StateType", "stateType", e.StateType, omitEmpty);
  v("StateDetail", "stateDetail", e.StateDetail, omitEmpty);
}

template <class V>
void fields(V& v, const ListImagesResp& r) {
  // The key stays for an empty list, so a script can look up "images" without first checking that
  // it is there.
  v("Images", "images", r.Images, always);
}

template <class V>
void fields(V& v, const Quickstart& q) {
  v("ID", "id", q.ID, always);
  v("Language", "language", q.Language, always);
  v("Title", "title", q.Title, always);
  v("URL", "url", q.URL, always);
  v("Dir", "dir", q.Dir, always);
}

template <class V>
void fields(V& v, const ListQuickstartResp& r) {
  // The only key here with a hyphen. Templates use the field name, `.BaseURL`.
  v("BaseURL", "base-url", r.BaseURL, always);
  v("Quickstarts", "quickstarts", r.Quickstarts, always);
}

template <class V>
void fields(V& v, const ListTagsResp& r) {
  v("Name", "name", r.Name, always);
  v("Tags", "tags", r.Tags, always);
}

template <class V>
void fields(V& v, const PrintableHostname& h) {
  v("Hostname", "Hostname", h.Hostname, always);
  v("IsGenerated", "IsGenerated", h.IsGenerated, always);
  v("Region", "Region", h.Region, always);
  v("IngressCnameAddress", "IngressCnameAddress", h.IngressCnameAddress, always);
}

template <class V>
void fields(V& v, const RegionInfo& r) {
  v("Provider", "Provider", r.Provider, always);
  v("DataCenter", "DataCenter", r.DataCenter, always);
  v("Name", "Name", r.Name, always);
  v("OrgID", "OrgID", r.OrgID, always);
  v("OrgName", "OrgName", r.OrgName, always);
  v("ContainerRegistryHost", "ContainerRegistryHost", r.ContainerRegistryHost, always);
}

template <class V>
void fields(V& v, const RegisteredTimer& t) {
  v("Name", "name", t.Name, always);
  v("ComponentName", "componentName", t.ComponentName, always);
  v("CommandName", "commandName", t.CommandName, always);
  // Already a formatted local time and not an instant, so it goes out as text and carries no time
  // zone, unlike the TimePoint fields of other records.
  v("WhenToRun", "whenToRun", t.WhenToRun, always);
  // The member has the same name as its type; here it is the value that counts, and an absent
  // payload drops the key.
  v("Payload", "payload", t.Payload, omitEmpty);
  v("PayloadDetail", "payloadDetail", t.PayloadDetail, omitEmpty);
  v("Retries", "retries", t.Retries, always);
  v("MaxRetries", "maxRetries", t.MaxRetries, always);
}

template <class V>
void fields(V& v, const RepoExistsResp& r) {
  v("Exist", "exist", r.Exist, always);
}

template <class V>
void fields(V& v, const RouteInfo& r) {
  v("Name", "name", r.Name, always);
  // Spec and status are optional but `always`, so an absent one shows up as null instead of a
  // missing key. ServiceInfo below treats its own pair in the same way.
  v("Spec", "spec", r.Spec, always);
  v("Status", "status", r.Status, always);
}

// These seven fields also appear at the top level of ServiceAndRouteList, which embeds this
// record. A field added here shows up there too, so its name and key must not be one that the
// outer record uses, such as "routes" or "state".
template <class V>
void fields(V& v, const ServiceInfo& s) {
  v("Name", "name", s.Name, always);
  v("Created", "created", s.Created, always);
  v("Generation", "generation", s.Generation, always);
  v("Spec", "spec", s.Spec, always);
  v("Status", "status", s.Status, always);
  v("RuntimeName", "runtimeName", s.RuntimeName, omitEmpty);
  v("RuntimeVersion", "runtimeVersion", s.RuntimeVersion, omitEmpty);
}

template <class V>
void fields(V& v, const ServiceState& s) {
  v("Deployed", "deployedAt", s.Deployed, always);
  // The field name is singular and the key plural, though the value is at most one state and not a
  // list.
  v("ContainerState", "containerStates", s.ContainerState, omitEmpty);
  v("InstanceID", "instanceID", s.InstanceID, omitEmpty);
}

template <class V>
void fields(V& v, const ServiceAndRouteList& s) {
  // Comes first so that JSON starts with the service's own members and then adds "routes" and
  // "state" beside them. A template gets the same name from `.Name` and `.ServiceInfo.Name`. A
  // visitor used with this record needs an `embedded` member besides its call operator.
  v.embedded("ServiceInfo", s.ServiceInfo);
  v("Routes", "routes", s.Routes, always);
  v("State", "state", s.State, omitEmpty);
}

template <class V>
void fields(V& v, const UserSystemRoles& u) {
  v("UserName", "UserName", u.UserName, always);
  v("FriendlyName", "FriendlyName", u.FriendlyName, always);
  v("Email", "Email", u.Email, always);
  // A plain bool under `always`, so that false is written out and cannot be mistaken for unknown.
  v("MfaEnabled", "MfaEnabled", u.MfaEnabled, always);
  v("RoleBindings", "RoleBindings", u.RoleBindings, always);
}

template <class V>
void fields(V& v, const WorkflowExecutionStep& s) {
  v("Name", "name", s.Name, always);
  v("Status", "status", s.Status, always);
  v("StartedAt", "startedAt", s.StartedAt, always);
  // A step that still runs has the zero time here, and the key is written all the same: JSON then
  // shows "0001-01-01T00:00:00Z", which a reader must take as not finished and not as a date.
  v("FinishedAt", "finishedAt", s.FinishedAt, always);
  v("Input", "input", s.Input, omitEmpty);
  v("Result", "result", s.Result, omitEmpty);
  v("Attempts", "attempts", s.Attempts, always);
  v("LastFailureMessage", "lastFailureMessage", s.LastFailureMessage, omitEmpty);
  v("TriggeredBy", "triggeredBy", s.TriggeredBy, omitEmpty);
}

template <class V>
void fields(V& v, const WorkflowExecution& e) {
  v("TypeID", "typeId", e.TypeID, always);
  v("WorkflowID", "workflowId", e.WorkflowID, always);
  v("Status", "status", e.Status, always);
  v("UserState", "userState", e.UserState, omitEmpty);
  v("StartedAt", "startedAt", e.StartedAt, always);
  v("FinishedAt", "finishedAt", e.FinishedAt, always);
  // A duration in nanoseconds; zero means no value and drops the key, unlike the two zero times
  // above, which are written.
  v("TimedOutAfter", "timedOutAfter", e.TimedOutAfter, omitEmpty);
  // Each step is a record with its own field list above, so a change there changes this output as
  // well.
  v("Steps", "steps", e.Steps, always);
}

// The current user and project are not among the records of records.h, but take part in the same
// way: a field list here and a name in WrittenTypes below.
template <class V>
void fields(V& v, const CurrentUser& c) {
  v("User", "user", c.User, always);
  v("Token", "token", c.Token, always);
}

template <class V>
void fields(V& v, const CurrentProject& c) {
  v("Project", "project", c.Project, always);
  v("Token", "token", c.Token, always);
}

}  // namespace tovra::printer

namespace tovra::config {

using k8s::json::always;

// Stands in the namespace of the type and not in the printer's, because the unqualified call in
// Record finds it through its argument. Moved into tovra::printer it would no longer be found, and
// the type would stop counting as a record.
template <class V>
void fields(V& v, const CachedProject& p) {
  v("ID", "ID", p.ID, always);
  v("OwnerID", "OwnerID", p.OwnerID, always);
  v("FriendlyName", "FriendlyName", p.FriendlyName, always);
  v("OwnerFriendlyName", "OwnerFriendlyName", p.OwnerFriendlyName, always);
  v("OwnerType", "OwnerType", p.OwnerType, always);
  v("ExpireDate", "ExpireDate", p.ExpireDate, always);
}

// Keys equal the field names, as in CachedProject, so JSON and templates use the same capitalised
// words.
template <class V>
void fields(V& v, const CachedOrganization& o) {
  v("ID", "ID", o.ID, always);
  v("FriendlyName", "FriendlyName", o.FriendlyName, always);
  v("ExpireDate", "ExpireDate", o.ExpireDate, always);
}

}  // namespace tovra::config

namespace tovra::printer {

// Carries types in its parameters and has no members; a function or specialization that takes a
// TypeList<T...> gets the whole pack back. In the list below, EntityID, SystemRole and the two
// plain types have no field list above, so the writers need a form of their own for them.
// ContainerState and its parts are the reverse: they have field lists but no entry, as they are
// only printed inside a ServiceState.
template <class... T>
struct TypeList {};

// Every type the two writers know by a table of their own, once: the
// printer's records, two plain types, and the platform's resources with their
// lists and the specs that commands print alone. Each writer makes its table
// from this list (recordWriter in records_json.cc, the template converters in
// template_data.cc) and says there how it writes a type that is not a record
// with fields; a type a writer leaves to the value's own form is said there
// too. A new record goes into records.h, its fields above and its name here.
using WrittenTypes = TypeList<
    // The records.
    AuditLogEvent, ComponentState, ConfigContexts, ConfigValues, CurrentConfig, DeleteImageResp,
    DockerCredential, EntityID, EventSourcedEvent, ListImagesResp, ListTagsResp, ListQuickstartResp,
    Quickstart, PrintableHostname, RegionInfo, RegisteredTimer, RepoExistsResp, RouteInfo,
    ServiceInfo, ServiceState, ServiceAndRouteList, SystemRole, UserSystemRoles,
    WorkflowExecutionStep, WorkflowExecution, CurrentUser, CurrentProject, config::CachedProject,
    config::CachedOrganization,
    // Plain types.
    std::string, std::map<std::string, std::string>,
    // Resources and their lists.
    v1::TovraSecret, v1::TovraSecretList, v1::TovraService, v1::TovraServiceList, v1::TovraRoute,
    v1::TovraRouteList, v1::TovraStore, v1::TovraStoreList, v1::TovraObservability,
    v1::TovraObservabilityList, v1::ContainerRegistryConfig, v1::ContainerRegistryConfigList,
    v1::TovraServiceTombstone, v1::TovraServiceTombstoneList, v1::TovraStoreTombstone,
    v1::TovraStoreTombstoneList,
    // Specs.
    v1::TovraServiceJWTConfig, v1::TovraObservabilitySpec, v1::TovraServiceSpec,
    v1::TovraRouteSpec>;

}  // namespace tovra::printer
