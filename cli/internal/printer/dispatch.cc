#include "cli/internal/printer/records.h"
#include "cli/internal/printer/table.h"
#include "cli/internal/printer/textwriter.h"

namespace tovra::printer {

base::Result<void> TextPrinter::printText(const Value& value) {
  if (value.shape() == Value::Shape::None) return formatText(value);
  if (value.isToken()) {
    if (value.type() == typeid(AuditLogEvent)) {
      Printf("{:<3}  {:<19}  {:<30}  {:<36}\n", "SEQ", "TIMESTAMP", "TYPE", "REQUESTER");
      return {};
    }
    Println(value.typeName());
    return {};
  }
  if (!value.isList() && !value.absent()) {
    if (const PrintableAsText* p = value.printable(value.get())) {
      tabwriter::Writer tw = aligner();
      TRY(p->PrintObjectAsText(tw));
      return tw.flush();
    }
  }
  return formatText(value);
}

}  // namespace tovra::printer
