// tovra services data: export and import of a service's entity data through a cloud storage
// bucket, as tasks of the region's data management that can be listed, shown, watched and
// cancelled.
#include <fmt/format.h>

#include <ostream>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/services/data/service_data.h"
#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/client/dataplane.h"
#include "cli/internal/command/prompt.h"
#include "cli/internal/command/validators.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/printer.h"
#include "tovra/datamanagement/v1alpha/data_management.tovra.pb.h"

namespace tovra::cmd {
namespace {

namespace dm = datamanagement::v1alpha;

// The task id of a task name: what follows "projects/P/services/S/data-tasks/"; a name of
// another form is shown whole.
std::string taskID(const std::string& name) {
  // Skips five slashes and returns the rest. In "projects/p1/services/cart/data-tasks/77" the
  // position moves through 9, 12, 21, 26 and 37, which leaves "77". Only the slashes are counted;
  // the words between them are not compared.
  std::size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    at = name.find('/', at);
    if (at == std::string::npos) return name;
    ++at;
  }
  // If the name ends at the fifth slash, `at` equals its length, which substr accepts, and the id
  // is empty.
  return name.substr(at);
}

// Compares the id with a pattern, position by position: a dash must stand where the pattern has
// one, and any other place needs a hex digit of either case. The id becomes the last part of a
// resource name, so a slash in it would change which resource is named.
base::Result<void> validateTaskUUID(std::string_view id) {
  static constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  // The length is compared first because the loop indexes both strings with the same `i`; with a
  // wrong length `ok` is false and the loop body never runs.
  bool ok = id.size() == shape.size();
  // The cast to unsigned char is needed because isxdigit has undefined behaviour for negative
  // values, which a plain char can hold for non-ASCII bytes.
  for (std::size_t i = 0; ok && i < id.size(); ++i)
    ok = shape[i] == '-' ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) != 0;
  if (!ok) return base::failf("invalid task id '{}': expected a UUID", id);
  return {};
}

// Gives the short form shown to the user: TASK_STATUS_COMPLETE becomes COMPLETE, as the prefix is
// 12 characters long.
std::string statusName(dm::TaskStatus status) {
  const std::string& name = dm::TaskStatus_Name(status);
  // Protobuf returns an empty name for a number the enum does not define, for instance a status
  // added by a newer server. The number itself is shown then.
  if (name.empty()) return std::to_string(static_cast<int>(status));
  return name.starts_with("TASK_STATUS_") ? name.substr(12) : name;
}

