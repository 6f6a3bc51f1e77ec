// The text layouts that printText dispatches to, one family per file. Each
// takes the text writer and the result, whose shape and type the dispatch has
// checked, and returns what the layout's last step returns.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "cli/internal/printer/textwriter.h"
#include "cli/internal/printer/value.h"
#include "lib/base/error.h"

namespace google::protobuf {
class Timestamp;
}
namespace tovra::printer {
struct Payload;
struct TimePoint;
}  // namespace tovra::printer

namespace tovra::printer::internal {

using Layout = base::Result<void> (*)(TextPrinter& w, const Value& v);

struct LayoutKey {
  std::type_index type;
  bool list;
  bool operator==(const LayoutKey&) const = default;
};
using LayoutTable = std::vector<std::pair<LayoutKey, Layout>>;

template <class T>
LayoutKey one() {
  return {typeid(T), false};
}
template <class T>
LayoutKey listOf() {
  return {typeid(T), true};
}

// Each family adds its entries.
void accountLayouts(LayoutTable& t);
void organizationLayouts(LayoutTable& t);
void adminLayouts(LayoutTable& t);
void configLayouts(LayoutTable& t);
void componentLayouts(LayoutTable& t);
void serviceLayouts(LayoutTable& t);
void routeLayouts(LayoutTable& t);
void observabilityLayouts(LayoutTable& t);
void viewLayouts(LayoutTable& t);
void workflowLayouts(LayoutTable& t);
void blockLayouts(LayoutTable& t);

// An inline table: the header and a line end, one row per element, then a
// flush. Nothing is written when a row fails, as the aligner holds the lines.
template <class E, class RowFn>
base::Result<void> inlineTable(TextPrinter& w, const std::vector<const E*>& rows,
                               std::string_view header, RowFn row) {
  tabwriter::Writer tw = w.aligner();
  TRY(tw.Write(std::string(header) + "\n"));
  for (const E* e : rows) {
    if constexpr (std::is_same_v<std::invoke_result_t<RowFn, const E&>, std::string>) {
      TRY(tw.Write(row(*e)));
    } else {
      std::string line = TRY(row(*e));
      TRY(tw.Write(line));
    }
  }
  return tw.Flush();
}

// The rows in ascending byte order of a key, equal keys in the given order.
template <class E, class KeyFn>
std::vector<const E*> sortedBy(std::vector<const E*> rows, KeyFn key) {
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const E* a, const E* b) { return key(*a) < key(*b); });
  return rows;
}

// The elements of a single value or a list, as rows.
template <class E>
std::vector<const E*> rowsOf(const Value& v) {
  if (v.isList()) return v.rows<E>();
  if (v.absent()) return {};
  return {v.as<E>()};
}

// The name of a data-task status without its "TASK_STATUS_" prefix.
std::string taskStatusName(int status);
// The age of a protocol timestamp; empty when it is absent.
std::string ageOf(TextPrinter& w, bool present, const google::protobuf::Timestamp& t);
std::string joined(const std::vector<std::string>& parts, std::string_view sep);
// The text shown for a payload: the detail when there is one, else the
// payload's compact JSON cut to 50 bytes with "…".
base::Result<std::string> detailText(const std::string& detail, const Payload& p);
// The compact JSON of a payload, cut to 50 bytes with "...".
base::Result<std::string> marshalToLimitedJSON(const Payload& p);
// "2006-01-02 15:04:05" of a time point (in UTC, its zone); empty for the zero time.
std::string formatTime(const TimePoint& t);
// The principal of a role binding as the binding tables show it.
std::string principalText(const std::string& principal, const std::string& fullName,
                          const std::string& email, const std::string& friendlyName);

}  // namespace tovra::printer::internal
