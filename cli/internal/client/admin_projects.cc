// Administration of projects, their resynchronisation, projections and audit logs.
#include <fmt/ranges.h>

#include <ostream>

#include "cli/internal/client/admin.h"
#include "cli/internal/client/calls.h"
#include "cli/internal/client/paging.h"
#include "tovra/admin/v1alpha/admin.tovra.pb.h"

namespace tovra::client {

namespace ad = admin::v1alpha;
namespace pj = projects::v1alpha;

// Returns one page of at most 30 projects; the filters must be repeated with each further token,
// as the request is built afresh every time.
base::Result<Page<pj::Project>> Admin::AdminListProjects(const std::string& pageToken, bool deleted,
                                                         const std::string& friendlyName,
                                                         const std::string& owner,
                                                         const std::string& hostname) {
  ad::ListProjectsRequest req;
  req.set_page_size(30);
  req.set_page_token(pageToken);
  // At most one filter is sent, and the rest are ignored without an error. With an owner and a
  // hostname only the owner counts, and `deleted` hides a hostname too. With none given the
  // listing is unfiltered.
  if (!owner.empty())
    req.set_owner(owner);
  else if (!friendlyName.empty())
    req.set_friendly_name(friendlyName);
  else if (deleted)
    req.set_deleted(true);
  else if (!hostname.empty())
    req.set_hostname(hostname);
  auto reply = TRY(client_.call(&ad::AdminClient::ListProjects, req, "unable to get projects: {}"));
  return Page<pj::Project>{toVector(std::move(*reply.mutable_projects())), reply.next_page_token()};
}

base::Result<Page<pj::Project>> Admin::AdminListProjectsForUser(const std::string& pageToken,
                                                                const names::UserName& user) {
  ad::ListProjectsForUserRequest req;
  req.set_page_size(30);
  req.set_page_token(pageToken);
  req.set_user_name(user.String());
  // The three flags are fixed, so callers see soft-deleted and system-deleted projects among the
  // live ones, but not hard-deleted ones. Code that acts on the result has to tell them apart
  // itself.
  req.set_include_soft_deleted(true);
  req.set_include_hard_deleted(false);
  req.set_include_system_deleted(true);
  auto reply =
      TRY(client_.call(&ad::AdminClient::ListProjectsForUser, req, "unable to get projects: {}"));
  return Page<pj::Project>{toVector(std::move(*reply.mutable_projects())), reply.next_page_token()};
}

base::Result<pj::Project> Admin::AdminGetProject(const names::ProjectName& project) {
  ad::GetProjectRequest req;
  req.set_name(project.String());
  return client_.call(&ad::AdminClient::GetProject, req, "unable to get project: {}");
}

// The project's full name goes into `parent` here, where AdminGetProject puts it into `name`.
base::Result<pj::Region> Admin::AdminGetProjectRegion(const names::ProjectName& project) {
  ad::GetProjectRegionRequest req;
  req.set_parent(project.String());
  return client_.call(&ad::AdminClient::GetProjectRegion, req, "unable to get project: {}");
}

base::Result<void> Admin::AdminAddRegionToProject(const names::ProjectName& project,
                                                  const std::string& regionName) {
  ad::AddRegionToProjectRequest req;
  req.set_parent(project.String());
  req.set_region_name(regionName);
  TRY(client_.call(&ad::AdminClient::AddRegionToProject, req, "{}"));
  return {};
}

// The reply is dropped, so the caller learns that the project was created but not its name.
base::Result<void> Admin::AdminCreateProject(const std::string& friendlyName,
                                             const std::string& description,
                                             const std::vector<std::string>& inviteEmails) {
  ad::CreateProjectAndInviteUsersRequest req;
  req.set_friendly_name(friendlyName);
  req.set_description(description);
  // Addresses are added in order, duplicates included; an empty list creates the project with no
  // invitations.
  for (const std::string& e : inviteEmails) req.add_invite_emails(e);
  TRY(client_.call(&ad::AdminClient::CreateProjectAndInviteUsers, req,
                   "unable to create project: {}"));
  return {};
}

base::Result<void> Admin::AdminDeleteProject(const names::ProjectName& project) {
  // The request's `id` takes the whole name.
  ad::DeleteProjectRequest req;
  req.set_id(project.String());
  TRY(client_.call(&ad::AdminClient::DeleteProject, req, "unable to delete project: {}"));
  return {};
}

// Takes the full project name in `name`, whereas the deletion above sends it in `id`.
base::Result<void> Admin::AdminRestoreProject(const names::ProjectName& project) {
  ad::RestoreProjectRequest req;
  req.set_name(project.String());
  TRY(client_.call(&ad::AdminClient::RestoreProject, req, "{}"));
  return {};
}

// Success means that the stream was read to its end, not that every project was resynchronised:
// projects that fail are only reported in the output.
base::Result<void> Admin::ResyncAllProjects(const std::vector<std::string>& projectIDs,
                                            std::int32_t skip) {
  // The whole resync, however many projects it takes, within one deadline of its own.
  ScopedContext ctx = TRY(client_.authedContextWithTimeout(std::chrono::seconds(300)));
  ad::ResyncAllProjectsRequest req;
  // With ids given, `skip` is neither sent nor checked, so even a negative value passes unnoticed.
  if (!projectIDs.empty()) {
    for (const std::string& id : projectIDs) req.mutable_project_ids()->add_ids(id);
  } else {
    // A negative count is refused before anything is sent. Zero starts with the first project, and
    // 100 with the 101st.
    if (skip < 0) return base::failf("invalid skip value: {}", skip);
    req.set_skip(skip);
  }
  // The stream reads under `ctx`, which therefore has to live until the loop below is done.
  auto stream = TRY(client_.callIn(ctx, &ad::AdminClient::ResyncAllProjects, req, "{}"));
  std::ostream& out = client_.options_.out;
  std::vector<std::string> failed;
  for (;;) {
    // A read has three outcomes: an error, which TRY returns at once, so neither "Done" nor the
    // list of failures is written; no value, which is the normal end; or a progress message.
    auto progress = TRY(stream.Recv());
    if (!progress) break;
    // A message with a failure carries the counts as well, so the progress line is still written
    // after it. The leading line break keeps the failure from overwriting the progress line before
    // it.
    if (progress->has_fail_message()) {
      failed.push_back(progress->fail_message().project_id());
      out << fmt::format("\nFailed to process project {} - {}\n",
                         progress->fail_message().project_id(), progress->fail_message().reason());
    }
    // The carriage return redraws the same terminal line, and the flush shows it although no line
    // break follows. Completed and total come from the message, but failures are counted here:
    // after one failure it may read "Completed 10, Failed: 1, Total 40".
    out << fmt::format("\rProgress: Completed {}, Failed: {}, Total {}", progress->completed(),
                       failed.size(), progress->total())
        << std::flush;
  }
  out << "\nDone\n";
  // The ids are repeated in one comma-separated list because the single failures are scattered
  // through the progress output.
  if (!failed.empty()) out << fmt::format("\nFailed projects: {}\n", fmt::join(failed, ","));
  out << std::flush;
  return {};
}

// Sends only the token, leaving the page size to the service.
base::Result<Page<ad::Projection>> Admin::AdminListProjections(const std::string& pageToken) {
  ad::ListProjectionsRequest req;
  req.set_page_token(pageToken);
  auto reply =
      TRY(client_.call(&ad::AdminClient::ListProjections, req, "unable to list projections: {}"));
  return Page<ad::Projection>{toVector(std::move(*reply.mutable_projections())),
                              reply.next_page_token()};
}

base::Result<ad::Projection> Admin::AdminGetProjection(const std::string& projection) {
  ad::GetProjectionRequest req;
  // The prefix turns the two-segment name into the full resource name: "a/b" becomes
  // "projections/a/b". A caller that passes the prefix too would get it twice.
  req.set_name("projections/" + projection);
  return client_.call(&ad::AdminClient::GetProjection, req, "unable to get projection: {}");
}

base::Result<void> Admin::AdminSetProjectionOffset(const std::string& projection,
                                                   std::int64_t offset) {
  ad::SetProjectionOffsetRequest req;
  req.set_name("projections/" + projection);
  // The offset is not checked here, so zero and negative values reach the service as they are.
  req.set_offset(offset);
  TRY(client_.call(&ad::AdminClient::SetProjectionOffset, req, "unable to reset projection: {}"));
  return {};
}

base::Result<void> Admin::AdminPauseProjection(const std::string& projection) {
  ad::PauseProjectionRequest req;
  req.set_name("projections/" + projection);
  TRY(client_.call(&ad::AdminClient::PauseProjection, req, "unable to pause projection: {}"));
  return {};
}

// Undoes AdminPauseProjection and takes the projection's name in the same form.
base::Result<void> Admin::AdminResumeProjection(const std::string& projection) {
  ad::ResumeProjectionRequest req;
  req.set_name("projections/" + projection);
  TRY(client_.call(&ad::AdminClient::ResumeProjection, req, "unable to resume projection: {}"));
  return {};
}

// Returns once the stream is open, before any event is read, so later failures show up in the
// reads of `events` and not in this result.
base::Result<AuditLog> Admin::GetEntityAuditLog(const std::string& entityID,
                                                std::int64_t fromSequenceNr,
                                                std::int64_t toSequenceNr) {
  // The context outlives this method: it ends when the caller cancels or drops the log.
  auto ctx = std::make_shared<ScopedContext>(TRY(client_.authedContext()));
  ad::GetEntityAuditLogRequest req;
  req.set_entity_id(entityID);
  // Both bounds are passed on unchecked, even when the first is greater than the second.
  req.set_from_sequence_nr(fromSequenceNr);
  req.set_to_sequence_nr(toSequenceNr);
  auto stream = TRY(client_.callIn(ctx->get(), &ad::AdminClient::GetEntityAuditLog, req,
                                   "unable to get audit log: {}"));
  // The stream moves to the heap for the caller to own. The lambda holds a copy of the shared
  // pointer, and after the return it is the last owner of the context. A caller that takes the
  // record apart must therefore keep `cancel` for as long as it reads `events`.
  return AuditLog{std::make_unique<ad::Admin_GetEntityAuditLogClient>(std::move(stream)),
                  [ctx] { ctx->get().cancel(); }};
}

}  // namespace tovra::client
