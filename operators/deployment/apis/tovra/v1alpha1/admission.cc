/*
 * Decides whether a create, update or delete of the Tovra kinds is admitted, and registers the
 * webhooks that put this question. A registered handler turns the request's JSON into an object of
 * its kind and calls the Validate method for the operation; that method gathers name and spec
 * problems, which verdict() folds into one answer. Names are checked on create only, specs on
 * create and update, and deletions always pass. The handlers keep no state between requests.
 */
#include "operators/deployment/apis/tovra/v1alpha1/admission.h"

#include <cctype>

#include "lib/k8s/json.h"
#include "lib/strings/strings.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"
#include "operators/deployment/apis/tovra/v1alpha1/validation.h"

namespace tovra::deployment::v1alpha1 {
namespace field = k8s::field;
namespace {

// The path under which name problems are reported, shared by the kinds that check their name.
const Path kName = Path("metadata").child("name");

// The name's problems first, then the spec's.
Admission verdict(ErrorList name, ErrorList spec) {
  field::append(name, std::move(spec));
  return {{}, field::toAggregate(name)};
}

// The handler of kind T: the object is read for the checks that read it; a deletion is
// accepted whatever the request holds.
template <class T>
AdmissionHandler validatingHandler() {
  return [](const AdmissionRequest& req) -> Admission {
    // Answered before the JSON is read, so an object that can no longer be parsed can still be
    // deleted. An empty T is enough because ValidateDelete looks at no field.
    if (req.operation == Operation::Delete) return T().ValidateDelete();
    auto object = k8s::fromJSON<T>(req.object);
    if (!object)
      return {{}, base::fail(base::wrap("unable to read the object", std::move(object).error()))};
    if (req.operation == Operation::Create) return object->ValidateCreate();
    // Each ValidateUpdate in this file ignores its argument, so a default object is passed and
    // req.oldObject is not parsed. A check that compares old and new would have to read it here
    // first.
    return object->ValidateUpdate(T());
  };
}

template <class T>
base::Result<void> registerWebhook(WebhookRegistry& mgr, std::string_view kind) {
  // T decides how requests are parsed and `kind` only forms the path, so callers must pass the
  // name that belongs to T.
  return mgr.Register(ValidatingWebhookPath(kind), validatingHandler<T>());
}

}  // namespace

std::string ValidatingWebhookPath(std::string_view kind) {
  std::string path = "/validate-";
  // Dots become dashes in the group only: a group "a.b" gives "/validate-a-b-", and the kind
  // "TovraRoute" ends the path as "tovraroute".
  for (char c : Group) path += c == '.' ? '-' : c;
  path += "-" + std::string(Version) + "-";
  path += strings::ToLower(kind);
  return path;
}

Admission TovraService::ValidateCreate() const {
  return verdict(validateLabelWithLength(kName, 50, objectMeta.name), validateSpec());
}
// The name is not checked again: Kubernetes does not let an object be renamed, and an object
// admitted earlier should not become impossible to update because of its name.
Admission TovraService::ValidateUpdate(const TovraService&) const {
  return verdict({}, validateSpec());
}
Admission TovraService::ValidateDelete() const { return {}; }

Admission TovraRoute::ValidateCreate() const {
  return verdict(validateLabel(kName, objectMeta.name), validateSpec());
}
Admission TovraRoute::ValidateUpdate(const TovraRoute&) const {
  return verdict({}, validateSpec());
}
Admission TovraRoute::ValidateDelete() const { return {}; }
// The object it is called on contributes nothing but its type, since the handler builds a fresh
// one for each request.
base::Result<void> TovraRoute::SetupWebhookWithManager(WebhookRegistry& mgr) const {
  return registerWebhook<TovraRoute>(mgr, "TovraRoute");
}

Admission TovraSecret::ValidateCreate() const {
  return verdict(validateLabelWithLength(kName, 60, objectMeta.name), validateSpec());
}
Admission TovraSecret::ValidateUpdate(const TovraSecret&) const {
  return verdict({}, validateSpec());
}
Admission TovraSecret::ValidateDelete() const { return {}; }
base::Result<void> TovraSecret::SetupWebhookWithManager(WebhookRegistry& mgr) const {
  return registerWebhook<TovraSecret>(mgr, "TovraSecret");
}

// Observability settings have no name check.
Admission TovraObservability::ValidateCreate() const { return verdict({}, validateSpec()); }
Admission TovraObservability::ValidateUpdate(const TovraObservability&) const {
  return verdict({}, validateSpec());
}
Admission TovraObservability::ValidateDelete() const { return {}; }
base::Result<void> TovraObservability::SetupWebhookWithManager(WebhookRegistry& mgr) const {
  return registerWebhook<TovraObservability>(mgr, "TovraObservability");
}

}  // namespace tovra::deployment::v1alpha1
