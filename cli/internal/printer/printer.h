// The one place where results reach the user. A command hands every result to
// Object, which prints it on standard output as text (per-type layouts and
// tables), as JSON or through the user's template; messages for the user go to
// standard error through Infof, trace lines through Debugf. Results and
// messages therefore never share a stream. Text from outside is escaped in
// every format: a template's own text is the user's and is written as it
// stands, but the strings it reads from a result come escaped as in the text
// form.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/value.h"
#include "lib/base/error.h"

namespace tovra::printer {

class TextPrinter;

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  // The time of trace lines and of every age shown; the system clock when empty.
  Clock now;
  // Whether the colour and style functions of templates emit escape sequences
  // (see colourWanted in funcs.h).
  bool colour = false;
};

class Printer {
 public:
  // `format` is the value of the output option as typed: "text", "json",
  // "go-template=TEXT" (also a bare "go-template"); anything else is kept and
  // refused when a result is printed. Results go to `out`, messages to `err`.
  static std::unique_ptr<Printer> New(std::string_view format, std::string currentProject,
                                      bool verbose, bool quiet, std::ostream& out,
                                      std::ostream& err, Options options = {});
  ~Printer();
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Prints one result in the selected format: a protocol message or a list of
  // them, a deployment resource or a list of them, a printer record or a list
  // of them, an optional or a pointer (absent = nothing), a TypeToken. A list
  // is a std::vector or a protocol RepeatedPtrField.
  template <class T>
  base::Result<void> Object(T&& value) {
    return printValue(Value::Of(value));
  }

  // Whether a result can be printed in the selected format: a known format,
  // and a template that parses. A command whose result is shown only once
  // (the secret of a new token) asks before it changes anything.
  base::Result<void> checkFormat() const;

  // Text that a command prints as it is on standard output, whatever the
  // format: the one exception to results through Object, for what is a text
  // of its own (a descriptor, a configuration value, a heading, a report
  // line). Nothing is escaped here; the caller escapes what came from outside.
  // The text is flushed; the error is a failed write, now or before. A caller
  // that goes on after a failed write may drop it: the end of the run flushes
  // standard output again and reports it.
  base::Result<void> Verbatim(std::string_view text);

  // A message for the user on standard error, with a line end; nothing with
  // --quiet; a trace line (below) with --verbose. The text arguments come
  // from outside and are escaped (see messagef).
  template <class... A>
  void Infof(fmt::format_string<detail::Escaped<A>...> format, A&&... args) {
    info(messagef(format, std::forward<A>(args)...));
  }
  void info(std::string_view message);
  // Messages as info() writes each, in one write for all.
  void infoLines(const std::vector<std::string>& messages);

  // A trace line on standard error, only with --verbose and without --quiet:
  // "[2024-03-05 14:07:09.123456789]:  " in local time, the message, a line end.
  template <class... A>
  void Debugf(fmt::format_string<A...> format, A&&... args) {
    if (verbose_ && !quiet_) debug(fmt::format(format, std::forward<A>(args)...));
  }
  void debug(std::string_view message);

  const std::string& format() const { return format_; }
  const std::string& goTemplate() const { return goTemplate_; }
  const std::string& currentProject() const { return currentProject_; }
  bool verbose() const { return verbose_; }
  bool quiet() const { return quiet_; }
  // Whether coloured output is wanted (see Options::colour).
  bool colour() const { return options_.colour; }
  TextPrinter& text() { return *text_; }

 private:
  Printer(std::ostream& out, std::ostream& err, Options options);

  base::Result<void> printValue(const Value& value);
  base::Result<void> printGoTemplate(const Value& value);

  // `head`, `message` and a line break to the error stream, in one write.
  void writeLine(std::string_view head, std::string_view message);
  // The head of a trace line: the time now.
  std::string traceHead();

  std::string format_;
  std::string goTemplate_;
  std::string currentProject_;
  bool verbose_ = false;
  bool quiet_ = false;
  std::ostream& out_;
  std::ostream& err_;
  Options options_;
  std::unique_ptr<TextPrinter> text_;
};

// Flushes a stream of results; an error, with the system's reason when there
// is one, when the stream failed now or before (a full disk, a closed
// standard output).
base::Result<void> flushOutput(std::ostream& out);

// The JSON that `-o json` prints for the value, without the final line end.
base::Result<std::string> toJSON(const Value& value);

// The deletion reason of the project table: "SelfDeleted" for an empty
// reason, else the text after its last "$".
std::string parseDeleteReason(std::string_view reason);

}  // namespace tovra::printer
