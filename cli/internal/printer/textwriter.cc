/*
 * Writes results as text to one stream: padded pieces for layouts, the labelled form of a single
 * project, and a fallback for types without a table. printVerboseText handles a present project
 * itself and hands the rest to printText. formatText lets the table found for a list's element
 * type write through this same printer, or else prints a warning and a debugging line made by
 * debugRendering. The stream is held by reference, so it must outlive the printer.
 */
#include "cli/internal/printer/textwriter.h"

#include <google/protobuf/message.h>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/json_internal.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/table.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::printer {
namespace {

// One line that shows a value to someone debugging: the message's text form,
// or the compact JSON where there is one.
std::string debugRendering(const Value& v, const void* e) {
  // The first form that exists wins: message text, then a registered record writer, then the
  // type's own JSON, and at last "{}".
  if (const google::protobuf::Message* m = v.message(e)) return m->ShortDebugString();
  if (internal::RecordWriter rw = internal::recordWriter(v.type())) {
    k8s::json::Writer w;
    rw(w, e);
    return w.take();
  }
  if (v.hasOwnJSON()) return v.ownJSON(e);
  return "{}";
}

}  // namespace

TextPrinter::TextPrinter(std::string currentProject, std::ostream& out,
                         std::function<std::chrono::system_clock::time_point()> now)
    : currentProject_(std::move(currentProject)), out_(out), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

TextPrinter& TextPrinter::Indent(std::size_t n) {
  out_ << std::string(n, ' ');
  return *this;
}

TextPrinter& TextPrinter::PadRight(std::size_t width, std::string_view text) {
  out_ << text;
  if (text.size() < width) out_ << std::string(width - text.size(), ' ');
  return *this;
}

TextPrinter& TextPrinter::PadLeft(std::size_t width, std::string_view text) {
  if (text.size() < width) out_ << std::string(width - text.size(), ' ');
  out_ << text;
  return *this;
}

base::Result<void> TextPrinter::printVerboseText(const Value& value) {
  // These tests must precede the cast below, since as<>() checks neither the type nor for null.
  if (value.shape() != Value::Shape::Single || value.type() != typeid(projects::v1alpha::Project) ||
      value.absent())
    return printText(value);
  const auto& p = *value.as<projects::v1alpha::Project>();
  Println("Project Info");
  Println();
  // The rows are held back until Flush, so the heading, written straight to the stream, comes
  // first. Each row ends in a tab because only a cell closed by a tab counts towards its column's
  // width.
  tabwriter::Writer tw = aligner();
  std::string owner = p.user_owner().friendly_name();
  if (owner.empty()) owner = p.organization_owner().friendly_name();
  std::string regions = fmt::format("{}", fmt::join(p.execution_cluster_names(), ","));
  (void)tw.Write(textf("Id:\t{}\t\n", segment(p.name(), 1)));
  (void)tw.Write(textf("Name:\t{}\t\n", ellipsize(p.friendly_name(), 60)));
  (void)tw.Write(textf("Description:\t{}\t\n", ellipsize(p.description(), 60)));
  (void)tw.Write(textf("Owner:\t{}\t\n", owner));
  (void)tw.Write(textf("Region:\t{}\t\n", regions));
  (void)tw.Write(textf("BrokerConfig:\t{}\t\n",
                       p.has_broker_config() ? p.broker_config().broker_type() : "None"));
  return tw.Flush();
}

base::Result<void> TextPrinter::formatText(const Value& value) {
  if (value.isList()) {
    if (TextFormatter* f = findTextFormatter(value.type())) return f->WriteTo(*this, value);
  }
  Println("Warning: text textFormatter not found for type: " + value.typeName());
  if (value.shape() == Value::Shape::None || value.absent()) {
    Println("<nil>");
  } else if (value.isList()) {
    // Elements are parted by single spaces, as Go prints a slice: "[a b]", or "[]" for an empty
    // list.
    std::string line = "[";
    for (std::size_t i = 0; i < value.size(); ++i)
      line += (i ? " " : "") + debugRendering(value, value.at(i));
    Println(line + "]");
  } else {
    Println(debugRendering(value, value.get()));
  }
  return {};
}

}  // namespace tovra::printer
