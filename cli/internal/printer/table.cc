/*
 * Prints rows as aligned text columns and keeps the formatters that do so in a registry keyed by
 * type. For each row a column's extractor yields a Cell, which its formatter, or
 * defaultStringFormat when it has none, turns into text; writeRows escapes that text and sends it
 * line by line through a tab aligner. The column modifiers wrap whatever formatter is already
 * there, so the order in which they are called decides the result. Sync-status columns also carry
 * a predicate that hides them when no row takes part in sync.
 */
#include "cli/internal/printer/table.h"

#include <unordered_map>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "cli/internal/names/names.h"
#include "cli/internal/printer/enums.h"
#include "cli/internal/printer/format.h"
#include "operators/deployment/apis/tovra/v1alpha1/common.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"

namespace tovra::printer {
namespace {

namespace v1 = deployment::v1alpha1;

std::unordered_map<std::type_index, std::unique_ptr<TextFormatter>>& registry() {
  static auto* r = new std::unordered_map<std::type_index, std::unique_ptr<TextFormatter>>();
  return *r;
}

// Set by whoever last changed a resource in another region.
std::string syncAnnotation() { return fmt::format("multi-region-sync.{}/updated-by", v1::Group); }

// Null both when the cell holds another kind of value and when it holds a null resource pointer,
// so callers need a single test.
const v1::SyncableResource* resourceOf(const Cell& value) {
  const auto* r = std::get_if<Cell::Resource>(&value.data());
  return r ? *r : nullptr;
}

// A missing annotation and an empty one both give an empty string, and callers treat them alike.
std::string updatedBy(const v1::SyncableResource& r) {
  auto it = r.GetAnnotations().find(syncAnnotation());
  return it == r.GetAnnotations().end() ? "" : it->second;
}

}  // namespace

// Replacing an entry destroys the earlier formatter, so a pointer that findTextFormatter returned
// for the same type must not be used afterwards.
void registerTextFormatter(std::type_index rowType, std::unique_ptr<TextFormatter> f) {
  registry()[rowType] = std::move(f);
}

// The result tables are registered before the lookup, so callers need no setup step. The registry
// keeps ownership of the returned formatter; null means none is registered for the type.
TextFormatter* findTextFormatter(std::type_index rowType) {
  registerResultTables();
  auto it = registry().find(rowType);
  return it == registry().end() ? nullptr : it->second.get();
}

// The default text stands in only for None; false, zero and an empty string are printed as values.
// A list of a and b becomes "[a b]", and 2.5 becomes "2.50".
std::string defaultStringFormat(const Cell& value, const std::string& defaultValue,
                                TextPrinter& w) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Cell::None>) {
          return defaultValue;
        } else if constexpr (std::is_same_v<T, Cell::Absent>) {
          return "";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("{:.2f}", v);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, Cell::Timestamp>) {
          return ageOfSeconds(w.now(), v.seconds);
        } else if constexpr (std::is_same_v<T, Cell::Time>) {
          return timeAsAge(w.now(), v.t);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return fmt::format("[{}]", fmt::join(v, " "));
        } else if constexpr (std::is_same_v<T, Cell::Lazy>) {
          return v.text(w);
        } else {
          // Only the resource pointer is left for this branch. A new kind added to Cell::Data
          // would land here too and needs its own branch above.
          return v ? v->GetName() : "<nil>";
        }
      },
      value.data());
}

bool takesPartInSync(const Cell& value) {
  const v1::SyncableResource* r = resourceOf(value);
  if (!r) return false;
  // These are the same three conditions that syncStatusText turns into text, so the two functions
  // must change together; otherwise a column could appear with nothing in it, or stay hidden when
  // it has something to show.
  return r->GetResourceSyncStatus() || r->isRegional() || !updatedBy(*r).empty();
}

std::string syncStatusText(const Cell& value) {
  const v1::SyncableResource* r = resourceOf(value);
  if (!r) return "";
  // Tested first, so a regional resource shows "Regional" even if it also has a sync status.
  if (r->isRegional()) return "Regional";
  if (const v1::ResourceSyncStatus* status = r->GetResourceSyncStatus()) {
    // Only failing regions are collected, so a status with no region list counts as synced. One
    // failing region eu with reason timeout gives "Not synced (eu: timeout)"; the limit of 50
    // applies to the whole text, prefix included.
    std::vector<std::string> failed;
    if (status->regions)
      for (const v1::RegionSyncStatus& region : *status->regions)
        if (!region.lastSyncStatus)
          failed.push_back(fmt::format("{}: {}", region.name, region.reason));
    if (failed.empty()) return "Synced";
    return ellipsize(fmt::format("Not synced ({})", fmt::join(failed, ", ")), 50);
  }
  std::string by = updatedBy(*r);
  if (!by.empty()) return "Synced from " + by;
  return "";
}

std::string TableCore::Column::format(TextPrinter& w, const void* row) const {
  Cell v = extractor(row);
  // An absent cell skips both the formatter and the default text, whereas None goes on to them.
  if (v.isAbsent()) return "";
  if (formatter) return formatter(v, w);
  return defaultStringFormat(v, defaultValue, w);
}

