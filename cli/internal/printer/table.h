// Tables declared rather than written: a table formatter for one row type is an
// ordered list of columns, each with a header, a way to take a value out of a
// row and a way to turn that value into cell text, plus an optional sort and
// columns printed only when some row needs them. Formatters are kept in a
// registry under the type of the list they print.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "cli/internal/printer/textwriter.h"
#include "cli/internal/printer/value.h"
#include "lib/base/error.h"

namespace tovra::deployment::v1alpha1 {
class SyncableResource;
}
namespace tovra::names {
class ResourceName;
}

namespace tovra::printer {

// The value of one cell before it becomes text.
class Cell {
 public:
  struct None {};    // no value at all: the column's default text
  struct Absent {};  // behind a sub-record the row lacks: an empty cell
  struct Timestamp {
    std::int64_t seconds = 0;  // a protocol timestamp, shown as its age
  };
  struct Time {
    std::chrono::system_clock::time_point t;  // shown as its age
  };
  // Text that needs the writer (its clock, its current project).
  struct Lazy {
    std::function<std::string(TextPrinter&)> text;
  };
  using Resource = const deployment::v1alpha1::SyncableResource*;
  using Data = std::variant<None, Absent, bool, double, std::int64_t, std::uint64_t, Timestamp,
                            Time, std::string, std::vector<std::string>, Resource, Lazy>;

  // Every constructor is implicit, so that extractors return plain values.
  Cell() = default;
  Cell(None v) : data_(v) {}                                 // NOLINT
  Cell(Absent v) : data_(v) {}                               // NOLINT
  Cell(Timestamp v) : data_(v) {}                            // NOLINT
  Cell(Time v) : data_(v) {}                                 // NOLINT
  Cell(Resource r) : data_(r) {}                             // NOLINT
  Cell(Lazy l) : data_(std::move(l)) {}                      // NOLINT
  Cell(std::string s) : data_(std::move(s)) {}               // NOLINT
  Cell(std::string_view s) : data_(std::string(s)) {}        // NOLINT
  Cell(const char* s) : data_(std::string(s)) {}             // NOLINT
  Cell(std::vector<std::string> l) : data_(std::move(l)) {}  // NOLINT
  Cell(double f) : data_(f) {}                               // NOLINT
  template <std::integral I>
  Cell(I n) {  // NOLINT
    if constexpr (std::is_same_v<I, bool>)
      data_ = n;
    else if constexpr (std::is_signed_v<I>)
      data_ = static_cast<std::int64_t>(n);
    else
      data_ = static_cast<std::uint64_t>(n);
  }
  static Cell none() { return Cell(None{}); }
  static Cell absent() { return Cell(Absent{}); }
  // A protocol timestamp given by its seconds; absent when `present` is false.
  static Cell timestamp(bool present, std::int64_t seconds) {
    return present ? Cell(Timestamp{seconds}) : absent();
  }

  const Data& data() const { return data_; }
  bool isAbsent() const { return std::holds_alternative<Absent>(data_); }

 private:
  Data data_ = None{};
};

class TextFormatter {
 public:
  virtual ~TextFormatter() = default;
  virtual base::Result<void> WriteTo(TextPrinter& w, const Value& rows) = 0;
};

// The registry: formatters by the element type of the list they print.
void registerTextFormatter(std::type_index rowType, std::unique_ptr<TextFormatter> f);
TextFormatter* findTextFormatter(std::type_index rowType);

// The default text of a cell value: the default for no value, true/false,
// "%.02f", decimal, the age of a time, the text itself, the generic text form.
std::string defaultStringFormat(const Cell& value, const std::string& defaultValue, TextPrinter& w);
// The sync-status text and predicate of a column built with asSyncStatus.
std::string syncStatusText(const Cell& value);
bool takesPartInSync(const Cell& value);

template <class Row>
class TableFormatter : public TextFormatter {
 public:
  using Extractor = std::function<Cell(const Row&)>;
  using Formatter = std::function<std::string(const Cell&, TextPrinter&)>;

  struct Column {
    std::string name;
    bool fixed = false;
    Extractor extractor;
    Formatter formatter;
    std::function<bool(const Row&)> includeIfPredicate;
    std::string defaultValue;

    std::string format(TextPrinter& w, const Row& row) const {
      Cell v = extractor(row);
      if (v.isAbsent()) return "";
      if (formatter) return formatter(v, w);
      return defaultStringFormat(v, defaultValue, w);
    }
  };

  // Changes the column most recently added; every modifier returns the builder.
  class Builder {
   public:
    Builder(TableFormatter& t, Column& c) : table_(t), c_(c) {}