// Draws the task's progress on one line of `err` until the task ends. A task that ends in
// ERROR or CANCELLED, and a stream that ends before the task did, fail the command.
base::Result<void> serviceDataDoWatchTask(const dm::DataManagementClient& client,
                                          const std::string& name, std::ostream& err) {
  dm::WatchTaskRequest request;
  request.set_name(name);
  auto stream = TRY(client.WatchTask(client::grpchelper::CallContext(), request));
  static constexpr char spinner[] = {'\\', '|', '/', '-'};
  int spin = 0;
  // Stays empty when the stream ends before its first message, which the code after the loop has
  // to allow for.
  std::optional<dm::TaskProgress> last;
  std::string lastError;  // the latest one reported, which a later step may no longer carry
  // Holds a receive error until the loop is left, so that the progress line can be finished before
  // the error is returned. It starts out as success.
  base::Result<void> received;
  while (true) {
    auto next = stream.Recv();
    // Recv has three outcomes: an error, handled here; success without a message, which is the end
    // of the stream; and success with a message.
    if (!next) {
      received = base::fail(next.error());
      break;
    }
    if (!*next) break;
    const dm::TaskProgress& p = **next;
    // Advances before drawing, so the first frame shown is index 1, and the modulus matches the
    // four characters of `spinner`.
    spin = (spin + 1) % 4;
    // The carriage return moves back to the start of the line so that each message redraws it in
    // place. The fixed widths make a shorter text cover a longer one drawn before it; nine columns
    // are enough for CANCELLED, and task names are padded to 50.
    err << printer::textf("\r {} {:>9} {:>3}% complete, operation {} of {}: {:<50}", spinner[spin],
                          statusName(p.current_status()), p.estimate_percent_complete(),
                          p.current_task_number(), p.total_tasks(), p.current_task_name());
    // The error is framed by newlines so that the next redraw does not overwrite it. It is printed
    // for each message that carries one, and kept for the final result.
    if (!p.last_error().empty()) {
      err << printer::messagef("\nLast error: {}\n", p.last_error());
      lastError = p.last_error();
    }
    // The progress line has no newline at its end, so without a flush a buffered stream could hold
    // it back.
    err << std::flush;
    // Copies the message, since `p` refers into `next`, which is gone after this pass of the loop.
    last = p;
    // Any of the three final statuses ends the loop at once, without waiting for the server to
    // close the stream.
    auto s = p.current_status();
    if (s == dm::TASK_STATUS_COMPLETE || s == dm::TASK_STATUS_ERROR ||
        s == dm::TASK_STATUS_CANCELLED)
      break;
  }
  // Moves off the progress line on every way out of the loop, so that what is printed next starts
  // on a line of its own. It has to come before the TRY, which may return.
  err << "\n" << std::flush;
  TRY(received);
  std::string id = taskID(name);
  // Carries its own separator, so the messages below read well with or without a cause: "task '77'
  // failed: no such bucket" or just "task '77' failed".
  std::string cause = lastError.empty() ? "" : ": " + lastError;
  // Without any message the status counts as unspecified and falls into the default case, so an
  // empty stream is a failure and not a success.
  auto status = last ? last->current_status() : dm::TASK_STATUS_UNSPECIFIED;
  switch (status) {
    case dm::TASK_STATUS_COMPLETE:
      return {};
    case dm::TASK_STATUS_ERROR:
      return base::failf("task '{}' failed{}", id, cause);
    case dm::TASK_STATUS_CANCELLED:
      return base::failf("task '{}' was cancelled{}", id, cause);
    // Reached when the stream closed cleanly but the last status seen was not a final one. The
    // task may still be running, so the command must not report success.
    default:
      return base::failf("the progress of task '{}' ended before the task did{}", id, cause);
  }
}

// The group of every data command: --project, --owner and --region, and the data
// management of the selected region.
struct serviceDataOpts : multiRegionResourceOpts {
  using multiRegionResourceOpts::multiRegionResourceOpts;

  // Uses the region of the current selection, so the selection has to be resolved first; export
  // and import do that in their validate step. A failure to get the management client is returned
  // before any data client is made.
  base::Result<std::unique_ptr<dm::DataManagementClient>> dataClient() {
    return client::NewDataManagementClient(*TRY(app.managementClient()),
                                           selection().selectedRegion());
  }
  // The service's resource name; the word is checked first, as it becomes part of the name.
  base::Result<std::string> serviceName(const std::string& service) const {
    TRY(command::validateServiceNameAsDNS1123Label(service));
    return selection().project.name.Service(service).String();
  }
  // The parent of a listing of tasks: the service `args` names, else the project.
  base::Result<std::string> tasksParent(const Args& args) const {
    // Relies on the caller allowing at most one argument; list-tasks does so with MaximumArgs(1).
    if (args.empty()) return selection().project.name.String();
    return serviceName(args[0]);
  }
  // The reverse of taskID: service "cart" and an id give ".../services/cart/data-tasks/ID". Both
  // words are checked before they are joined. It reads args[0] and args[1] unchecked, so its
  // commands must demand exactly two arguments.
  base::Result<std::string> taskName(const Args& args) const {
    std::string service = TRY(serviceName(args[0]));
    TRY(validateTaskUUID(args[1]));
    return fmt::format("{}/data-tasks/{}", service, args[1]);
  }
};

// The store flags of export and import.
struct serviceDataOperationOpts {
  // Kept as typed by the user; validate limits them to the known words and exportStore turns them
  // into enum values.
  std::string format, compression;
  // Which secret is set decides which store is used. The secret fields hold names of secrets and
  // of keys inside them, not the credentials themselves.
  std::string gcsSecret, gcsSecretKey, gcsBucket, gcsObjectPrefix;
  std::string s3Secret, s3AccessKey, s3SecretKey, s3SessionKey, s3Bucket, s3ObjectPrefix, s3Region;
  // Read by the run methods and not part of the store: it decides whether they watch the task
  // after starting it.
  bool async = false;

