// The admission checks of the kinds, for a cluster's admission control, and the registration
// of their validating webhooks. The webhook server is the platform's; WebhookRegistry is the
// part of it that the kinds use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tovra::deployment::v1alpha1 {

using Warnings = std::vector<std::string>;

// What an admission check answers: warnings for the requester (there are none yet) and, when
// the object is refused, why.
struct Admission {
  Warnings warnings{};
  base::Result<void> verdict{};
};

enum class Operation { Create, Update, Delete };

// One request as the webhook server hands it on: the operation and the object's JSON, with
// the object as it was before for an update.
struct AdmissionRequest {
  Operation operation = Operation::Create;
  std::string object{};
  std::string oldObject{};
};

using AdmissionHandler = std::function<Admission(const AdmissionRequest&)>;

// The webhook facility of a controller manager: it serves each handler under its path and
// turns a refusal into a denial that carries the error's text.
class WebhookRegistry {
 public:
  virtual ~WebhookRegistry() = default;
  virtual base::Result<void> Register(const std::string& path, AdmissionHandler handler) = 0;
};

// Where the validating webhook of `kind` is served: "/validate-", the API group with "-" for
// ".", "-", the version, "-" and the kind in lower case.
std::string ValidatingWebhookPath(std::string_view kind);

}  // namespace tovra::deployment::v1alpha1
