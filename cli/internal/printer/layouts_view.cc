// The description of a view: its sources, queries and tables.
#include <fmt/format.h>

#include "cli/internal/printer/layouts.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"

namespace tovra::printer::internal {
namespace {

namespace component = tovra::backoffice::component;

// Aligns one table's columns with a writer of its own, so widths don't carry over between tables.
// The header is written even for an empty list; the caller leaves such tables out.
base::Result<void> printViewColumns(
    TextPrinter& w,
    const google::protobuf::RepeatedPtrField<component::ViewDescriptionColumn>& cols) {
  tabwriter::Writer tw = w.aligner();
  TRY(tw.Write("  Column\tType\tIndex\tNullable\n"));
  TRY(tw.Write("  ------\t----\t-----\t--------\n"));
  for (const auto& c : cols)
    TRY(tw.Write(textf("  {}\t{}\t{}\t{}\n", c.column_name(), c.column_type(), c.index_type(),
                       c.nullable() ? "nullable" : "")));
  (void)tw.Flush();
  return {};
}

// An absent value prints as an empty description: the labels appear with nothing after them. The
// aligner may hold text back, so it is flushed before queries go directly to w; otherwise the
// order could change.
base::Result<void> printServiceViewDescription(TextPrinter& w, const Value& v) {
  const component::ViewDescription& d = v.absent() ? component::ViewDescription::default_instance()
                                                   : *v.as<component::ViewDescription>();
  tabwriter::Writer tw = w.aligner();
  TRY(tw.Write(textf("View id:\t{}\n", d.view_id())));
  TRY(tw.Write(textf("Service name:\t{}\n", d.service_name())));
  for (int i = 0; i < d.sources_size(); ++i)
    TRY(tw.Write(textf("{}\t{}\n", i == 0 ? "Sources:" : "", d.sources(i))));
  (void)tw.Flush();
  for (const auto& q : d.queries()) {
    w.Printf("\nQuery: {}\n\n", q.method_name());
    std::string text = "  | ";
    // Each line break is followed by a new margin, so "a\nb" becomes "  | a\n  | b". The escaping
    // has to keep line breaks for this to work.
    for (char c : escapeControlsInLines(q.query())) {
      text += c;
      if (c == '\n') text += "  | ";
    }
    w.Print(text + "\n");
  }
  for (const auto& t : d.tables()) {
    w.Printf("\nTable: {}\n\n", t.table_name());
    if (t.columns_size() > 0) (void)printViewColumns(w, t.columns());
  }
  return {};
}

}  // namespace

void viewLayouts(LayoutTable& t) {
  // The type here must match the one the function casts to.
  t.push_back({one<component::ViewDescription>(), printServiceViewDescription});
}

}  // namespace tovra::printer::internal
