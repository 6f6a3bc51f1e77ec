/*
 * Writes a value as text, JSON or template output to one stream, and messages and trace lines to
 * another. New splits the format option into a name and a template text, and printValue later
 * picks its branch by that name. Results and verbatim text pass through flushOutput, which turns a
 * failed stream into an error. Messages are put together in memory first and reach the error
 * stream in one write, followed by a flush.
 */
#include "cli/internal/printer/printer.h"

#include <cxxabi.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/funcs.h"
#include "cli/internal/printer/json_internal.h"
#include "cli/internal/printer/records.h"
#include "cli/internal/printer/template_data.h"
#include "cli/internal/printer/textwriter.h"
#include "lib/gotemplate/template.h"

namespace tovra::printer {
namespace {

constexpr std::string_view kTemplatePrefix = "go-template=";

std::string demangle(const std::type_info& t) {
  // Library spellings such as std::__cxx11::basic_string<…> mean nothing to a user.
  if (t == typeid(std::string)) return "string";
  int status = 0;
  // The demangler allocates the name with malloc, so it is copied and then released with free,
  // which also accepts the null of a failed call. On failure the raw name is used.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

}  // namespace

std::string Value::typeName() const {
  if (shape_ == Shape::None) return "<nil>";
  if (shape_ == Shape::Token) return demangle(*elem_->type);
  return demangle(whole_ ? *whole_ : *elem_->type);
}

Printer::Printer(std::ostream& out, std::ostream& err, Options options)
    : out_(out), err_(err), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

Printer::~Printer() = default;

std::unique_ptr<Printer> Printer::New(std::string_view format, std::string currentProject,
                                      bool verbose, bool quiet, std::ostream& out,
                                      std::ostream& err, Options options) {
  std::unique_ptr<Printer> p(new Printer(out, err, std::move(options)));
  // The project is copied here and moved away further down, so this line has to come first. The
  // clock is read from options_ because the constructor has filled in a missing one there.
  p->text_ = std::make_unique<TextPrinter>(currentProject, out, p->options_.now);
  // The prefix has 12 characters, so "go-template=" passes and gives an empty template. A bare
  // "go-template" takes the other branch and ends in the same state.
  if (format.size() > kTemplatePrefix.size() - 1 && format.starts_with(kTemplatePrefix)) {
    p->format_ = "go-template";
    p->goTemplate_ = std::string(format.substr(kTemplatePrefix.size()));
  } else {
    p->format_ = std::string(format);
  }
  p->currentProject_ = std::move(currentProject);
  p->verbose_ = verbose;
  p->quiet_ = quiet;
  return p;
}

base::Result<void> Printer::Verbatim(std::string_view text) {
  out_ << text;
  return flushOutput(out_);
}

// Verbose is tested first, but debug() checks quiet again, so with both set nothing is written.
void Printer::info(std::string_view message) {
  if (verbose_) return debug(message);
  if (quiet_) return;
  writeLine("", message);
}

void Printer::infoLines(const std::vector<std::string>& messages) {
  if (quiet_ || messages.empty()) return;
  // The head is made once, so in verbose mode all lines of the batch carry the same time.
  std::string head = verbose_ ? traceHead() : "";
  size_t size = 0;
  for (const auto& m : messages) size += head.size() + m.size() + 1;
  std::string lines;
  lines.reserve(size);
  for (const auto& m : messages) lines.append(head).append(m).push_back('\n');
  err_.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  err_.flush();
}

void Printer::debug(std::string_view message) {
  if (!verbose_ || quiet_) return;
  writeLine(traceHead(), message);
}

std::string Printer::traceHead() {
  TimePoint now = TimePoint::from(options_.now());
  return "[" + localStamp({now.seconds, now.nanos}) + "]:  ";
}

void Printer::writeLine(std::string_view head, std::string_view message) {
  // One write per line: handlers of the proxy log from several threads at
  // once, and a line written in pieces would interleave with theirs.
  std::string line;
  line.reserve(head.size() + message.size() + 1);
  line.append(head).append(message).push_back('\n');
  err_.write(line.data(), static_cast<std::streamsize>(line.size()));
  err_.flush();
}

// Parsing finds syntax errors only; a template can still fail when it runs on a value.
base::Result<void> Printer::checkFormat() const {
  if (format_ == "json" || format_ == "text") return {};
  if (format_ != "go-template") return base::failf("invalid output format {}", format_);
  gotemplate::Template t("print");
  t.Funcs(templateFuncs(options_.colour));
  return t.Parse(goTemplate_);
}

base::Result<void> Printer::printValue(const Value& value) {
  // The outcome is kept instead of returned at once, so that the stream is flushed even after a
  // failed print. If both fail, the write error is the one reported.
  base::Result<void> printed;
  if (format_ == "json") {
    // A token prints nothing as JSON or through a template and counts as success; the text branch
    // passes it on.
    if (value.isToken()) return {};
    std::string text = TRY(toJSON(value));
    out_ << text << '\n';
  } else if (format_ == "text") {
    printed = verbose_ ? text_->printVerboseText(value) : text_->printText(value);
  } else if (format_ == "go-template") {
    if (value.isToken()) return {};
    printed = printGoTemplate(value);
  } else {
    return base::failf("invalid output format {}", format_);
  }
  // The result may be all there is of a change (a new token's secret): one
  // that did not reach its reader must not pass for printed.
  TRY(flushOutput(out_));
  return printed;
}

base::Result<void> Printer::printGoTemplate(const Value& value) {
  gotemplate::Template t("print");
  t.Funcs(templateFuncs(options_.colour));
  TRY(t.Parse(goTemplate_));
  internal::clearManagedFields(value);
  // The template's own text is the user's; what the result holds came from a peer.
  gotemplate::Value data = internal::escapedData(TRY(internal::templateData(value)));
  // The output is gathered in a string and written even when execution fails, so text produced
  // before the error still appears.
  std::string out;
  auto result = t.Execute(out, data);
  out_ << out;
  return result;
}

base::Result<void> flushOutput(std::ostream& out) {
  // Clearing errno keeps an older, unrelated error out of the message. A stream that had failed
  // before is not flushed, so errno stays 0 and the message gives no reason.
  errno = 0;
  if (out) out.flush();
  if (out) return {};
  int err = errno;
  if (err == 0) return base::failf("unable to write to standard output");
  std::string reason = std::strerror(err);
  // The cast is needed because tolower is undefined for negative character values.
  reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return base::failf("unable to write to standard output: {}", reason);
}

std::string parseDeleteReason(std::string_view reason) {
  if (reason.empty()) return "SelfDeleted";
  // The last "$" counts: "a$b$c" gives "c", "a$" gives an empty string, and a reason without "$"
  // is returned whole.
  std::size_t dollar = reason.rfind('$');
  return std::string(dollar == std::string_view::npos ? reason : reason.substr(dollar + 1));
}

}  // namespace tovra::printer