  // The defaults for format and compression given here must be among the words validate accepts,
  // or a command without those flags would be refused.
  void addFlags(cmdline::FlagSet& flags) {
    flags.StringVar(format, "format", 0, "protobuf",
                    "The format of the export. Either protobuf or json. Defaults to protobuf.");
    flags.StringVar(compression, "compression", 0, "gzip",
                    "The compression to use on the export. Either gzip or none. Defaults to gzip.");
    flags.StringVar(gcsSecret, "gcs-secret", 0, "",
                    "If exporting to GCS, the name of a Tovra secret to read the service account "
                    "key to access GCS from.");
    // Has a usable default, so validate does not ask for it, unlike the bucket.
    flags.StringVar(gcsSecretKey, "gcs-secret-key", 0, "key.json",
                    "If exporting to GCS, the name of the key inside the Tovra secret that "
                    "contains the service account key. Defaults to key.json.");
    flags.StringVar(gcsBucket, "gcs-bucket", 0, "",
                    "If exporting to GCS, the name of the bucket to export to.");
    flags.StringVar(gcsObjectPrefix, "gcs-object-prefix", 0, "",
                    "If exporting to GCS, a prefix to append to the GCS object name, for example, "
                    "'my-export/'");
    flags.StringVar(s3Secret, "s3-secret", 0, "",
                    "If exporting to S3, the name of a Tovra secret to read the access key and "
                    "secret to access S3 with.");
    flags.StringVar(s3AccessKey, "s3-access-key", 0, "access-key-id",
                    "If exporting to S3, the name of the key inside the Tovra secret that contains "
                    "the access key id to authenticate with. Defaults to access-key-id.");
    flags.StringVar(s3SecretKey, "s3-secret-key", 0, "secret-access-key",
                    "If exporting to S3, the name of the key inside the Tovra secret that contains "
                    "the secret access key to authenticate with. Defaults to secret-access-key.");
    // Optional: the empty default is passed on to the store unchanged, and validate does not look
    // at it.
    flags.StringVar(s3SessionKey, "s3-session-key", 0, "",
                    "If exporting to S3, the name of the key inside the Tovra secret that contains "
                    "the session token to authenticate with.");
    flags.StringVar(s3Bucket, "s3-bucket", 0, "",
                    "If exporting to S3, the name of the bucket to export to.");
    flags.StringVar(s3ObjectPrefix, "s3-object-prefix", 0, "",
                    "If exporting to S3, a prefix to append to the S3 object name, for example, "
                    "'my-export/'");
    flags.StringVar(s3Region, "s3-region", 0, "",
                    "If exporting to S3, the region that the bucket lives in. Only necessary if "
                    "this is a different region from the Tovra execution cluster.");
    flags.BoolVar(async, "async", 0, false,
                  "Whether the command should return immediately once the operation has been "
                  "accepted, or if it should wait for the operation to complete.");
  }

  // When this succeeds, exactly one of the two secrets is set and its bucket is named, which
  // exportStore depends on. Matching is exact, so "JSON" is refused.
  base::Result<void> validate() const {
    if (format != "json" && format != "protobuf")
      return base::failf("export format must be either json or protobuf, but was: {}", format);
    if (compression != "none" && compression != "gzip")
      return base::failf("export compression must be either gzip or none, but was: {}",
                         compression);
    // The bucket checks run before the check for two secrets. With both secrets given and no GCS
    // bucket, the missing bucket is what gets reported.
    if (!gcsSecret.empty() && gcsBucket.empty())
      return base::failf("--gcs-bucket is required when exporting to GCS");
    if (!s3Secret.empty() && s3Bucket.empty())
      return base::failf("--s3-bucket is required when exporting to S3");
    // A bucket alone does not choose a store: --s3-bucket without --s3-secret ends here.
    if (gcsSecret.empty() && s3Secret.empty())
      return base::failf("either --gcs-secret or --s3-secret is required");
    // Only the secrets are compared. Other flags of the store that was not chosen are accepted,
    // and exportStore leaves them out.
    if (!gcsSecret.empty() && !s3Secret.empty())
      return base::failf("only one of --gcs-secret or --s3-secret is permitted");
    return {};
  }

