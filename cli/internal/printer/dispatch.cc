/*
 * Picks the text form of a result and holds the small text helpers that several layouts share. The
 * layout functions fill one table, built on first use and keyed by type and by whether the value
 * is a list. printText deals with empty values and type tokens first, then looks in that table,
 * then asks the object to print itself, and finally falls back to formatText. A registered layout
 * therefore wins over an object's own text form.
 */
#include <google/protobuf/timestamp.pb.h>

#include <unordered_map>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/json_internal.h"
#include "cli/internal/printer/layouts.h"
#include "cli/internal/printer/records.h"
#include "cli/internal/printer/table.h"
#include "cli/internal/printer/textwriter.h"
#include "lib/k8s/json_value.h"

namespace tovra::printer {
namespace internal {
namespace {

struct KeyHash {
  // Doubling frees the lowest bit for the list flag, so a type and a list of it hash differently.
  std::size_t operator()(const LayoutKey& k) const { return k.type.hash_code() * 2 + k.list; }
};

// Built once, on the first call, and never freed, so it stays usable during program exit. Keys
// must be unique across the groups, because the map keeps a single entry for each key.
const std::unordered_map<LayoutKey, Layout, KeyHash>& layouts() {
  static const auto* table = [] {
    LayoutTable t;
    accountLayouts(t);
    organizationLayouts(t);
    adminLayouts(t);
    configLayouts(t);
    componentLayouts(t);
    serviceLayouts(t);
    routeLayouts(t);
    observabilityLayouts(t);
    viewLayouts(t);
    workflowLayouts(t);
    blockLayouts(t);
    return new std::unordered_map<LayoutKey, Layout, KeyHash>(t.begin(), t.end());
  }();
  return *table;
}

base::Result<std::string> payloadJSON(const Payload& p) {
  k8s::json::Writer w;
  writePayload(w, p);
  return w.take();
}

}  // namespace

std::string ageOf(TextPrinter& w, bool present, const google::protobuf::Timestamp& t) {
  return present ? ageOfSeconds(w.now(), t.seconds()) : "";
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// A detail that is already there is returned whole; only the JSON substitute is shortened.
base::Result<std::string> detailText(const std::string& detail, const Payload& p) {
  if (!detail.empty()) return detail;
  return ellipsize(TRY(payloadJSON(p)), 50);
}

// JSON of 51 bytes becomes at most 47 bytes plus the three dots, so the result never exceeds 50
// bytes.
base::Result<std::string> marshalToLimitedJSON(const Payload& p) {
  return cut(TRY(payloadJSON(p)), 50, 47, "...");
}

std::string formatTime(const TimePoint& t) {
  if (t.isZero()) return "";
  return utcDateTime({t.seconds, t.nanos});
}

// For an organization, segments 1 and 3 are used: "organizations/o1/x/t1" gives "o1/t1", or the
// friendly name in place of "o1". Other principals are returned unchanged.
std::string principalText(const std::string& principal, const std::string& fullName,
                          const std::string& email, const std::string& friendlyName) {
  if (principal.starts_with("users/")) return fullName + " <" + email + ">";
  if (principal.starts_with("organizations/")) {
    std::string org = friendlyName.empty() ? segment(principal, 1) : friendlyName;
    return org + "/" + segment(principal, 3);
  }
  return principal;
}

}  // namespace internal

base::Result<void> TextPrinter::printText(const Value& value) {
  if (value.shape() == Value::Shape::None) return formatText(value);
  if (value.isToken()) {
    // A token stands for a type without a value. These widths must match those in auditLogEvent.
    if (value.type() == typeid(AuditLogEvent)) {
      Printf("{:<3}  {:<19}  {:<30}  {:<36}\n", "SEQ", "TIMESTAMP", "TYPE", "REQUESTER");
      return {};
    }
    Println(value.typeName());
    return {};
  }
  const auto& table = internal::layouts();
  auto it = table.find(internal::LayoutKey{value.type(), value.isList()});
  if (it != table.end()) return it->second(*this, value);
  // Lists and absent values have no single object to ask, so they go on to formatText.
  if (!value.isList() && !value.absent()) {
    if (const PrintableAsText* p = value.printable(value.get())) {
      tabwriter::Writer tw = aligner();
      TRY(p->PrintObjectAsText(tw));
      return tw.Flush();
    }
  }
  return formatText(value);
}

}  // namespace tovra::printer
