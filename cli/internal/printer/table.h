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

// What a table does that its row type does not change, compiled once rather than for every row
// type: the columns and their modifiers, the sort and the writing, with the rows as pointers to
// void. TableFormatter below gives it its rows' type.
class TableCore : public TextFormatter {
 public:
  using Formatter = std::function<std::string(const Cell&, TextPrinter&)>;

  struct Column {
    std::string name;
    bool fixed = false;
    std::function<Cell(const void*)> extractor;
    Formatter formatter;
    std::function<bool(const void*)> includeIfPredicate;
    std::string defaultValue;

    std::string format(TextPrinter& w, const void* row) const;

    void withFormatter(Formatter f);
    void withStringFormatter(std::function<std::string(const std::string&, TextPrinter&)> g);
    void resourceName(const names::ResourceName& type, std::string_view field);
    void truncateAt(std::size_t n);
    void commaSeparatedString();
    void asSyncStatus();
  };

  base::Result<void> WriteTo(TextPrinter& w, const Value& rows) override;

 protected:
  Column& addColumn(std::string name, std::function<Cell(const void*)> extractor);
  base::Result<void> writeRows(TextPrinter& w, std::vector<const void*> rows) const;

  std::function<bool(const void*, const void*)> sortByCallback_;

 private:
  std::vector<std::unique_ptr<Column>> columns_;
};

template <class Row>
class TableFormatter : public TableCore {
 public:
  using Extractor = std::function<Cell(const Row&)>;

  // Changes the column most recently added; every modifier returns the builder.
  class Builder {
   public:
    Builder(TableFormatter& t, Column& c) : table_(t), c_(c) {}

    Builder& withFormatter(Formatter f) {
      c_.withFormatter(std::move(f));
      return *this;
    }
    Builder& withStringFormatter(std::function<std::string(const std::string&, TextPrinter&)> g) {
      c_.withStringFormatter(std::move(g));
      return *this;
    }
    // The named field of a resource name of the given type; empty stays empty.
    Builder& resourceName(const names::ResourceName& type, std::string_view field) {
      c_.resourceName(type, field);
      return *this;
    }
    // A text of more than n bytes becomes its first n-1 bytes and "…".
    Builder& truncateAt(std::size_t n) {
      c_.truncateAt(n);
      return *this;
    }
    // A list of texts joined with ","; no value gives an empty cell.
    Builder& commaSeparatedString() {
      c_.commaSeparatedString();
      return *this;
    }
    Builder& isFixed() {
      c_.fixed = true;
      return *this;
    }
    Builder& includeIf(std::function<bool(const Row&)> p) {
      if (!p) {
        c_.includeIfPredicate = nullptr;
        return *this;
      }
      c_.includeIfPredicate = [p = std::move(p)](const void* r) {
        return p(*static_cast<const Row*>(r));
      };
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
      c_.asSyncStatus();
      return *this;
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
    return Builder(*this, addColumn(std::move(name), [e = std::move(extractor)](const void* r) {
      return e(*static_cast<const Row*>(r));
    }));
  }
  void sortBy(std::function<bool(const Row&, const Row&)> less) {
    if (!less) {
      sortByCallback_ = nullptr;
      return;
    }
    sortByCallback_ = [less = std::move(less)](const void* a, const void* b) {
      return less(*static_cast<const Row*>(a), *static_cast<const Row*>(b));
    };
  }

  base::Result<void> write(TextPrinter& w, const std::vector<const Row*>& rows) const {
    return writeRows(w, std::vector<const void*>(rows.begin(), rows.end()));
  }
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

// Fills the registry with the result tables, once; later calls do nothing.
void registerResultTables();

}  // namespace tovra::printer
