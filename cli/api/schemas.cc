/*
 * Takes the address of one message from each generated schema header included here, so that the
 * linker must keep all those object files, then asks the shared registration to put every linked
 * file into the runtime's pool. The first step has its effect at link time, through the references
 * alone; the second does its work at run time. Nothing here returns a value or reports a failure.
 */
#include "cli/api/schemas.h"

#include "cli/api/linked_schemas.h"

#include "tovra/acl.pb.h"
#include "tovra/annotations.pb.h"
#include "tovra/backoffice/backoffice.pb.h"
#include "tovra/backoffice/component/component_backoffice.pb.h"
#include "tovra/backoffice/registry/registry.pb.h"
#include "tovra/backoffice/registry/runtime_registry.pb.h"
#include "tovra/component.pb.h"
#include "tovra/consolegrafanasync/v1alpha/grafana_sync.pb.h"
#include "tovra/datamanagement/v1alpha/data_management.pb.h"
#include "tovra/datamanagement/v1alpha/data_management_admin.pb.h"
#include "tovra/entity.pb.h"
#include "tovra/eventing.pb.h"
#include "tovra/json_schema.pb.h"
#include "tovra/jwt.pb.h"
#include "tovra/keygenerator.pb.h"
#include "tovra/protocol/discovery.pb.h"
#include "tovra/views.pb.h"

namespace tovra::api {

// May be called again: the loop only stores addresses and the registration behind it runs once. A
// header added above needs an entry in the array as well, since the references come from there.
void RegisterDataPlaneSchemas() {
  // One default instance per file is enough to keep the file's object, and
  // with it its descriptor and the static registration of its extensions.
  // The volatile sink keeps the references from being optimised away.
  const google::protobuf::Message* const files[] = {
      &tovra::Acl::default_instance(),
      &tovra::ActionDef::default_instance(),
      &tovra::Eventing::default_instance(),
      &tovra::JwtStaticClaim::default_instance(),
      &tovra::KeyGeneratorMethodOptions::default_instance(),
      &tovra::JsonSchema::default_instance(),
      &tovra::View::default_instance(),
      &tovra::FieldOptions::default_instance(),
      &tovra::EntityMethodOptions::default_instance(),
      &tovra::protocol::Spec::default_instance(),
      &tovra::backoffice::DropViewRequest::default_instance(),
      &tovra::backoffice::component::Component::default_instance(),
      &tovra::backofficeproxy::registry::Service::default_instance(),
      &tovra::backofficeproxy::registry::RegistrationRequest::default_instance(),
      &tovra::datamanagement::v1alpha::Task::default_instance(),
      &tovra::datamanagement::v1alpha::AdminGetTaskRequest::default_instance(),
      &tovra::consolegrafanasync::v1alpha::SyncProjectsProgress::default_instance(),
  };
  // The qualifier applies to the pointer itself, so each store counts as a side effect although
  // nothing reads it.
  static const void* volatile sink;
  for (const auto* m : files) sink = m;
  RegisterLinkedSchemas();
}

}  // namespace tovra::api
