// Inline tables of a running service: components, entities, events, timers,
// stored state and data tasks.
#include <fmt/format.h>

#include "cli/internal/printer/enums.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/layouts.h"
#include "cli/internal/printer/records.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"
#include "tovra/datamanagement/v1alpha/data_management.pb.h"
#include "tovra/protocol/discovery.pb.h"

namespace tovra::printer::internal {
namespace {

namespace component = tovra::backoffice::component;
namespace dm = tovra::datamanagement::v1alpha;

// Only a component with an entity part has a type name; for the others the cell stays empty.
base::Result<void> discoveredComponents(TextPrinter& w, const Value& v) {
  return inlineTable<protocol::Component>(
      w, v.rows<protocol::Component>(), "NAME\tTYPE\tTYPE NAME\t",
      [](const protocol::Component& c) {
        return textf("{}\t{}\t{}\t\n", c.service_name(), componentType(c.component_type()),
                     c.has_entity() ? c.entity().entity_type() : "");
      });
}

// The same table for components reported by the backoffice, where the type id is a plain field and
// needs no check for the entity part.
base::Result<void> backofficeComponents(TextPrinter& w, const Value& v) {
  return inlineTable<component::Component>(
      w, v.rows<component::Component>(), "NAME\tTYPE\tTYPE ID\t",
      [](const component::Component& c) {
        return textf("{}\t{}\t{}\t\n", c.name(), componentType(c.type()), c.type_id());
      });
}

base::Result<void> entityIDs(TextPrinter& w, const Value& v) {
  return inlineTable<EntityID>(w, v.rows<EntityID>(), "ID",
                               [](const EntityID& e) { return textf("{}\t\n", e.ID); });
}

// State can arrive as a ready text in StateDetail or as a value in State; either one is enough.
bool carriesState(const EventSourcedEvent& e) {
  return !e.State.absent() || !e.StateDetail.empty();
}

base::Result<void> events(TextPrinter& w, const Value& v) {
  auto rows = v.rows<EventSourcedEvent>();
  // The header is fixed before any row is made, so all rows are looked at first. One event with
  // state gives the whole table the STATE column, and events without state then have an empty
  // cell. An empty list gets the header without it.
  bool withState = std::any_of(rows.begin(), rows.end(),
                               [](const EventSourcedEvent* e) { return carriesState(*e); });
  return inlineTable<EventSourcedEvent>(
      w, rows,
      withState ? "SEQUENCE\tTIMESTAMP\tTYPE\tEVENT\tSTATE\t"
                : "SEQUENCE\tTIMESTAMP\tTYPE\tEVENT\t",
      [withState](const EventSourcedEvent& e) -> base::Result<std::string> {
        std::string when = localDateTime({e.Timestamp.seconds, e.Timestamp.nanos});
        // TRY hands a failed conversion back as the row's result, which is why the row function
        // returns a Result and not a plain string.
        std::string event = TRY(detailText(e.EventDetail, e.Event));
        if (!withState) return textf("{}\t{}\t{}\t{}\t\n", e.Sequence, when, e.EventType, event);
        std::string state = e.StateDetail;
        // A ready StateDetail wins. State is converted only when that text is empty and a value is
        // present; with neither, the cell stays empty.
        if (state.empty() && !e.State.absent()) state = TRY(detailText("", e.State));
        return textf("{}\t{}\t{}\t{}\t{}\t\n", e.Sequence, when, e.EventType, event, state);
      });
}

base::Result<void> timers(TextPrinter& w, const Value& v) {
  return inlineTable<RegisteredTimer>(
      w, v.rows<RegisteredTimer>(), "WHEN TO RUN\tNAME\tCOMPONENT NAME\tCOMMAND NAME\t",
      [](const RegisteredTimer& t) -> base::Result<std::string> {
        std::string payload = TRY(detailText(t.PayloadDetail, t.Payload));
        return textf("{}\t{}\t{}\t{}\t{}\t\n", t.WhenToRun, t.Name, t.ComponentName, t.CommandName,
                     payload);
      });
}

base::Result<void> componentState(TextPrinter& w, const Value& v) {
  return inlineTable<ComponentState>(w, rowsOf<ComponentState>(v), "SEQUENCE\tTYPE\tSTATE\t",
                                     [](const ComponentState& s) -> base::Result<std::string> {
                                       std::string state = s.StateDetail;
                                       // As in the events table, a ready text goes before the
                                       // value; otherwise the state is written as JSON, and a
                                       // failure there ends the row with its error.
                                       if (state.empty())
                                         state = TRY(marshalToLimitedJSON(s.State));
                                       return textf("{}\t{}\t{}\t\n", s.Sequence, s.StateType,
                                                    state);
                                     });
}

// The name of a task status without its "TASK_STATUS_" prefix.
std::string statusName(int status) {
  // A name without the prefix is returned whole, so nothing is cut from an unexpected one.
  std::string name = enumName(dm::TaskStatus_descriptor(), status);
  constexpr std::string_view kPrefix = "TASK_STATUS_";
  return name.starts_with(kPrefix) ? name.substr(kPrefix.size()) : name;
}

// Piece k of a name cut at "/" into at most n pieces, the last keeping the rest.
std::string piece(std::string_view name, std::size_t n, std::size_t k) {
  std::size_t start = 0;
  // Steps over k slashes to reach the start of the piece; a name with fewer slashes gives an empty
  // text.
  for (std::size_t i = 0; i < k; ++i) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) return "";
    start = slash + 1;
  }
  // The last piece runs to the end, slashes included: of a/b/c/d/e/f/g cut into 6, piece 5 is f/g
  // while piece 3 is just d.
  if (k + 1 == n) return std::string(name.substr(start));
  std::size_t end = name.find('/', start);
  return std::string(name.substr(start, end == std::string_view::npos ? end : end - start));
}