  // Expects validated settings. Any format other than "json" is sent as protobuf and any
  // compression other than "none" as gzip, so a mistyped word would pass unnoticed if validate had
  // not run.
  dm::ExportStore exportStore() const {
    dm::ExportStore store;
    store.set_format(format == "json" ? dm::EXPORT_FORMAT_JSON : dm::EXPORT_FORMAT_PROTOBUF);
    store.set_compression(compression == "none" ? dm::EXPORT_COMPRESSION_NONE
                                                : dm::EXPORT_COMPRESSION_GZIP);
    if (!gcsSecret.empty()) {
      // Calling the mutable accessor is what makes this part present in the message, so it is
      // called only for the chosen store.
      auto* g = store.mutable_google();
      g->set_key_json_secret(gcsSecret);
      g->set_key_json_key(gcsSecretKey);
      g->set_bucket(gcsBucket);
      g->set_object_name_prefix(gcsObjectPrefix);
    } else if (!s3Secret.empty()) {
      auto* s = store.mutable_s3();
      s->set_credentials_secret(s3Secret);
      s->set_access_key_id_key(s3AccessKey);
      s->set_secret_access_key_key(s3SecretKey);
      s->set_session_token_key(s3SessionKey);
      s->set_bucket(s3Bucket);
      s->set_object_name_prefix(s3ObjectPrefix);
      s->set_region(s3Region);
    }
    return store;
  }
};

// Starts an export task and, unless told otherwise, follows it to its end. Options for the place
// and the store come from the two member structs; the fields here choose which entities are
// included.
struct serviceDataExportOpts : commandOptions {
  explicit serviceDataExportOpts(App& app) : commandOptions(app), region(app) {}

  serviceDataOpts region;
  serviceDataOperationOpts operation;
  bool includeEventSourcedEntities = false;
  // On by default, and inverted when the request is built, as the request asks what to exclude.
  bool includeEventSourcedEntitySnapshots = true;
  // Sent as a list of types to include; when empty, the request carries no type filter.
  std::vector<std::string> eventSourcedEntityTypes;
  bool includeValueEntities = false;
  std::vector<std::string> valueEntityTypes;

  // The two shared groups register their own flags, so a new store flag belongs in
  // serviceDataOperationOpts, where import gets it too.
  void addFlags(cmdline::FlagSet& flags) {
    region.addFlags(flags);
    operation.addFlags(flags);
    flags.BoolVar(includeEventSourcedEntities, "include-event-sourced-entities", 0, false,
                  "Whether event sourced entities should be included. Defaults to false.");
    flags.BoolVar(includeEventSourcedEntitySnapshots, "include-event-sourced-entity-snapshots", 0,
                  true,
                  "Whether event sourced entity snapshots should be included. Defaults to true.");
    flags.StringArrayVar(eventSourcedEntityTypes, "event-sourced-entity-type", 0, {},
                         "Limit exporting event sourced entities to just the given entity types. "
                         "Can be specified multiple times. Implies "
                         "--include-event-sourced-entities.");
    flags.BoolVar(includeValueEntities, "include-value-entities", 0, false,
                  "Whether value entities should be included. Defaults to false.");
    flags.StringArrayVar(valueEntityTypes, "value-entity-type", 0, {},
                         "Limit exporting values entities to just the given entity types. Can be "
                         "specified multiple times. Implies --include-value-entities.");
  }

  base::Result<void> validate(Command&, const Args&) {
    // Resolved first, so that a problem with the project or region is reported before one with the
    // store flags, and run can use the selection.
    TRY(region.resolve());
    TRY(operation.validate());
    if (!includeEventSourcedEntities && !includeValueEntities)
      return base::failf(
          "at least one off event sourced entities or value entities must be exported");
    return {};
  }