    Builder& withFormatter(Formatter f) {
      if (!c_.formatter) {
        c_.formatter = std::move(f);
      } else {
        c_.formatter = [p = std::move(c_.formatter), f = std::move(f)](
                           const Cell& v, TextPrinter& w) { return f(Cell(p(v, w)), w); };
      }
      return *this;
    }
    Builder& withStringFormatter(std::function<std::string(const std::string&, TextPrinter&)> g) {
      if (!c_.formatter) {
        Column* c = &c_;
        c_.formatter = [c, g = std::move(g)](const Cell& v, TextPrinter& w) {
          return g(defaultStringFormat(v, c->defaultValue, w), w);
        };
      } else {
        c_.formatter = [p = std::move(c_.formatter), g = std::move(g)](
                           const Cell& v, TextPrinter& w) { return g(p(v, w), w); };
      }
      return *this;
    }
    // The named field of a resource name of the given type; empty stays empty.
    Builder& resourceName(const names::ResourceName& type, std::string_view field);
    // A text of more than n bytes becomes its first n-1 bytes and "…".
    Builder& truncateAt(std::size_t n);
    // A list of texts joined with ","; no value gives an empty cell.
    Builder& commaSeparatedString() {
      return withFormatter([](const Cell& v, TextPrinter& w) -> std::string {
        if (std::holds_alternative<Cell::None>(v.data())) return "";
        if (const auto* l = std::get_if<std::vector<std::string>>(&v.data())) {
          return fmt::format("{}", fmt::join(*l, ","));
        }
        return defaultStringFormat(v, "", w);
      });
    }
    Builder& isFixed() {
      c_.fixed = true;
      return *this;
    }
    Builder& includeIf(std::function<bool(const Row&)> p) {
      c_.includeIfPredicate = std::move(p);
      return *this;
    }
    Builder& withDefault(std::string text) {
      c_.defaultValue = std::move(text);
      return *this;
    }
    Builder& asBool() { return withDefault("false"); }
    // The column's value is a syncable resource: the column is printed only
    // when some row takes part in multi-region sync, and shows its state.
    Builder& asSyncStatus() {
      Extractor e = c_.extractor;
      c_.includeIfPredicate = [e](const Row& r) { return takesPartInSync(e(r)); };
      return withFormatter([](const Cell& v, TextPrinter&) { return syncStatusText(v); });
    }

    // Adds the next column.
    Builder col(std::string name, Extractor extractor) {
      return table_.col(std::move(name), std::move(extractor));
    }

   private:
    TableFormatter& table_;
    Column& c_;
  };

  Builder col(std::string name, Extractor extractor) {
    auto c = std::make_unique<Column>();
    c->name = std::move(name);
    c->extractor = std::move(extractor);
    columns_.push_back(std::move(c));
    return Builder(*this, *columns_.back());
  }
  void sortBy(std::function<bool(const Row&, const Row&)> less) {
    sortByCallback_ = std::move(less);
  }

  base::Result<void> WriteTo(TextPrinter& w, const Value& rows) override {
    return write(w, rows.rows<Row>());
  }

  base::Result<void> write(TextPrinter& w, std::vector<const Row*> rows) const {
    if (sortByCallback_)
      std::stable_sort(rows.begin(), rows.end(),
                       [this](const Row* a, const Row* b) { return sortByCallback_(*a, *b); });
    std::vector<const Column*> printed;
    for (const auto& c : columns_) {
      if (!c->includeIfPredicate || std::any_of(rows.begin(), rows.end(), [&](const Row* r) {
            return c->includeIfPredicate(*r);
          }))
        printed.push_back(c.get());
    }
    tabwriter::Writer tw = w.aligner();
    std::string line;
    for (const Column* c : printed) line += c->name + (c->fixed ? "" : "\t");
    line += '\n';
    TRY(tw.Write(line));
    for (const Row* r : rows) {
      line.clear();
      for (const Column* c : printed)
        line += escapeAllControls(c->format(w, *r)) + (c->fixed ? "" : "\t");
      line += '\n';
      TRY(tw.Write(line));
    }
    return tw.Flush();
  }

 private:
  std::vector<std::unique_ptr<Column>> columns_;
  std::function<bool(const Row&, const Row&)> sortByCallback_;
};

// Makes an empty table for rows of type Row and keeps it in the registry under
// the list of Row, replacing an earlier one.
template <class Row>
TableFormatter<Row>& registerTableFormatter() {
  auto t = std::make_unique<TableFormatter<Row>>();
  TableFormatter<Row>& ref = *t;
  registerTextFormatter(typeid(Row), std::move(t));
  return ref;
}

// The modifiers that need the resource-name patterns or the cut, kept out of
// line.
std::string resourceNameField(const names::ResourceName& type, std::string_view field,
                              const std::string& text);
std::string truncateText(const std::string& text, std::size_t n);

template <class Row>
typename TableFormatter<Row>::Builder& TableFormatter<Row>::Builder::resourceName(
    const names::ResourceName& type, std::string_view field) {
  std::string f(field);
  const names::ResourceName* t = &type;
  return withStringFormatter([t, f](const std::string& s, TextPrinter&) {
    return s.empty() ? s : resourceNameField(*t, f, s);
  });
}

template <class Row>
typename TableFormatter<Row>::Builder& TableFormatter<Row>::Builder::truncateAt(std::size_t n) {
  return withStringFormatter(
      [n](const std::string& s, TextPrinter&) { return truncateText(s, n); });
}

// Fills the registry with the result tables, once; later calls do nothing.
void registerResultTables();

}  // namespace tovra::printer
