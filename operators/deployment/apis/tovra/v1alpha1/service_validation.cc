/*
 * Checks a service's spec and gathers the problems it finds, without stopping at the first.
 * TovraService::validateSpec walks the spec in a fixed order and hands each block, with its path,
 * to a helper that appends to one shared error list. The helpers return nothing, so the list is
 * the only channel for results, and optional blocks are passed on only when set. Validate then
 * folds the list into a single result.
 */
#include <set>

#include "lib/k8s/validation.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"
#include "operators/deployment/apis/tovra/v1alpha1/validation.h"

namespace tovra::deployment::v1alpha1 {
namespace field = k8s::field;
namespace {

// Checks each variable by itself and its name against the earlier ones. The set holds views into
// env's own strings, which is sound because env is not changed while the function runs.
void validateEnv(const Path& path, const std::vector<TovraEnvVar>& env, ErrorList& errs) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < env.size(); ++i) {
    const TovraEnvVar& e = env[i];
    Path p = path.index(i);
    if (e.name.empty()) {
      errs.push_back(field::Required(p.child("name")));
    } else {
      // A malformed name also goes into the set, so a bad name used twice is reported as malformed
      // both times and as a duplicate the second time.
      field::append(errs,
                    toErrorList(p.child("name"), e.name, k8s::validation::IsEnvVarName(e.name)));
      if (!names.insert(e.name).second) errs.push_back(field::Duplicate(p.child("name"), e.name));
    }
    bool hasValue = !e.value.empty(), hasValueFrom = e.valueFrom.has_value();
    if (!hasValue && !hasValueFrom) {
      errs.push_back(field::Invalid(p, field::Value::omitted(),
                                    "either a value or valueFrom must be defined for environment "
                                    "variables."));
      // Without a valueFrom there is no reference left to check.
      continue;
    }
    if (hasValue && hasValueFrom)
      errs.push_back(
          field::Invalid(p, field::Value::omitted(), "cannot specify both value and valueFrom."));
    // A variable with both sources has its error recorded above and still gets its reference
    // checked here.
    if (!hasValueFrom) continue;
    Path ref = p.child("valueFrom", "secretKeyRef");
    const auto& selector = e.valueFrom->secretKeyRef;
    if (!selector) {
      errs.push_back(field::Required(ref));
    } else {
      field::append(errs, validateTovraSecretKeyRef(ref, selector->name, selector->key));
    }
  }
}

// Paths are compared as exact text, so "/etc" and "/etc/" count as two different mounts. Empty or
// relative paths are reported for that alone and never enter the set.
void validateVolumeMounts(const Path& path, const std::vector<TovraVolumeMount>& mounts,
                          ErrorList& errs) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const TovraVolumeMount& m = mounts[i];
    Path p = path.index(i);
    Path mountPath = p.child("mountPath");
    if (m.mountPath.empty()) {
      errs.push_back(field::Required(mountPath));
    } else if (!m.mountPath.starts_with("/")) {
      errs.push_back(field::Invalid(mountPath, m.mountPath,
                                    "mount paths must be absolute paths, ie, starting with a /"));
    } else if (!seen.insert(m.mountPath).second) {
      errs.push_back(field::Duplicate(mountPath, m.mountPath));
    }
    if (!m.secret) {
      errs.push_back(field::Required(p.child("secret")));
      // The checks below dereference the secret, so a mount without one must stop here.
      continue;
    }
    // Reported under "name", the field's name in the object model's own volume source.
    field::append(errs,
                  validateLabelWithLength(p.child("secret", "name"), 60, m.secret->secretName));
    const auto& mode = m.secret->defaultMode;
    // The upper limit is octal, 511 in decimal: 420, which is 0644, passes, while a decimal 644 is
    // refused.
    if (mode && (*mode < 0 || *mode > 0777))
      errs.push_back(field::Invalid(p.child("secret", "defaultMode"), *mode,
                                    "must be a valid unix file mode, from 0 to 0777"));
  }
}

void validateContainers(const Path& path, const std::optional<std::vector<TovraContainer>>& list,
                        ErrorList& errs) {
  // This return also protects the call to front() below, which needs a non-empty list.
  if (!list || list->empty()) {
    errs.push_back(field::Required(path));
    return;
  }
  // Extra containers are counted but not inspected: a list of three gives one TooMany error with 3
  // and 1, and then only the first is checked.
  if (list->size() > 1) errs.push_back(field::TooMany(path, int(list->size()), 1));
  const TovraContainer& c = list->front();
  Path p = path.index(0);
  if (c.image.empty()) errs.push_back(field::Required(p.child("image"), "a docker image"));
  validateEnv(p.child("env"), c.env, errs);
  validateVolumeMounts(p.child("volumeMounts"), c.volumeMounts, errs);
}

