// The local console's registry, a region's data management and the dashboard
// synchronisation, and what the data-plane fakes share.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/time_util.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cli/api/schemas.h"
#include "tests/platform/dataplane.h"
#include "tovra/backoffice/registry/registry.pb.h"
#include "tovra/backoffice/registry/runtime_registry.pb.h"
#include "tovra/consolegrafanasync/v1alpha/grafana_sync.pb.h"
#include "tovra/datamanagement/v1alpha/data_management.pb.h"

namespace tests::platform {

namespace fake {

// Ends the whole process with status 2 after writing the reason to stderr, so callers need no
// error path behind it.
void badFixture(const char* what, const std::string& why) {
  std::fprintf(stderr, "tovra-test-platform: fixture %s: %s\n", what, why.c_str());
  std::exit(2);
}

// Returns only when the decoding succeeded; a half-filled message never reaches the caller, since
// badFixture does not return.
void fromJSON(const nlohmann::json& json, google::protobuf::Message& out, const char* what) {
  if (auto decoded = messageFromJSON(json, out); !decoded)
    badFixture(what, "not a " + out.GetDescriptor()->full_name() + ": " + decoded.error().text());
}

bool pageOffset(const std::string& token, size_t total, size_t& offset) {
  offset = 0;
  if (token.empty()) return true;
  // Digits alone, and at most nine of them, so that std::stoul can neither throw nor overflow:
  // "12a", "-1" and "1000000000" are refused here.
  if (token.find_first_not_of("0123456789") != std::string::npos || token.size() > 9) return false;
  offset = std::stoul(token);
  // An offset equal to the total passes and gives an empty page; one beyond it is an invalid
  // token.
  return offset <= total;
}

// With 250 entries and pages of 100, offset 0 gives "100", 100 gives "200", and 200 gives ""
// because 300 is past the end.
std::string nextPageToken(size_t offset, size_t size, size_t total) {
  return offset + size < total ? std::to_string(offset + size) : "";
}

}  // namespace fake

namespace {

namespace pb = google::protobuf;
namespace reg = tovra::backofficeproxy::registry;
namespace dm = tovra::datamanagement::v1alpha;
namespace gs = tovra::consolegrafanasync::v1alpha;
using namespace fake;
using Clock = std::chrono::system_clock;

// ---- local console registry

void registerConsole(Registry& r, const nlohmann::json& section) {
  struct State {
    std::mutex mu;
    std::map<std::string, std::string> urls;  // by service name
  };
  // Shared by both handlers, whose copies of the pointer keep the state alive after this function
  // has returned.
  auto st = std::make_shared<State>();
  for (const auto& s : section.value("services", nlohmann::json::array())) {
    auto service = fromJSON<reg::Service>(s, "console.services");
    // Keyed by name, so a later entry of the same name replaces the earlier one, and GetServices
    // lists the services sorted by name.
    st->urls[service.name()] = service.url();
  }
  // Stops at the package, because the two methods below belong to different services of it.
  const std::string p = "/tovra.backofficeproxy.registry.";
  r.unary<pb::Empty, reg::GetServicesResponse>(p + "RegistryService/GetServices",
                                               [st](const auto&, const CallInfo&, auto& out) {
                                                 std::lock_guard lock(st->mu);
                                                 for (const auto& [name, url] : st->urls) {
                                                   auto* s = out.add_services();
                                                   s->set_name(name);
                                                   s->set_url(url);
                                                 }
                                                 return Status{};
                                               });
  r.unary<reg::RegistrationRequest, pb::Empty>(
      p + "RuntimeRegistrationService/Register", [st](const auto& req, const CallInfo&, auto&) {
        // Both checks come before the lock and before any change, so a refused registration leaves
        // an earlier URL of that name in place.
        if (req.name().empty()) return Status{kInvalidArgument, "a service name is required"};
        if (req.port() < 1 || req.port() > 65535)
          return Status{kInvalidArgument, fmt::format("invalid port {}", req.port())};
        std::lock_guard lock(st->mu);
        // A host that is absent or empty counts as the local machine: port 9000 alone is stored as
        // "localhost:9000". Registering the name again overwrites the URL.
        std::string host = req.has_host() && !req.host().empty() ? req.host() : "localhost";
        st->urls[req.name()] = fmt::format("{}:{}", host, req.port());
        return Status{};
      });
}

// ---- data management

struct Task {
  dm::Task seeded;    // seeded tasks keep this as it is
  bool live = false;  // made here: its progress follows the clock
  // Set by startTask for live tasks. Their stage is computed from it on each read, so no thread
  // has to advance them.
  Clock::time_point created;
  std::vector<std::string> operations;
  std::optional<dm::TaskProgress> cancelled;  // the progress it was cancelled at
};

// The mutex guards the tasks and the counter, which calls change. The step, principal and scripts
// are set in registerData before its handlers are registered and only read afterwards, which is
// why WatchTask reads the scripts without the lock.
struct DataManagement {
  std::mutex mu;
  std::vector<Task> tasks;  // in creation order
  std::chrono::milliseconds step{20};
  std::string principal = "users/test-user";
  // Numbers the names of new tasks, so it must only grow; a reused number under the same parent
  // would give two tasks one name.
  int created = 0;
  // What a watch of the named task sends, in order, before the stream ends.
  std::map<std::string, std::vector<dm::TaskProgress>> scripts;
};

// Decides when a watch ends and whether a cancel is refused. Any other status, an unset one
// included, counts as still open.
bool isFinal(dm::TaskStatus s) {
  return s == dm::TASK_STATUS_COMPLETE || s == dm::TASK_STATUS_ERROR ||
         s == dm::TASK_STATUS_CANCELLED;
}

pb::Timestamp stamp(Clock::time_point t) {
  return pb::util::TimeUtil::MillisecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// A live task is pending for one step, runs one step per operation, then completes.
int stageNow(const Task& t, std::chrono::milliseconds step) {
  // With a step of 20 ms and two operations, 45 ms after creation gives 45 / 20 = stage 2. From 60
  // ms on it is stage 3, complete, and the cap below keeps it there.
  auto elapsed = Clock::now() - t.created;
  // A configured step of 0 is raised to 1 ms, else this would divide by zero.
  int stage = static_cast<int>(elapsed / std::max(step, std::chrono::milliseconds(1)));
  return std::min(stage, static_cast<int>(t.operations.size()) + 1);
}

// The task as it stands at `stage`.
dm::Task taskAt(const Task& t, int stage, std::chrono::milliseconds step) {
  // The stage has no effect on a seeded task, so WatchTask gets the same progress for it on each
  // round until a cancel rewrites it.
  if (!t.live) return t.seeded;
  dm::Task out = t.seeded;
  int total = static_cast<int>(t.operations.size());
  auto* p = out.mutable_progress();
  p->set_total_tasks(total);
  // A recorded cancel wins over the clock; otherwise the task would run on to completion in later
  // reads.
  if (t.cancelled) {
    *p = *t.cancelled;
  } else if (stage == 0) {
    p->set_current_status(dm::TASK_STATUS_PENDING);
  } else if (stage <= total) {
    p->set_current_status(dm::TASK_STATUS_RUNNING);
    p->set_current_task_number(stage);
    p->set_current_task_name(t.operations[stage - 1]);
    // Counts finished operations only: with three of them, stage 1 is 0 %, stage 2 is 33 % and
    // stage 3 is 66 %. The total cannot be 0 here, since the stage lies between 1 and the total.
    p->set_estimate_percent_complete((stage - 1) * 100 / total);
  } else {
    p->set_current_status(dm::TASK_STATUS_COMPLETE);
    p->set_current_task_number(total);
    // Needs at least one operation, which startTask ensures by refusing an empty list.
    p->set_current_task_name(t.operations.back());
    p->set_estimate_percent_complete(100);
  }
  *out.mutable_created() = stamp(t.created);
  *out.mutable_updated() = stamp(t.created + std::min(stage, total + 1) * step);
  return out;
}

// Call it with the mutex held, as it reads fields that CancelTask may change at the same time.
dm::Task taskNow(const Task& t, std::chrono::milliseconds step) {
  return taskAt(t, stageNow(t, step), step);
}

// Accepts "Bearer " or "bearer " followed by at least one character; the token itself is not
// compared with anything. A status with code 0 means that the call may go on.
Status bearer(const CallInfo& call) {
  std::string auth = call.value("authorization");
  if (auth.size() <= 7 || (auth.compare(0, 7, "Bearer ") != 0 && auth.compare(0, 7, "bearer ")))
    return {kUnauthenticated, "missing bearer token"};
  return {};
}

// Tests that the fields are filled in and does not contact a store, so any non-empty bucket and
// secret will do.
Status checkStore(const dm::ExportStore& store) {
  switch (store.store_case()) {
    case dm::ExportStore::kGoogle:
      if (store.google().bucket().empty()) return {kInvalidArgument, "a bucket is required"};
      if (store.google().key_json_secret().empty())
        return {kInvalidArgument, "a secret with the service-account key is required"};
      return {};
    case dm::ExportStore::kS3:
      if (store.s3().bucket().empty()) return {kInvalidArgument, "a bucket is required"};
      if (store.s3().credentials_secret().empty())
        return {kInvalidArgument, "a secret with the credentials is required"};
      return {};
    default:
      return {kInvalidArgument, "a store is required"};
  }
}

// A new task on `parent` running `operations`; its name goes to `name`.
Status startTask(DataManagement& d, const std::string& parent, const dm::ExportStore& store,
                 std::vector<std::string> operations, std::string* name) {
  static const RE2 service(R"(projects/[^/]+/services/[^/]+)");
  // The parent must match as a whole: "projects/p1/services/s1" passes, while "projects/p1" or a
  // path with further parts does not.
  if (!RE2::FullMatch(parent, service))
    return {kInvalidArgument, "invalid service name '" + parent + "'"};
  // All refusals come before the lock and the counter, so a rejected request neither leaves a task
  // nor uses up a number.
  if (Status bad = checkStore(store); bad.code) return bad;
  if (operations.empty()) return {kInvalidArgument, "no entities selected"};
  std::lock_guard lock(d.mu);
  Task t;
  t.live = true;
  t.created = Clock::now();
  t.operations = std::move(operations);
  // The counter goes in as twelve hexadecimal digits: the first task's name ends in
  // "000000000001", the tenth's in "00000000000a". Tests thus get the same names for the same
  // order of calls.
  t.seeded.set_name(
      fmt::format("{}/data-tasks/6d1f0c3e-0000-4000-8000-{:012x}", parent, ++d.created));
  t.seeded.set_principal(d.principal);
  *name = t.seeded.name();
  // Moves the task away, so its name has to be copied to the reply before this line.
  d.tasks.push_back(std::move(t));
  return {};
}

// Call it with the mutex held and drop the pointer before releasing it: a task added by startTask
// may make the vector move its elements.
Task* findTask(DataManagement& d, const std::string& name) {
  for (auto& t : d.tasks)
    if (t.seeded.name() == name) return &t;
  return nullptr;
}

void registerData(Registry& r, const nlohmann::json& section) {
  auto d = std::make_shared<DataManagement>();
  d->step = std::chrono::milliseconds(section.value("stepDelayMs", 20));
  d->principal = section.value("principal", d->principal);
  for (const auto& t : section.value("tasks", nlohmann::json::array()))
    d->tasks.push_back({fromJSON<dm::Task>(t, "dataManagement.tasks")});
  // Kept in a variable because items() only refers to the object; called on the temporary, it
  // would leave the loop with a dangling reference.
  const nlohmann::json scripts = section.value("watchScripts", nlohmann::json::object());
  for (const auto& [name, steps] : scripts.items())
    for (const auto& step : steps)
      d->scripts[name].push_back(fromJSON<dm::TaskProgress>(step, "dataManagement.watchScripts"));

  const std::string p = "/tovra.datamanagement.v1alpha.DataManagement/";
  // Wraps a handler of request and reply into the three-argument form that unary is given
  // elsewhere, and checks the bearer token before the handler sees the request. WatchTask has
  // another signature and makes the check itself.
  auto authed = [](auto fn) {
    return [fn](const auto& req, const CallInfo& call, auto& out) {
      if (Status bad = bearer(call); bad.code) return bad;
      return fn(req, out);
    };
  };
  r.unary<dm::ExportRequest, dm::ExportResponse>(
      p + "Export", authed([d](const auto& req, auto& out) {
        // One operation per selected kind of entity. If none is selected the list stays empty and
        // startTask answers with an invalid argument.
        std::vector<std::string> ops;
        if (req.event_source_entities().include()) ops.push_back("export event-sourced entities");
        if (req.value_entities().include()) ops.push_back("export value entities");
        return startTask(*d, req.parent(), req.store(), ops, out.mutable_name());
      }));
  r.unary<dm::ImportRequest, dm::ImportResponse>(
      p + "Import", authed([d](const auto& req, auto& out) {
        // The order is the order in which the stages are reported, so a truncation stands before
        // its import. Both kinds with only the journal truncated give three operations; a truncate
        // flag without include adds none.
        std::vector<std::string> ops;
        if (req.event_sourced_entities().include()) {
          if (req.event_sourced_entities().truncate()) ops.push_back("truncate event journal");
          ops.push_back("import event-sourced entities");
        }
        if (req.value_entities().include()) {
          if (req.value_entities().truncate()) ops.push_back("truncate value entities");
          ops.push_back("import value entities");
        }
        return startTask(*d, req.parent(), req.store(), ops, out.mutable_name());
      }));
  r.unary<dm::GetTaskRequest, dm::Task>(
      p + "GetTask", authed([d](const auto& req, auto& out) {
        std::lock_guard lock(d->mu);
        Task* t = findTask(*d, req.name());
        if (!t) return Status{kNotFound, "task '" + req.name() + "' not found"};
        out = taskNow(*t, d->step);
        return Status{};
      }));
  r.unary<dm::CancelTaskRequest, pb::Empty>(
      p + "CancelTask", authed([d](const auto& req, auto&) {
        std::lock_guard lock(d->mu);
        Task* t = findTask(*d, req.name());
        if (!t) return Status{kNotFound, "task '" + req.name() + "' not found"};
        // Takes the progress at this moment, so a live task whose time has run out counts as
        // complete below although nothing was stored about it.
        dm::Task now = taskNow(*t, d->step);
        if (isFinal(now.progress().current_status()))
          return Status{kFailedPrecondition, "task '" + req.name() + "' has already ended"};
        // Only the status changes. A task of two operations cancelled in its second keeps task
        // number 2 and 50 %.
        now.mutable_progress()->set_current_status(dm::TASK_STATUS_CANCELLED);
        // A live task's progress is recomputed on each read, so the cancel needs a field of its
        // own; a seeded task is returned as stored, so it is changed in place.
        if (t->live)
          t->cancelled = now.progress();
        else
          *t->seeded.mutable_progress() = now.progress();
        return Status{};
      }));
  r.unary<dm::ListTasksRequest, dm::ListTasksResponse>(
      p + "ListTasks", authed([d](const auto& req, auto& out) {
        static const RE2 parent(R"(projects/[^/]+(/services/[^/]+)?)");
        if (!RE2::FullMatch(req.parent(), parent))
          return Status{kInvalidArgument, "invalid parent '" + req.parent() + "'"};
        std::lock_guard lock(d->mu);
        std::vector<dm::Task> tasks;
        // The slash after the parent keeps "projects/p1" from also matching the tasks of
        // "projects/p10".
        for (const auto& t : d->tasks)
          if (t.seeded.name().starts_with(req.parent() + "/")) tasks.push_back(taskNow(t, d->step));
        size_t offset = 0;
        // The token is checked against the number of matching tasks, not of all tasks, so the
        // filter has to run first.
        if (req.page_size() < 0 || !pageOffset(req.page_token(), tasks.size(), offset))
          return Status{kInvalidArgument, "invalid page"};
        // A page size of 0, the value of an unset field, means 100.
        size_t size = req.page_size() == 0 ? 100 : static_cast<size_t>(req.page_size());
        for (size_t i = offset; i < std::min(tasks.size(), offset + size); ++i)
          *out.add_items() = tasks[i];
        out.set_next_page_token(nextPageToken(offset, size, tasks.size()));
        return Status{};
      }));
  // Every change of the task's progress from its start, in order, until it ends or the caller
  // goes: a watcher that comes late (a slow machine) still sees each stage once.
  r.add(p + "WatchTask", [d](const pb::Message& m, const CallInfo& call, Replies& out) {
    if (Status bad = bearer(call); bad.code) return bad;
    const auto& req = static_cast<const dm::WatchTaskRequest&>(m);
    // A script goes by name alone and comes before the lookup, so the task need not exist.
    if (auto script = d->scripts.find(req.name()); script != d->scripts.end()) {
      for (const dm::TaskProgress& progress : script->second)
        if (!out.send(progress)) return Status{kCancelled, "the caller went away"};
      return Status{};
    }
    // Optional, so that "nothing sent yet" differs from an empty progress, which serialises to an
    // empty string and must still be sent once.
    std::optional<std::string> last;
    // One before the first stage, so that the first round starts at stage 0, pending.
    int sent = -1;
    while (true) {
      // Filled under the lock and sent after it is released, so a slow reader does not hold up
      // other calls.
      std::vector<dm::TaskProgress> changes;
      {
        std::lock_guard lock(d->mu);
        Task* t = findTask(*d, req.name());
        if (!t) return Status{kNotFound, "task '" + req.name() + "' not found"};
        int now = stageNow(*t, d->step);
        // A watcher whose first round falls in stage 2 gets stages 0, 1 and 2, and the next round
        // begins at 3. For a cancelled task each stage would give the same progress, so one is
        // enough.
        for (int stage = t->cancelled ? now : sent + 1; stage <= now; ++stage)
          changes.push_back(taskAt(*t, stage, d->step).progress());
        // With no new stage the present progress is taken again. This keeps back() below valid and
        // picks up a cancelled seeded task; the comparison with the last bytes drops it if nothing
        // changed.
        if (changes.empty()) changes.push_back(taskAt(*t, now, d->step).progress());
        sent = now;
      }
      for (const dm::TaskProgress& progress : changes) {
        std::string bytes = progress.SerializeAsString();
        if (bytes == last) continue;
        if (!out.send(progress)) return Status{kCancelled, "the caller went away"};
        last = bytes;
      }
      if (isFinal(changes.back().current_status())) return Status{};
      // Rounds without a change send nothing, so a failed send cannot reveal that the caller has
      // gone; without this check, watching an open seeded task would never end.
      if (out.cancelled()) return Status{kCancelled, "the caller went away"};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

// ---- dashboard synchronisation

void registerGrafana(Registry& r, const nlohmann::json& section) {
  struct State {
    std::mutex mu;
    std::string token;  // empty: any non-empty token
    std::set<std::string> known;
  };
  auto st = std::make_shared<State>();
  st->token = section.value("authToken", std::string());
  for (const auto& name : section.value("knownProjects", nlohmann::json::array()))
    st->known.insert(name.get<std::string>());
  // An empty token is refused even when the fixture names none, in which case any other token
  // passes.
  auto check = [st](const std::string& token) -> Status {
    if (token.empty()) return {kUnauthenticated, "missing auth token"};
    if (!st->token.empty() && token != st->token) return {kUnauthenticated, "invalid auth token"};
    return {};
  };
  // One progress message per project, in order; a name that is no project name fails alone.
  auto sync = [st](const std::vector<std::string>& names, Replies& out) {
    gs::SyncProjectsProgress progress;
    progress.set_total(static_cast<int64_t>(names.size()));
    static const RE2 project(R"(projects/[^/]+)");
    for (const auto& name : names) {
      // Counts the names handled, failed ones included, so the last message has completed equal to
      // total.
      progress.set_completed(progress.completed() + 1);
      progress.set_last_project_name(name);
      // The same message is reused for each name; without clearing, one bad name would mark all
      // later ones as failed.
      progress.clear_error_message();
      progress.clear_error_detail();
      if (RE2::FullMatch(name, project)) {
        // Locked for the insertion alone, not during the send that follows.
        std::lock_guard lock(st->mu);
        st->known.insert(name);
      } else {
        progress.set_error_message("invalid project name");
        progress.set_error_detail("'" + name + "' is not of the form projects/{projectId}");
      }
      if (!out.send(progress)) return Status{kCancelled, "the caller went away"};
    }
    return Status{};
  };

  const std::string p = "/tovra.consolegrafanasync.v1alpha.GrafanaSync/";
  r.add(p + "SyncProjects", [check, sync](const pb::Message& m, const CallInfo&, Replies& out) {
    const auto& req = static_cast<const gs::SyncProjectsRequest&>(m);
    if (Status bad = check(req.auth_token()); bad.code) return bad;
    return sync({req.project_names().begin(), req.project_names().end()}, out);
  });
  r.add(p + "SyncAllKnownProjects",
        [st, check, sync](const pb::Message& m, const CallInfo&, Replies& out) {
          const auto& req = static_cast<const gs::SyncAllKnownProjectsRequest&>(m);
          if (Status bad = check(req.auth_token()); bad.code) return bad;
          std::vector<std::string> names;
          {
            // Copies the names and releases the lock before sync runs, because sync takes the same
            // mutex for each name and would otherwise deadlock.
            std::lock_guard lock(st->mu);
            names.assign(st->known.begin(), st->known.end());
          }
          return sync(names, out);
        });
  r.unary<gs::ListAllKnownProjectsRequest, gs::ListAllKnownProjectsResponse>(
      p + "ListAllKnownProjects", [st, check](const auto& req, const CallInfo&, auto& out) {
        if (Status bad = check(req.auth_token()); bad.code) return bad;
        std::lock_guard lock(st->mu);
        for (const auto& name : st->known) out.add_project_names(name);
        return Status{};
      });
  r.unary<gs::DeleteProjectRequest, pb::Empty>(
      p + "DeleteProject", [st, check](const auto& req, const CallInfo&, auto&) {
        if (Status bad = check(req.auth_token()); bad.code) return bad;
        std::lock_guard lock(st->mu);
        // erase returns how many names it removed, so one step both tests and deletes, and
        // deleting a project twice gives not found the second time.
        if (st->known.erase(req.project_name()) == 0)
          return Status{kNotFound, "project '" + req.project_name() + "' not found"};
        return Status{};
      });
  // Checks the token and changes nothing: the grant is not recorded.
  r.unary<gs::GrantAdminRequest, pb::Empty>(
      p + "GrantAdmin",
      [check](const auto& req, const CallInfo&, auto&) { return check(req.auth_token()); });
}

}  // namespace

void registerDataPlane(Registry& registry, const nlohmann::json& fixture) {
  // Every data-plane method is then in the pool, also for canned replies alone.
  tovra::api::RegisterDataPlaneSchemas();
  // The contains tests are needed, not just a shortcut: operator[] on a const JSON object must not
  // be used with a missing key.
  if (fixture.contains("backoffice")) registerBackoffice(registry, fixture["backoffice"]);
  if (fixture.contains("console")) registerConsole(registry, fixture["console"]);
  if (fixture.contains("dataManagement")) registerData(registry, fixture["dataManagement"]);
  if (fixture.contains("grafanaSync")) registerGrafana(registry, fixture["grafanaSync"]);
}

}  // namespace tests::platform
