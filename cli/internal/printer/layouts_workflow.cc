// One workflow execution with its steps, and one organization in detail.
#include <fmt/format.h>

#include <set>

#include "cli/internal/printer/format.h"
#include "cli/internal/printer/layouts.h"
#include "cli/internal/printer/records.h"
#include "lib/duration/duration.h"
#include "tovra/organizations/v1alpha/organizations.pb.h"

namespace tovra::printer::internal {

// Writes a header and one row but does not flush, so the caller can add the steps to the same
// writer. A timeout of zero means none and drops its column; header and row must change together
// to keep the cells aligned.
base::Result<void> printWorkflowExecution(tabwriter::Writer& tw, const std::string& userState,
                                          const WorkflowExecution& e) {
  if (e.TimedOutAfter.count() != 0) {
    TRY(tw.Write("WORKFLOW ID\tSTATUS\tSTARTED AT\tFINISHED AT\tTIMED OUT AFTER\tUSER_STATE\t\n"));
    return tw.Write(textf("{}\t{}\t{}\t{}\t{}\t{}\t\n", e.WorkflowID, e.Status,
                          formatTime(e.StartedAt), formatTime(e.FinishedAt),
                          duration::Format(e.TimedOutAfter), userState));
  }
  TRY(tw.Write("WORKFLOW ID\tSTATUS\tSTARTED AT\tFINISHED AT\tUSER_STATE\t\n"));
  return tw.Write(textf("{}\t{}\t{}\t{}\t{}\t\n", e.WorkflowID, e.Status, formatTime(e.StartedAt),
                        formatTime(e.FinishedAt), userState));
}

namespace {

namespace orgs = tovra::organizations::v1alpha;

base::Result<void> workflow(TextPrinter& w, const Value& v) {
  if (v.absent()) return {};
  const WorkflowExecution& e = *v.as<WorkflowExecution>();
  // The state is encoded before anything is written, so a payload that fails to encode leaves no
  // header behind.
  std::string userState = TRY(marshalToLimitedJSON(e.UserState));
  tabwriter::Writer tw = w.aligner();
  TRY(printWorkflowExecution(tw, userState, e));
  if (!e.Steps.empty()) {
    // The leading blank line ends the columns above, so the steps get their own widths.
    TRY(tw.Write("\nSTEPS:\nNAME\tSTATUS\tSTARTED AT\tFINISHED AT\tATTEMPTS\tINPUT\tRESULT\t\n"));
    for (const WorkflowExecutionStep& s : e.Steps) {
      std::string input = TRY(marshalToLimitedJSON(s.Input));
      std::string result = TRY(marshalToLimitedJSON(s.Result));
      TRY(tw.Write(textf("{}\t{}\t{}\t{}\t{}\t{}\t{}\t\n", s.Name, s.Status,
                         formatTime(s.StartedAt), formatTime(s.FinishedAt), s.Attempts, input,
                         result)));
    }
  }
  return tw.Flush();
}

base::Result<void> printOrganizationDetails(TextPrinter& w, const Value& v) {
  const orgs::Organization& o =
      v.absent() ? orgs::Organization::default_instance() : *v.as<orgs::Organization>();
  // The width fits the longest label with its line break: "Authentication:\n" has 16 characters,
  // "Security:\n" has 10.
  std::size_t width = o.auth_domains_size() > 0 ? 16 : 10;
  w.PadRight(width, "Name: ").Printf("{}\n", o.friendly_name());
  // Segments count from zero: "organizations/o1" gives "o1", and index 3 of
  // "organizations/o1/domains/d1" below gives "d1".
  w.PadRight(width, "ID: ").Printf("{}\n", segment(o.name(), 1));
  // The line break counts towards the width. At 10 no padding follows; at 16 six spaces start the
  // next line, before its own indent.
  w.PadRight(width, "Security:\n");
  w.Indent(width).Printf("Enforce MFA: {}\n", o.security_settings().enforce_mfa());
  if (o.realms_size() > 0) {
    // The set sorts the names and keeps a repeated name once, so the output does not depend on the
    // order of the realms.
    std::set<std::string> names;
    for (const auto& r : o.realms()) {
      std::string pair = textf("{}-{}", r.cloud_provider(), r.provider_region());
      if (!names.contains(pair)) names.insert(r.name());
    }
    w.PadRight(width, "Regions: ")
        .Printf("{}\n", joined(std::vector<std::string>(names.begin(), names.end()), ", "));
  }
  if (o.auth_domains_size() > 0) {
    w.PadRight(width, "Authentication:\n");
    for (const auto& d : o.auth_domains()) {
      w.Indent(width).Printf("ID:           {}\n", segment(d.name(), 3));
      w.Indent(width).Printf("Email Domain: {}\n", d.email_domain());
      // A blank line follows each domain, and one more closes the section.
      w.Println();
    }
    w.Println();
  }
  return {};
}

}  // namespace

void workflowLayouts(LayoutTable& t) {
  // The first matching type decides nothing about the cast: each function casts to its own type,
  // so both halves of an entry must name the same one.
  t.push_back({one<WorkflowExecution>(), workflow});
  t.push_back({one<orgs::Organization>(), printOrganizationDetails});
}

}  // namespace tovra::printer::internal
