// Administration of projects, their resynchronisation, projections and audit logs.
#include <google/protobuf/empty.pb.h>

#include <thread>

#include "tests/platform/management_admin.h"

namespace tests::platform::management {
namespace {

using google::protobuf::Empty;

// "users/u1" or "organizations/o1".
std::string ownerOf(const pj::Project& p) {
  // Owner ids are stored without their collection, "u1" for "users/u1", so the prefix is put back
  // to compare with the owner named in a request. A project with neither owner yields an empty
  // string.
  if (p.has_user_owner()) return "users/" + p.user_owner().id();
  if (p.has_organization_owner()) return "organizations/" + p.organization_owner().id();
  return "";
}

bool matches(const pj::Project& p, const ad::ListProjectsRequest& req) {
  switch (req.criteria_case()) {
    case ad::ListProjectsRequest::kOwner:
      return ownerOf(p) == req.owner();
    case ad::ListProjectsRequest::kFriendlyName:
      return p.friendly_name() == req.friendly_name();
    case ad::ListProjectsRequest::kDeleted:
      // A `deleted` of false is a real criterion: it selects the projects without a deletion time,
      // while leaving the criteria unset matches all projects.
      return p.has_deleted() == req.deleted();
    case ad::ListProjectsRequest::kHostname:
      for (const pj::Hostname& h : p.hostnames())
        if (h.name() == req.hostname()) return true;
      return false;
    case ad::ListProjectsRequest::CRITERIA_NOT_SET:
      break;
  }
  return true;
}

}  // namespace

void registerAdminProjects(Registry& r, State& s, AdminState& a) {
  // The project `name` for an administrator.
  auto open = [&s](const std::string& name, Status& st) -> Project* {
    Project* p = s.project(name);
    if (!p) st = {NotFound, "project " + name + " not found"};
    return p;
  };

  administering<ad::ListProjectsRequest, ad::ListProjectsResponse>(
      r, s, adminMethod("ListProjects"),
      [&s](const ad::ListProjectsRequest& req, const Token&, ad::ListProjectsResponse& out) {
        std::vector<pj::Project> found;
        for (const Project& p : s.projects)
          if (matches(p.project, req)) found.push_back(p.project);
        return s.page(found, req, out.mutable_projects(), out);
      });

  administering<ad::ListProjectsForUserRequest, ad::ListProjectsResponse>(
      r, s, adminMethod("ListProjectsForUser"),
      [&s](const ad::ListProjectsForUserRequest& req, const Token&, ad::ListProjectsResponse& out) {
        std::vector<pj::Project> found;
        for (const Project& p : s.projects) {
          if (!s.isMember(p, req.user_name())) continue;
          // A project with a system deletion reason counts as system-deleted whether or not
          // `deleted` is set, and include_soft_deleted then has no say. With both a reason and a
          // deletion time it is listed when include_system_deleted is set, even if
          // include_soft_deleted is not.
          bool system = !p.project.system_deletion_reason().empty();
          if (system && !req.include_system_deleted()) continue;
          if (!system && p.project.has_deleted() && !req.include_soft_deleted()) continue;
          found.push_back(p.project);
        }
        return s.page(found, req, out.mutable_projects(), out);
      });

  administering<ad::GetProjectRequest, pj::Project>(
      r, s, adminMethod("GetProject"),
      [open](const ad::GetProjectRequest& req, const Token&, pj::Project& out) {
        Status st;
        Project* p = open(req.name(), st);
        if (!p) return st;
        out = p->project;
        return Status{};
      });

  administering<ad::GetProjectRegionRequest, pj::Region>(
      r, s, adminMethod("GetProjectRegion"),
      [&s, open](const ad::GetProjectRegionRequest& req, const Token&, pj::Region& out) {
        Status st;
        Project* p = open(req.parent(), st);
        if (!p) return st;
        // The primary region if one is named, else the first region: with regions r1 and r2 and no
        // primary, the answer is r1. A name that the state has no region for ends in the NotFound
        // below.
        std::string primary =
            p->primaryRegion.empty() && !p->regions.empty() ? p->regions[0] : p->primaryRegion;
        const pj::Region* region = s.region(primary);
        if (!region) return Status{NotFound, "project " + req.parent() + " has no region"};
        out = *region;
        return Status{};
      });

  administering<ad::AddRegionToProjectRequest, Empty>(
      r, s, adminMethod("AddRegionToProject"),
      [&s, open](const ad::AddRegionToProjectRequest& req, const Token&, Empty&) {
        Status st;
        Project* p = open(req.parent(), st);
        if (!p) return st;
        if (!s.region(req.region_name()))
          return Status{NotFound, "region " + req.region_name() + " not found"};
        if (std::find(p->regions.begin(), p->regions.end(), req.region_name()) != p->regions.end())
          return Status{AlreadyExists,
                        "the project is in region " + req.region_name() + " already"};
        // Added at the end, so the region that GetProjectRegion falls back to stays the same
        // unless the list was empty.
        p->regions.push_back(req.region_name());
        return Status{};
      });

  administering<ad::CreateProjectAndInviteUsersRequest, pj::Project>(
      r, s, adminMethod("CreateProjectAndInviteUsers"),
      [&s](const ad::CreateProjectAndInviteUsersRequest& req, const Token& who, pj::Project& out) {
        if (req.friendly_name().empty()) return Status{InvalidArgument, "a name is required"};
        Project p;
        p.project.set_name("projects/" + s.newID("p"));
        p.project.set_friendly_name(req.friendly_name());
        p.project.set_description(req.description());
        // The caller's ownership is recorded twice: as the bare id that `ownerOf` reads, "u1" for
        // "users/u1", and as an owner binding under the full principal. The two have to agree.
        p.project.mutable_user_owner()->set_id(segments(who.principal)[1]);
        p.bindings.push_back(newBinding<pj::RoleBinding>(
            s, p.project.name() + "/roles/owner/bindings/" + s.newID("b"), who.principal));
        // Addresses are taken as given, so one that is repeated gets a second invitation.
        for (const std::string& email : req.invite_emails()) {
          pj::Invitation inv;
          inv.set_name(p.project.name() + "/invitations/" + s.newID("i"));
          inv.set_email(email);
          inv.set_role_id("member");
          p.invitations.push_back(std::move(inv));
        }
        // Copied into the reply before `p` is moved away.
        out = p.project;
        s.projects.push_back(std::move(p));
        return Status{};
      });

  administering<ad::DeleteProjectRequest, Empty>(
      r, s, adminMethod("DeleteProject"),
      [open](const ad::DeleteProjectRequest& req, const Token&, Empty&) {
        Status st;
        Project* p = open(req.id(), st);
        if (!p) return st;
        if (p->project.has_deleted()) return Status{NotFound, "project already deleted"};
        // Deletion only stamps a time: the project stays in `s.projects`, and RestoreProject
        // brings it back by clearing the stamp. No system deletion reason is set here, so
        // ListProjectsForUser treats the project as soft-deleted.
        setTime(p->project.mutable_deleted(), std::chrono::system_clock::now());
        return Status{};
      });

  administering<ad::RestoreProjectRequest, Empty>(
      r, s, adminMethod("RestoreProject"),
      [open](const ad::RestoreProjectRequest& req, const Token&, Empty&) {
        Status st;
        Project* p = open(req.name(), st);
        if (!p) return st;
        if (!p->project.has_deleted())
          return Status{FailedPrecondition, "project " + req.name() + " is not deleted"};
        p->project.clear_deleted();
        return Status{};
      });

  // Added directly because `administering` handles a single reply per call, so the lock and the
  // role check are done by hand. The messages are built under the lock and sent after its release,
  // so a slow receiver does not hold up other methods. No project is changed; the handler only
  // reports.
  r.add(adminMethod("ResyncAllProjects"),
        [&s, &a](const google::protobuf::Message& m, const CallInfo& call, Replies& out) {
          const auto& req = static_cast<const ad::ResyncAllProjectsRequest&>(m);
          std::vector<ad::ResyncProgress> progress;
          {
            std::lock_guard lock(s.mu);
            Status st;
            if (!administrator(s, call, st)) return st;
            std::vector<std::string> ids;
            // Ids named in the request are used as they are, in their order and with repeats, and
            // `skip` is then not read.
            if (req.has_project_ids()) {
              ids.assign(req.project_ids().ids().begin(), req.project_ids().ids().end());
            } else {
              // Checked before the conversion to size_t below, where a negative value would turn
              // into a huge index and pass for an empty run. With p1, p2 and p3, a skip of 1
              // leaves p2 and p3; a skip past the end leaves none, and the call succeeds without a
              // message.
              if (req.skip() < 0) return Status{InvalidArgument, "a negative skip"};
              for (size_t i = req.skip(); i < s.projects.size(); ++i)
                ids.push_back(segments(s.projects[i].project.name())[1]);
            }
            int completed = 0;
            for (const std::string& id : ids) {
              ad::ResyncProgress p;
              // The total leaves out skipped projects, and failed ones count as completed too: two
              // ids report 1 of 2 and then 2 of 2.
              p.set_total(static_cast<int>(ids.size()));
              p.set_completed(++completed);
              // An unknown project is reported as such even if `resyncFailures` names it. An empty
              // reason means success and leaves the fail message unset.
              std::string reason = !s.project("projects/" + id)    ? "project not found"
                                   : a.resyncFailures.contains(id) ? a.resyncFailures[id]
                                                                   : "";
              if (!reason.empty()) {
                p.mutable_fail_message()->set_project_id(id);
                p.mutable_fail_message()->set_reason(reason);
              }
              progress.push_back(std::move(p));
            }
          }
          for (const ad::ResyncProgress& p : progress)
            if (!out.send(p)) return Status{1, "the caller went away"};
          return Status{};
        });

  r.add(adminMethod("GetEntityAuditLog"),
        [&s, &a](const google::protobuf::Message& m, const CallInfo& call, Replies& out) {
          const auto& req = static_cast<const ad::GetEntityAuditLogRequest&>(m);
          std::vector<ad::EntityAuditLogEvent> events;
          {
            std::lock_guard lock(s.mu);
            Status st;
            if (!administrator(s, call, st)) return st;
            // Both ends of the range are included and a `to` of 0 means no upper end: 3 to 5 gives
            // 3, 4 and 5, and 3 to 0 gives everything from 3 on. Events keep the order of the log
            // and are not sorted.
            for (const ad::EntityAuditLogEvent& e : a.auditLog)
              if (e.entity_id() == req.entity_id() && e.sequence_nr() >= req.from_sequence_nr() &&
                  (req.to_sequence_nr() == 0 || e.sequence_nr() <= req.to_sequence_nr()))
                events.push_back(e);
          }
          for (const ad::EntityAuditLogEvent& e : events)
            if (!out.send(e)) return Status{1, "the caller went away"};
          // A bounded request is complete here. An open-ended one without a deadline ends too,
          // since the loop below takes its limit from the timeout.
          if (req.to_sequence_nr() != 0 || !call.timeout) return Status{};
          // Followed: open until the caller goes, at its deadline at the latest (a transport that
          // sends a reply whole never sees it go).
          auto until = std::chrono::steady_clock::now() + *call.timeout;
          // Runs without the state's lock, so other methods can work while the call stays open.
          // The log is not read again here: the events sent are those present when the call began.
          while (!out.cancelled() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return Status{1, "the caller went away"};
        });

  // Projections.
  auto projection = [&a](const std::string& name, Status& st) -> ad::Projection* {
    for (ad::Projection& p : a.projections)
      if (p.name() == name) return &p;
    st = {NotFound, "projection " + name + " not found"};
    return nullptr;
  };

  administering<ad::ListProjectionsRequest, ad::ListProjectionsResponse>(
      r, s, adminMethod("ListProjections"),
      [&s, &a](const ad::ListProjectionsRequest& req, const Token&,
               ad::ListProjectionsResponse& out) {
        return s.page(a.projections, req, out.mutable_projections(), out);
      });

  administering<ad::GetProjectionRequest, ad::Projection>(
      r, s, adminMethod("GetProjection"),
      [projection](const ad::GetProjectionRequest& req, const Token&, ad::Projection& out) {
        Status st;
        ad::Projection* p = projection(req.name(), st);
        if (!p) return st;
        out = *p;
        return Status{};
      });

  administering<ad::SetProjectionOffsetRequest, Empty>(
      r, s, adminMethod("SetProjectionOffset"),
      [projection](const ad::SetProjectionOffsetRequest& req, const Token&, Empty&) {
        Status st;
        ad::Projection* p = projection(req.name(), st);
        if (!p) return st;
        // The projection is looked up first, so an unknown name with a negative offset gives
        // NotFound. An offset of 0 is accepted.
        if (req.offset() < 0) return Status{InvalidArgument, "a negative offset"};
        p->set_offset(req.offset());
        return Status{};
      });

  // Pauses (stops) or resumes (starts) a projection.
  auto run = [projection](const std::string& name, ad::ProjectionRunState state) {
    Status st;
    ad::Projection* p = projection(name, st);
    if (!p) return st;
    // Set without looking at the current state, so pausing a stopped projection or resuming a
    // started one succeeds and changes nothing.
    p->set_run_state(state);
    return Status{};
  };
  administering<ad::PauseProjectionRequest, Empty>(
      r, s, adminMethod("PauseProjection"),
      [run](const ad::PauseProjectionRequest& req, const Token&, Empty&) {
        return run(req.name(), ad::STOPPED);
      });
  administering<ad::ResumeProjectionRequest, Empty>(
      r, s, adminMethod("ResumeProjection"),
      [run](const ad::ResumeProjectionRequest& req, const Token&, Empty&) {
        return run(req.name(), ad::STARTED);
      });
}

}  // namespace tests::platform::management