  // Builds the whole request before opening a client, so a bad service name fails without a
  // connection to the region.
  base::Result<void> run(Command&, const Args& args) {
    dm::ExportRequest request;
    request.set_parent(TRY(region.serviceName(args[0])));
    *request.mutable_store() = operation.exportStore();
    // The part for this kind of entity is created only when wanted; otherwise it stays absent from
    // the request, and the same holds for value entities below.
    if (includeEventSourcedEntities || !eventSourcedEntityTypes.empty()) {
      auto* es = request.mutable_event_source_entities();
      es->set_include(true);
      // The flag says include and the field says exclude, hence the negation: the default of true
      // sends false.
      es->set_exclude_snapshots(!includeEventSourcedEntitySnapshots);
      for (const std::string& t : eventSourcedEntityTypes) es->add_include_entity_types(t);
    }
    if (includeValueEntities || !valueEntityTypes.empty()) {
      auto* ve = request.mutable_value_entities();
      ve->set_include(true);
      for (const std::string& t : valueEntityTypes) ve->add_include_entity_types(t);
    }
    auto client = TRY(region.dataClient());
    auto reply = TRY(client->Export(client::grpchelper::CallContext(), request));
    // Printed before the async check, since the id shown here is what get-task, watch-task and
    // cancel-task take as their second argument.
    app.print().Infof("Exported started: {}", taskID(reply.name()));
    // With --async success means only that the task was accepted, not that its data was written.
    if (operation.async) return {};
    // The outcome of the task becomes the outcome of the command. Progress goes to the error
    // stream, apart from what is printed through app.print().
    return serviceDataDoWatchTask(*client, reply.name(), app.io.err);
  }
};

// The counterpart of export, with two differences: it names storage objects instead of entity
// types, and it asks for confirmation before anything is sent.
struct serviceDataImportOpts : commandOptions {
  explicit serviceDataImportOpts(App& app) : commandOptions(app), region(app) {}

  serviceDataOpts region;
  serviceDataOperationOpts operation;
  bool includeEventSourcedEntities = false;
  bool includeEventSourcedEntitySnapshots = true;
  // Object names are sent as given; an empty list sends none, and the help text describes the
  // default names used then.
  std::vector<std::string> eventSourcedEntityObjects;
  std::vector<std::string> eventSourcedEntitySnapshotObjects;
  bool includeValueEntities = false;
  std::vector<std::string> valueEntityObjects;
  // One flag for both kinds of entity, but it is set only on the parts the request includes, so a
  // kind that is left out is not marked for truncation.
  bool truncate = false;

  void addFlags(cmdline::FlagSet& flags) {
    region.addFlags(flags);
    operation.addFlags(flags);
    flags.BoolVar(includeEventSourcedEntities, "include-event-sourced-entities", 0, false,
                  "Whether event sourced entities should be imported. Defaults to false.");
    flags.BoolVar(includeEventSourcedEntitySnapshots, "include-event-sourced-entity-snapshots", 0,
                  true,
                  "Whether event sourced entity snapshots should be imported. Defaults to true.");
    flags.StringArrayVar(eventSourcedEntityObjects, "event-sourced-entity-object", 0, {},
                         "A storage object name (relative to the bucket and object prefix) to "
                         "import from. Multiple may be specified. If not specified, the default "
                         "object names used by the export process are used. Implies "
                         "--include-event-sourced-entities.");
    flags.StringArrayVar(eventSourcedEntitySnapshotObjects, "event-sourced-entity-snapshot-object",
                         0, {},
                         "A storage object name (relative to the bucket and object prefix) to "
                         "import from. Multiple may be specified. If not specified, the default "
                         "object names used by the export process are used.");
    flags.BoolVar(includeValueEntities, "include-value-entities", 0, false,
                  "Whether value entities should be imported. Defaults to false.");
    flags.StringArrayVar(valueEntityObjects, "value-entity-object", 0, {},
                         "A storage object name (relative to the bucket and object prefix) to "
                         "import from. Multiple may be specified. If not specified, the default "
                         "object names used by the export process are used. Implies "
                         "--include-value-entities.");
    flags.BoolVar(truncate, "truncate", 0, false,
                  "Whether all existing data should be truncated prior to import.");
  }

  base::Result<void> validate(Command&, const Args&) {
    TRY(region.resolve());
    TRY(operation.validate());
    if (!includeEventSourcedEntities && !includeValueEntities)
      return base::failf(
          "at least one off event sourced entities or value entities must be imported");
    return {};
  }

