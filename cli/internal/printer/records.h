// The records commands build when a result must be joined, reshaped or decoded
// before it is printed. Their fields are what the text layouts read; the JSON
// keys given beside them are what `-o json` and templates see. Every field has
// an initializer, so that a record built with designated initializers names
// only the fields it sets.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/k8s/meta.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::printer {

namespace v1 = deployment::v1alpha1;

// A wall-clock instant in UTC, to the nanosecond. The default is the zero time
// point, January 1 of year 1, which JSON writes as "0001-01-01T00:00:00Z".
struct TimePoint {
  static constexpr std::int64_t kZeroSeconds = -62135596800;
  std::int64_t seconds = kZeroSeconds;  // since the Unix epoch
  std::int32_t nanos = 0;               // 0 to 999999999

  static TimePoint fromUnix(std::int64_t seconds, std::int32_t nanos = 0) {
    return {seconds, nanos};
  }
  static TimePoint from(std::chrono::system_clock::time_point t);
  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  std::chrono::system_clock::time_point timePoint() const;
  bool operator==(const TimePoint&) const = default;
};

// A decoded payload of a back office: absent, the JSON text the back office
// rendered, or the raw protobuf bytes (with the commands' raw option). JSON
// writes a text as a string, bytes as base64, and leaves an absent one out.
struct Payload {
  std::variant<std::monostate, std::string, k8s::Bytes> value{};

  static Payload text(std::string json) { return {std::move(json)}; }
  static Payload raw(std::string bytes) { return {k8s::Bytes(std::move(bytes))}; }
  bool absent() const { return value.index() == 0; }
  bool operator==(const Payload&) const = default;
};

// JSON keys: none (field names).
struct AuditLogEvent {
  std::string EntityID{};
  std::int64_t SequenceNr = 0;
  std::int64_t Offset = 0;
  std::string Type{};
  std::string RequesterID{};
  std::optional<TimePoint> Timestamp{};
  std::map<std::string, k8s::RawJSON> Data{};  // compact JSON of each value
};

struct ComponentState {
  std::string ComponentName{};  // "componentName"
  std::string ID{};             // "id"
  std::int64_t Sequence = 0;    // "sequence"
  Payload State{};              // "state", left out when absent
  std::string StateType{};      // "stateType"
  std::string StateDetail{};    // "stateDetail", left out when empty
};

// JSON: the bare list of names.
struct ConfigContexts {
  std::vector<std::string> Contexts{};
};

// JSON: the bare map.
struct ConfigValues {
  std::map<std::string, std::string> Values{};
};

// JSON keys: none.
struct CurrentConfig {
  std::string Name{};
  std::map<std::string, std::string> Values{};
};

struct DeleteImageResp {
  std::string Image{};  // "image"
};

// The state of one instance's container, as the orchestrator reports it.
struct ContainerStateWaiting {
  std::string reason{};
  std::string message{};
};
struct ContainerStateRunning {
  k8s::Time startedAt{};
};
struct ContainerStateTerminated {
  std::int32_t exitCode = 0;
  std::int32_t signal = 0;
  std::string reason{};
  std::string message{};
  k8s::Time startedAt{};
  k8s::Time finishedAt{};
  std::string containerID{};
};
struct ContainerState {
  std::optional<ContainerStateWaiting> waiting{};
  std::optional<ContainerStateRunning> running{};
  std::optional<ContainerStateTerminated> terminated{};
};

struct DockerCredential {
  std::string SecretName{};                 // "secretName"
  std::optional<v1::TovraSecret> Secret{};  // "secret", left out when absent; never with its data
  std::string SecretStatus{};               // "secretStatus"
  std::string Server{};                     // "server", left out when empty
  std::string Username{};                   // "username", left out when empty
  std::string Email{};                      // "email", left out when empty
};

// The id of one entity of a stateful component; JSON: a string.
struct EntityID {
  std::string ID{};
};

struct EventSourcedEvent {
  std::string ComponentName{};  // "componentName"
  std::string EntityID{};       // "entityId"
  std::int64_t Sequence = 0;    // "sequence"
  TimePoint Timestamp{};        // "timestamp"
  Payload Event{};              // "event", left out when absent
  std::string EventType{};      // "eventType"
  std::string EventDetail{};    // "eventDetail", left out when empty
  Payload State{};              // "state", left out when absent
  std::string StateType{};      // "stateType", left out when empty
  std::string StateDetail{};    // "stateDetail", left out when empty
};