base::Result<void> dataTasks(TextPrinter& w, const Value& v) {
  return inlineTable<dm::Task>(
      w, v.rows<dm::Task>(),
      "SERVICE\tID\tCREATED\tSTATUS\tOPERATIONS\tCURRENT OPERATION\tPROGRESS\tLAST UPDATE\t",
      [&w](const dm::Task& t) {
        // A task without progress yields the message's defaults, so its cells read 0/0 and 0%.
        // With task 3 of 7 at 40 percent they read 3/7 and 40%.
        const dm::TaskProgress& p = t.progress();
        // Service and id are pieces 3 and 5 of the task's name. piece is used here and not segment
        // because an id may itself contain slashes, which segment would cut off.
        return textf("{}\t{}\t{}\t{}\t{}/{}\t{}\t{}%\t{}\t\n", piece(t.name(), 6, 3),
                     piece(t.name(), 6, 5), ageOf(w, t.has_created(), t.created()),
                     statusName(p.current_status()), p.current_task_number(), p.total_tasks(),
                     p.current_task_name(), p.estimate_percent_complete(),
                     ageOf(w, t.has_updated(), t.updated()));
      });
}

}  // namespace

// Makes the local statusName available outside this file, so that other output shortens the status
// in the same way as the STATUS column.
std::string taskStatusName(int status) { return statusName(status); }

// Ties each type to its table. Only ComponentState is registered as a single record, and its
// layout reads rowsOf; the others are lists and read v.rows.
void componentLayouts(LayoutTable& t) {
  t.push_back({listOf<protocol::Component>(), discoveredComponents});
  t.push_back({listOf<component::Component>(), backofficeComponents});
  t.push_back({listOf<EntityID>(), entityIDs});
  t.push_back({listOf<EventSourcedEvent>(), events});
  t.push_back({listOf<RegisteredTimer>(), timers});
  t.push_back({one<ComponentState>(), componentState});
  t.push_back({listOf<dm::Task>(), dataTasks});
}

}  // namespace tovra::printer::internal