  // The order matters: build the request, warn, ask, and only then open the client and call
  // Import. Everything before the prompt can fail or be refused without any effect on the service.
  base::Result<void> run(Command&, const Args& args) {
    const std::string& service = args[0];
    dm::ImportRequest request;
    request.set_parent(TRY(region.serviceName(service)));
    *request.mutable_store() = operation.exportStore();
    // Snapshot objects are not part of this condition: on their own they do not bring event
    // sourced entities into the request.
    if (includeEventSourcedEntities || !eventSourcedEntityObjects.empty()) {
      auto* es = request.mutable_event_sourced_entities();
      es->set_include(true);
      es->set_exclude_snapshots(!includeEventSourcedEntitySnapshots);
      for (const std::string& o : eventSourcedEntityObjects) es->add_events_files(o);
      // Added whether or not snapshots are excluded above, so both settings can appear in one
      // request.
      for (const std::string& o : eventSourcedEntitySnapshotObjects) es->add_snapshot_files(o);
      // Set per kind of entity, so it is repeated for value entities below.
      es->set_truncate(truncate);
    }
    if (includeValueEntities || !valueEntityObjects.empty()) {
      auto* ve = request.mutable_value_entities();
      ve->set_include(true);
      for (const std::string& o : valueEntityObjects) ve->add_entity_files(o);
      ve->set_truncate(truncate);
    }

    app.print().Infof("You are about to import data into the service {}.", service);
    app.print().Infof(
        "The import process only does minimal data validation. If there is a problem with the "
        "data, the services data may end up corrupted.");
    // Shown only with --truncate, so that the stronger warning appears just when existing data is
    // at stake.
    if (truncate) app.print().Infof("EXISTING DATA IN THE SERVICE WILL BE DELETED.");
    app.print().Infof("THIS OPERATION CANNOT BE UNDONE.");
    // Only a refusal is a successful end; an interrupted prompt fails the command.
    bool confirmed = TRY(
        command::PromptGetTypedConfirmation(app, "Are you sure you want to continue?",
                                            "Type the name of the service to confirm", service));
    // Returns before the client is created, so the prepared request is simply dropped and no task
    // exists.
    if (!confirmed) {
      app.print().Infof("Import operation aborted.");
      return {};
    }

    auto client = TRY(region.dataClient());
    auto reply = TRY(client->Import(client::grpchelper::CallContext(), request));
    // An empty message puts a blank line between the prompt's dialogue and the result.
    app.print().Infof("");
    app.print().Infof("Import started: {}", taskID(reply.name()));
    // As with export, the task goes on in the region after the command returns; watch-task can
    // follow it by the id printed above.
    if (operation.async) return {};
    app.print().Infof("");
    return serviceDataDoWatchTask(*client, reply.name(), app.io.err);
  }
};

// One options type for the four commands that deal with existing tasks. They need the same region
// options and differ only in the step, which the command builder passes to the constructor as a
// pointer to a member function.
struct dataTaskOptions : commandOptions {
  using Step = base::Result<void> (dataTaskOptions::*)(const Args&);
  dataTaskOptions(App& app, Step step) : commandOptions(app), region(app), step(step) {}
  serviceDataOpts region;
  static constexpr auto group = &dataTaskOptions::region;
  Step step;

  // Calls the chosen step on this object. The steps index `args` without checking, so the argument
  // rule set by each command builder has to fit the step it passes.
  base::Result<void> run(Command&, const Args& args) { return (this->*step)(args); }

  // The one step that works without arguments: tasksParent then names the project, so the listing
  // is requested for the project instead of one service.
  base::Result<void> serviceDataListTasks(const Args& args) {
    dm::ListTasksRequest request;
    request.set_parent(TRY(region.tasksParent(args)));
    auto client = TRY(region.dataClient());
    auto reply = TRY(client->ListTasks(client::grpchelper::CallContext(), request));
    // Prints the items of this single reply; no further request is made.
    return app.print().Object(reply.items());
  }

  base::Result<void> serviceDataGetTask(const Args& args) {
    dm::GetTaskRequest request;
    // The name is built and checked before the client is opened, here and in the two steps below,
    // so a malformed id is reported without a call to the region.
    request.set_name(TRY(region.taskName(args)));
    auto client = TRY(region.dataClient());
    auto task = TRY(client->GetTask(client::grpchelper::CallContext(), request));
    return app.print().Object(task);
  }

  // Follows a task started earlier, such as one begun with --async, using the same loop as export
  // and import. It therefore also fails when the task fails or is cancelled.
  base::Result<void> serviceDataWatchTask(const Args& args) {
    std::string name = TRY(region.taskName(args));
    auto client = TRY(region.dataClient());
    return serviceDataDoWatchTask(*client, name, app.io.err);
  }