struct ListImagesResp {
  std::vector<std::string> Images{};  // "images"
};

// One sample project of the quickstart catalogue.
struct Quickstart {
  std::string ID{};        // "id"
  std::string Language{};  // "language"
  std::string Title{};     // "title"
  std::string URL{};       // "url"
  std::string Dir{};       // "dir"
};

// The quickstart catalogue.
struct ListQuickstartResp {
  std::string BaseURL{};                  // "base-url"
  std::vector<Quickstart> Quickstarts{};  // "quickstarts"
};

struct ListTagsResp {
  std::string Name{};               // "name"
  std::vector<std::string> Tags{};  // "tags"
};

// JSON keys: none.
struct PrintableHostname {
  std::string Hostname{};
  bool IsGenerated = false;
  std::string Region{};
  std::string IngressCnameAddress{};
};

// JSON keys: none.
struct RegionInfo {
  std::string Provider{};
  std::string DataCenter{};
  std::string Name{};
  std::string OrgID{};
  std::string OrgName{};
  std::string ContainerRegistryHost{};
};

struct RegisteredTimer {
  std::string Name{};           // "name"
  std::string ComponentName{};  // "componentName"
  std::string CommandName{};    // "commandName"
  std::string WhenToRun{};      // "whenToRun": local "2006-01-02 15:04:05"
  printer::Payload Payload{};   // "payload", left out when absent
  std::string PayloadDetail{};  // "payloadDetail", left out when empty
  std::int64_t Retries = 0;     // "retries"
  std::int64_t MaxRetries = 0;  // "maxRetries"
};

struct RepoExistsResp {
  bool Exist = false;  // "exist"
};

struct RouteInfo {
  std::string Name{};                            // "name"
  std::optional<v1::TovraRouteSpec> Spec{};      // "spec", null when absent
  std::optional<v1::TovraRouteStatus> Status{};  // "status", null when absent
};

struct ServiceInfo {
  std::string Name{};                              // "name"
  std::string Created{};                           // "created": the age text
  std::int64_t Generation = 0;                     // "generation"
  std::optional<v1::TovraServiceSpec> Spec{};      // "spec", null when absent
  std::optional<v1::TovraServiceStatus> Status{};  // "status", null when absent
  std::string RuntimeName{};                       // "runtimeName", left out when empty
  std::string RuntimeVersion{};                    // "runtimeVersion", left out when empty
};

struct ServiceState {
  k8s::Time Deployed{};  // "deployedAt"
  std::optional<printer::ContainerState>
      ContainerState{};      // "containerStates", left out when absent
  std::string InstanceID{};  // "instanceID", left out when empty
};

// JSON: the members of ServiceInfo, then "routes" and "state".
struct ServiceAndRouteList {
  printer::ServiceInfo ServiceInfo{};
  std::vector<RouteInfo> Routes{};    // "routes"
  std::vector<ServiceState> State{};  // "state", left out when empty
};

// The name of a system role; JSON: a string.
struct SystemRole {
  std::string Name{};
};

// JSON keys: none.
struct UserSystemRoles {
  std::string UserName{};
  std::string FriendlyName{};
  std::string Email{};
  bool MfaEnabled = false;
  std::vector<std::string> RoleBindings{};
};

struct WorkflowExecutionStep {
  std::string Name{};                // "name"
  std::string Status{};              // "status"
  TimePoint StartedAt{};             // "startedAt"
  TimePoint FinishedAt{};            // "finishedAt": zero while the step runs
  Payload Input{};                   // "input", left out when absent
  Payload Result{};                  // "result", left out when absent
  std::int64_t Attempts = 0;         // "attempts"
  std::string LastFailureMessage{};  // "lastFailureMessage", left out when empty
  std::string TriggeredBy{};         // "triggeredBy", left out when empty
};

struct WorkflowExecution {
  std::string TypeID{};                        // "typeId"
  std::string WorkflowID{};                    // "workflowId"
  std::string Status{};                        // "status"
  Payload UserState{};                         // "userState", left out when absent
  TimePoint StartedAt{};                       // "startedAt"
  TimePoint FinishedAt{};                      // "finishedAt": zero while it runs
  std::chrono::nanoseconds TimedOutAfter{};    // "timedOutAfter", left out when zero
  std::vector<WorkflowExecutionStep> Steps{};  // "steps"
};

// The kind shown for a component's service name in the component tables; the
// name itself when it is not one of the platform's kinds.
std::string componentType(std::string_view serviceName);

}  // namespace tovra::printer
