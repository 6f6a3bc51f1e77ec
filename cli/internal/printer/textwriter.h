// The writer of the text form: the stream of results, the current project
// (which the project table marks) and the clock that ages are counted from.
// Every text layout and table writes through one.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/value.h"
#include "lib/base/error.h"
#include "lib/tabwriter/tabwriter.h"

namespace tovra::printer {

class TextPrinter {
 public:
  TextPrinter(std::string currentProject, std::ostream& out,
              std::function<std::chrono::system_clock::time_point()> now);

  const std::string& currentProject() const { return currentProject_; }
  std::ostream& stream() { return out_; }
  std::chrono::system_clock::time_point now() const { return now_(); }

  // Formatted text, no line end added; write errors are ignored. The text
  // arguments come from outside and are escaped (see escapeAllControls).
  template <class... A>
  void Printf(fmt::format_string<detail::Escaped<A>...> format, A&&... args) {
    out_ << textf(format, std::forward<A>(args)...);
  }
  // The layout's own text, as it is.
  void Print(std::string_view text) { out_ << text; }
  // Text from outside, escaped, and a line end.
  void Println(std::string_view text = {}) { out_ << escapeAllControls(text) << '\n'; }
  TextPrinter& Indent(std::size_t n);
  // The text, then spaces up to `width` bytes; a longer text is written whole.
  TextPrinter& PadRight(std::size_t width, std::string_view text);
  // The same with the spaces before the text.
  TextPrinter& PadLeft(std::size_t width, std::string_view text);

  // A column aligner over the stream: minimum width 0, tab width 0, the given
  // padding, padded with spaces.
  tabwriter::Writer aligner(int padding = 3) { return tabwriter::Writer(out_, 0, 0, padding, ' '); }

  // The text form of a result.
  base::Result<void> printText(const Value& value);
  // The text form with --verbose: a project has a longer form of its own.
  base::Result<void> printVerboseText(const Value& value);
  // The registered table of the value's type, or a warning when it has none.
  base::Result<void> formatText(const Value& value);

 private:
  std::string currentProject_;
  std::ostream& out_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace tovra::printer