  // Returns once the cancel call has succeeded and does not read the task's status afterwards;
  // get-task or watch-task shows the state it ends in.
  base::Result<void> serviceDataCancelTask(const Args& args) {
    dm::CancelTaskRequest request;
    request.set_name(TRY(region.taskName(args)));
    auto client = TRY(region.dataClient());
    TRY(client->CancelTask(client::grpchelper::CallContext(), request));
    app.print().Infof("Task cancelled.");
    return {};
  }
};

// ExactArgs(1) is what allows run to read args[0] directly.
Command serviceDataExportCommand(App& app) {
  return newCommand<serviceDataExportOpts>(
      app, {.use = "export SERVICE",
            .shortHelp = "Export the data of a service.",
            .longHelp = "The `tovra service data export` command exports a services data.",
            .args = cmdline::ExactArgs(1)});
}

// The single argument is also the word the user has to type at the confirmation prompt.
Command serviceDataImportCommand(App& app) {
  return newCommand<serviceDataImportOpts>(
      app, {.use = "import SERVICE",
            .shortHelp = "Import data to a service.",
            .longHelp = "The `tovra service data import` command imports a services data.",
            .args = cmdline::ExactArgs(1)});
}

// The brackets in the usage match MaximumArgs(1): the service may be left out, and tasksParent
// handles the empty case.
Command serviceDataListTasksCommand(App& app) {
  return newCommand<dataTaskOptions>(
      app,
      {.use = "list-tasks [SERVICE]",
       .shortHelp = "List data operation tasks for a service",
       .longHelp =
           "The `tovra service data list-tasks` command lists all data tasks for a service.",
       .args = cmdline::MaximumArgs(1)},
      &dataTaskOptions::serviceDataListTasks);
}

// The two arguments demanded here are the ones taskName reads, in this order: first the service,
// then the task id. The watch and cancel commands depend on the same rule.
Command serviceDataGetTaskCommand(App& app) {
  return newCommand<dataTaskOptions>(
      app,
      {.use = "get-task SERVICE TASK_UUID",
       .shortHelp = "Get a data operation task for a service",
       .longHelp = "The `tovra service data get-task` command gets a data task for a service.",
       .args = cmdline::ExactArgs(2)},
      &dataTaskOptions::serviceDataGetTask);
}

// Takes no store flags, as the task is already running; only the region options apply.
Command serviceDataWatchTaskCommand(App& app) {
  return newCommand<dataTaskOptions>(
      app,
      {.use = "watch-task SERVICE TASK_UUID",
       .shortHelp = "Watch a data operation task for a service",
       .longHelp = "The `tovra service data watch-task` command watches a data task for a service.",
       .args = cmdline::ExactArgs(2)},
      &dataTaskOptions::serviceDataWatchTask);
}

// Passes the cancel step, the only one of the four that asks the region to change a task.
Command serviceDataCancelTaskCommand(App& app) {
  return newCommand<dataTaskOptions>(
      app,
      {.use = "cancel-task SERVICE TASK_UUID",
       .shortHelp = "Cancel a data operation task for a service",
       .longHelp = "The `tovra service data cancel-task` command cancels a data task for a "
                   "service.",
       .args = cmdline::ExactArgs(2)},
      &dataTaskOptions::serviceDataCancelTask);
}

}  // namespace

// Puts the data commands under one hidden parent, which has no action of its own. Unlike
// viewsCommand it takes no `local` argument, so there is a single form of these commands.
Command serviceDataCommand(App& app) {
  Command cmd({
      .use = "data",
      .shortHelp = "Manage the data of a service.",
      .hidden = true,
  });
  cmd.AddCommand(serviceDataExportCommand(app));
  cmd.AddCommand(serviceDataImportCommand(app));
  cmd.AddCommand(serviceDataListTasksCommand(app));
  cmd.AddCommand(serviceDataGetTaskCommand(app));
  cmd.AddCommand(serviceDataWatchTaskCommand(app));
  cmd.AddCommand(serviceDataCancelTaskCommand(app));
  return cmd;
}

}  // namespace tovra::cmd
