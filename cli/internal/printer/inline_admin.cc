// Inline tables of the administration records: system roles and projections.
#include <fmt/format.h>

#include "cli/internal/printer/enums.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/layouts.h"
#include "cli/internal/printer/records.h"
#include "tovra/admin/v1alpha/admin.pb.h"

namespace tovra::printer::internal {
namespace {

namespace admin = tovra::admin::v1alpha;

// Id and role are parts of the binding's own name: a/b/c/d shows d as the id and b as the role.
// The user id is the second part of a separate name, user_name.
base::Result<void> systemRoleBindings(TextPrinter& w, const Value& v) {
  return inlineTable<admin::SystemRoleBinding>(
      w, v.rows<admin::SystemRoleBinding>(), "ID\tROLE\tEMAIL\tUSER ID\tMFA ENABLED\t",
      [](const admin::SystemRoleBinding& b) {
        return textf("{}\t{}\t{}\t{}\t{}\t\n", segment(b.name(), 3), segment(b.name(), 1),
                     b.email(), segment(b.user_name(), 1), b.mfa_enabled());
      });
}

base::Result<void> usersWithSystemRoles(TextPrinter& w, const Value& v) {
  return inlineTable<UserSystemRoles>(
      w, v.rows<UserSystemRoles>(), "EMAIL\tUSER ID\tROLES\tMFA ENABLED\t",
      [](const UserSystemRoles& u) {
        std::vector<std::string> roles;
        // Only the second part of each binding name is kept, so a/r1/c and a/r2/d show as "r1,
        // r2". Order and repeated roles stay as they come.
        for (const std::string& r : u.RoleBindings) roles.push_back(segment(r, 1));
        return textf("{}\t{}\t{}\t{}\t\n", u.Email, segment(u.UserName, 1), joined(roles, ", "),
                     u.MfaEnabled);
      });
}

base::Result<void> projections(TextPrinter& w, const Value& v) {
  return inlineTable<admin::Projection>(
      w, v.rows<admin::Projection>(), "ID\tSTATE\tOFFSET\tERROR OFFSET\tERROR SINCE\tERROR TIMES\t",
      [&w](const admin::Projection& p) {
        std::string errorOffset, since, times;
        // The error cells are filled only while the projection has not yet reached the offset of
        // its last error: at offset 40 an error at 41 is shown, and from 41 on the three cells are
        // empty. They are strings so that they can be empty and need not show 0.
        if (p.offset() < p.last_error_offset()) {
          errorOffset = textf("{}", p.last_error_offset());
          since = ageOf(w, p.has_last_error_since(), p.last_error_since());
          times = textf("{}", p.last_error_times());
        }
        return textf("{}\t{}\t{}\t{}\t{}\t{}\t\n", segment(p.name(), 1),
                     enumName(admin::ProjectionRunState_descriptor(), p.run_state()), p.offset(),
                     errorOffset, since, times);
      });
}

base::Result<void> systemRoles(TextPrinter& w, const Value& v) {
  return inlineTable<SystemRole>(w, v.rows<SystemRole>(), "NAME\t",
                                 [](const SystemRole& r) { return textf("{}\t\n", r.Name); });
}

}  // namespace

// Ties the list types to the tables above. There are no entries for single records, and the
// functions rely on that by reading v.rows directly.
void adminLayouts(LayoutTable& t) {
  t.push_back({listOf<admin::SystemRoleBinding>(), systemRoleBindings});
  t.push_back({listOf<UserSystemRoles>(), usersWithSystemRoles});
  t.push_back({listOf<admin::Projection>(), projections});
  t.push_back({listOf<SystemRole>(), systemRoles});
}

}  // namespace tovra::printer::internal
