// The object model's standard records: type header, object and list metadata, references,
// conditions, and the value types their JSON form needs (times, durations, bytes, raw JSON).
//
// Records are plain values: copying one copies everything (deep copy), and each field keeps
// the distinctions its JSON form makes, for example a list that was never made (null) apart
// from an empty one, or an absent optional value apart from its zero.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace k8s {

// A point in time to the second, written as RFC 3339 in UTC. The default value is the zero
// time (0001-01-01T00:00:00Z), written as null.
class Time {
 public:
  static constexpr std::chrono::sys_seconds kZero{
      std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

  Time() = default;
  explicit Time(std::chrono::sys_seconds t) : t_(t) {}
  // Sub-second parts are dropped, as the wire form has none.
  static Time from(std::chrono::system_clock::time_point t) {
    return Time(std::chrono::floor<std::chrono::seconds>(t));
  }
  // RFC 3339 with any zone offset and optional fractional seconds.
  static base::Result<Time> parse(std::string_view text);

  bool isZero() const { return t_ == kZero; }
  std::chrono::sys_seconds seconds() const { return t_; }
  // On the system clock, which counts nanoseconds from 1677 to 2262 only: a time beyond (the
  // zero time among them) is held at the clock's nearer end instead of wrapping round.
  std::chrono::system_clock::time_point clockTime() const {
    using clock = std::chrono::system_clock;
    if (t_ <= std::chrono::ceil<std::chrono::seconds>(clock::time_point::min()))
      return clock::time_point::min();
    if (t_ >= std::chrono::floor<std::chrono::seconds>(clock::time_point::max()))
      return clock::time_point::max();
    return t_;
  }
  // "2006-01-02T15:04:05Z".
  std::string rfc3339() const;

  auto operator<=>(const Time&) const = default;

 private:
  std::chrono::sys_seconds t_ = kZero;
};

// A length of time, written as duration text ("1h30m0s", "500ms").
struct Duration {
  std::chrono::nanoseconds value{};
  auto operator<=>(const Duration&) const = default;
};

// Binary data, written as padded standard base64. Like the byte lists of the object model it
// can be nil (never made, written as null), which is apart from empty.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string data) : data_(std::move(data)), made_(true) {}  // NOLINT: implicit on purpose
  Bytes(std::string_view data) : Bytes(std::string(data)) {}        // NOLINT
  Bytes(const char* data) : Bytes(std::string(data)) {}             // NOLINT

  bool isNil() const { return !made_; }
  bool empty() const { return data_.empty(); }
  std::size_t size() const { return data_.size(); }
  const std::string& str() const { return data_; }

  bool operator==(const Bytes&) const = default;

 private:
  std::string data_{};
  bool made_ = false;
};

// A JSON value carried without interpretation, held in its compact text form.
struct RawJSON {
  std::string text{};
  bool operator==(const RawJSON&) const = default;
};

struct GroupVersion {
  std::string group{};
  std::string version{};

  // "group/version", or the version alone for the core group.
  std::string String() const { return group.empty() ? version : group + "/" + version; }
  // Reads an apiVersion text.
  static base::Result<GroupVersion> parse(std::string_view apiVersion);
  bool operator==(const GroupVersion&) const = default;
};

struct GroupVersionKind {
  std::string group{};
  std::string version{};
  std::string kind{};

  GroupVersion groupVersion() const { return {group, version}; }
  auto operator<=>(const GroupVersionKind&) const = default;
};

struct TypeMeta {
  std::string kind{};
  std::string apiVersion{};
  bool operator==(const TypeMeta&) const = default;
};

struct ListMeta {
  std::string selfLink{};
  std::string resourceVersion{};
  std::string continue_{};
  std::optional<std::int64_t> remainingItemCount{};
  bool operator==(const ListMeta&) const = default;
};

struct OwnerReference {
  std::string apiVersion{};
  std::string kind{};
  std::string name{};
  std::string uid{};
  std::optional<bool> controller{};
  std::optional<bool> blockOwnerDeletion{};
  bool operator==(const OwnerReference&) const = default;
};

struct ManagedFieldsEntry {
  std::string manager{};
  std::string operation{};
  std::string apiVersion{};
  std::optional<Time> time{};
  std::string fieldsType{};
  std::optional<RawJSON> fieldsV1{};
  std::string subresource{};
  bool operator==(const ManagedFieldsEntry&) const = default;
};

struct ObjectMeta {
  std::string name{};
  std::string generateName{};
  std::string namespace_{};
  std::string selfLink{};
  std::string uid{};
  std::string resourceVersion{};
  std::int64_t generation = 0;
  Time creationTimestamp{};
  std::optional<Time> deletionTimestamp{};
  std::optional<std::int64_t> deletionGracePeriodSeconds{};
  std::map<std::string, std::string> labels{};
  std::map<std::string, std::string> annotations{};
  std::vector<OwnerReference> ownerReferences{};
  std::vector<std::string> finalizers{};
  std::vector<ManagedFieldsEntry> managedFields{};
  bool operator==(const ObjectMeta&) const = default;
};

// Names another object in the same namespace.
struct LocalObjectReference {
  std::string name{};
  bool operator==(const LocalObjectReference&) const = default;
};

// One key of a secret in the same namespace.
struct SecretKeySelector {
  std::string name{};
  std::string key{};
  std::optional<bool> optional{};
  bool operator==(const SecretKeySelector&) const = default;
};

struct ObjectReference {
  std::string kind{};
  std::string namespace_{};
  std::string name{};
  std::string uid{};
  std::string apiVersion{};
  std::string resourceVersion{};
  std::string fieldPath{};
  bool operator==(const ObjectReference&) const = default;
};

// The standard condition record.
struct Condition {
  std::string type{};
  std::string status{};
  std::int64_t observedGeneration = 0;
  Time lastTransitionTime{};
  std::string reason{};
  std::string message{};
  bool operator==(const Condition&) const = default;
};

}  // namespace k8s