// The path passed in already ends in keys, so the second entry reports under spec.jwt.keys[1].
void validateJWT(const Path& path, const TovraServiceJWTConfig& jwt, ErrorList& errs) {
  if (!jwt.keys) return;
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < jwt.keys->size(); ++i) {
    const TovraServiceJWTKey& k = (*jwt.keys)[i];
    Path p = path.index(i);
    // Keys with an empty id stay out of the set; two of them give two Required errors and no
    // Duplicate.
    if (k.keyID.empty()) {
      errs.push_back(field::Required(p.child("keyId")));
    } else if (!ids.insert(k.keyID).second) {
      errs.push_back(field::Duplicate(p.child("keyId"), k.keyID));
    }
    // One element that holds a dot; its text reads as the two names would.
    field::append(errs, validateLabelWithLength(p.child("secret.name"), 60, k.secret.name));
    if (k.algorithm.empty()) errs.push_back(field::Required(p.child("algorithm")));
  }
}

// Checks each bound against 1 to 10, then the two against each other. With a minimum of 5 and a
// maximum of 3, both are in range and only the order is reported, on minInstances. With a minimum
// of 2 and a maximum of 0, only the maximum's range is.
void validateAutoscaling(const Path& path, const Autoscaling& a, ErrorList& errs) {
  constexpr int kMin = 1, kMax = 10;
  auto inRange = [&](const Path& p, std::int32_t n) {
    if (n < kMin || n > kMax)
      errs.push_back(field::Invalid(p, n, k8s::validation::InclusiveRangeError(kMin, kMax)));
  };
  if (a.maxInstances) inRange(path.child("maxInstances"), *a.maxInstances);
  // The comparison below needs a minimum, so nothing is left to check without one.
  if (!a.minInstances) return;
  inRange(path.child("minInstances"), *a.minInstances);
  // A maximum of 0 is already wrong on its own; comparing with it would only repeat that.
  if (a.maxInstances && *a.maxInstances > 0 && *a.maxInstances < *a.minInstances)
    errs.push_back(field::Invalid(path.child("minInstances"), *a.minInstances,
                                  "Autoscaling min instances must be less than or equal to max "
                                  "instances"));
}

void validateReplication(const Path& path, const TovraServiceReplication& r, ErrorList& errs) {
  // An empty mode is refused too: once the replication block is present, it must name its mode.
  if (r.mode != "none" && r.mode != "replicated-read" && r.mode != "replicated-write")
    errs.push_back(field::NotSupported(path.child("mode"), r.mode,
                                       {"none", "replicated-read", "replicated-write"}));
  if (!r.replicatedRead) return;
  // Reported on the block as a whole, with an empty text as the offending value. The selection
  // mode below is still checked, so one spec can give both errors.
  if (r.mode != "replicated-read")
    errs.push_back(field::Invalid(path.child("replicatedRead"), "",
                                  "Replicated read configuration may only be set when using "
                                  "replicated-read replication mode"));
  const std::string& selection = r.replicatedRead->primarySelectionMode;
  // Unlike the replication mode, this may be left empty.
  if (!selection.empty() && selection != "static" && selection != "dynamic")
    errs.push_back(field::NotSupported(path.child("replicatedRead", "primarySelectionMode"),
                                       selection, {"static", "dynamic"}));
}

}  // namespace

// The order of the calls is the order of the errors callers see. The tests on the optionals must
// come before each dereference, and a missing block is no error, except for containers, whose
// helper takes the optional itself and reports its absence.
ErrorList TovraService::validateSpec() const {
  ErrorList errs;
  Path path("spec");
  validateContainers(path.child("containers"), spec.containers, errs);
  if (spec.jwt) validateJWT(path.child("jwt", "keys"), *spec.jwt, errs);
  if (spec.resources && spec.resources->autoscaling)
    validateAutoscaling(path.child("resources", "autoscaling"), *spec.resources->autoscaling, errs);
  if (spec.replication) validateReplication(path.child("replication"), *spec.replication, errs);
  return errs;
}

base::Result<void> TovraService::Validate() const { return field::toAggregate(validateSpec()); }

}  // namespace tovra::deployment::v1alpha1