void TableCore::Column::withFormatter(Formatter f) {
  if (!formatter) {
    formatter = std::move(f);
  } else {
    // The earlier formatter's text is wrapped in a new Cell, so f sees a string and no longer the
    // kind of value the extractor returned.
    formatter = [p = std::move(formatter), f = std::move(f)](const Cell& v, TextPrinter& w) {
      return f(Cell(p(v, w)), w);
    };
  }
}

void TableCore::Column::withStringFormatter(
    std::function<std::string(const std::string&, TextPrinter&)> g) {
  if (!formatter) {
    // The default text as it is when the cell is written, after any later withDefault.
    formatter = [c = this, g = std::move(g)](const Cell& v, TextPrinter& w) {
      return g(defaultStringFormat(v, c->defaultValue, w), w);
    };
  } else {
    // The column default is not applied here; it appears only if the earlier formatter produces
    // it.
    formatter = [p = std::move(formatter), g = std::move(g)](const Cell& v, TextPrinter& w) {
      return g(p(v, w), w);
    };
  }
}

void TableCore::Column::resourceName(const names::ResourceName& type, std::string_view field) {
  // The type is held by address and must outlive the column. Empty text is passed through, but a
  // default text that is not empty reaches Extract like any other value.
  withStringFormatter([t = &type, f = std::string(field)](const std::string& s, TextPrinter&) {
    return s.empty() ? s : t->Extractor(f).Extract(s);
  });
}

void TableCore::Column::truncateAt(std::size_t n) {
  withStringFormatter([n](const std::string& s, TextPrinter&) { return ellipsize(s, n); });
}

void TableCore::Column::commaSeparatedString() {
  withFormatter([](const Cell& v, TextPrinter& w) -> std::string {
    // None gives an empty cell here whatever withDefault has set. The list is recognised only
    // while the cell still holds it, so this modifier has to come before truncateAt, which would
    // hand it the text "[a b]" instead.
    if (std::holds_alternative<Cell::None>(v.data())) return "";
    if (const auto* l = std::get_if<std::vector<std::string>>(&v.data())) {
      return fmt::format("{}", fmt::join(*l, ","));
    }
    return defaultStringFormat(v, "", w);
  });
}

void TableCore::Column::asSyncStatus() {
  // Copies the extractor as it is now and asks it for the resource again, apart from the
  // formatting. A later includeIf replaces this predicate.
  includeIfPredicate = [e = extractor](const void* r) { return takesPartInSync(e(r)); };
  withFormatter([](const Cell& v, TextPrinter&) { return syncStatusText(v); });
}

TableCore::Column& TableCore::addColumn(std::string name,
                                        std::function<Cell(const void*)> extractor) {
  // Each column has its own allocation, so the returned reference and the column pointer captured
  // by withStringFormatter stay valid as columns_ grows.
  auto c = std::make_unique<Column>();
  c->name = std::move(name);
  c->extractor = std::move(extractor);
  columns_.push_back(std::move(c));
  return *columns_.back();
}

base::Result<void> TableCore::WriteTo(TextPrinter& w, const Value& rows) {
  std::vector<const void*> ptrs;
  // Only pointers are gathered, so sorting reorders them and leaves the caller's rows alone.
  for (std::size_t i = 0; i < rows.size(); ++i) ptrs.push_back(rows.at(i));
  return writeRows(w, std::move(ptrs));
}

base::Result<void> TableCore::writeRows(TextPrinter& w, std::vector<const void*> rows) const {
  // The stable sort keeps rows that compare equal in the order they came in.
  if (sortByCallback_)
    std::stable_sort(rows.begin(), rows.end(),
                     [this](const void* a, const void* b) { return sortByCallback_(a, b); });
  std::vector<const Column*> printed;
  // The columns are settled over all rows before the header is written, so header and rows agree.
  // With no rows, any column with a predicate is left out and the others still get their header.
  for (const auto& c : columns_) {
    if (!c->includeIfPredicate || std::any_of(rows.begin(), rows.end(), [&](const void* r) {
          return c->includeIfPredicate(r);
        }))
      printed.push_back(c.get());
  }
  tabwriter::Writer tw = w.aligner();
  std::string line;
  // A tab ends a cell for the aligner. A fixed column has none, so whatever follows joins straight
  // on; the rows below must follow the same rule.
  for (const Column* c : printed) line += c->name + (c->fixed ? "" : "\t");
  line += '\n';
  TRY(tw.Write(line));
  for (const void* r : rows) {
    line.clear();
    // Values are escaped before the tab is added, so the separators stay real tabs while control
    // characters inside a value do not act as cell or line ends.
    for (const Column* c : printed)
      line += escapeAllControls(c->format(w, r)) + (c->fixed ? "" : "\t");
    line += '\n';
    TRY(tw.Write(line));
  }
  // A failed Write returns earlier through TRY, so Flush runs only after every line was accepted.
  return tw.Flush();
}

// A number the descriptor does not know is printed in decimal, so 7 without a matching value gives
// "7".
std::string enumName(const google::protobuf::EnumDescriptor* type, int number) {
  if (const google::protobuf::EnumValueDescriptor* v = type->FindValueByNumber(number))
    return v->name();
  return fmt::format("{}", number);
}

}  // namespace tovra::printer
