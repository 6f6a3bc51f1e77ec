// Fuzzes the JSON readers of the resources and the validators behind them. Any input must give
// a value or an error, and a value must settle after one write and read: writing what was read
// back gives the same bytes again. The verdict is a line for each record and mode: its error,
// or that it was read and what its validation said; and what the scheme decoded.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/k8s/json.h"
#include "lib/k8s/scheme.h"
#include "operators/deployment/apis/tovra/v1alpha1/containerregistry.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"
#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"
#include "tests/fuzz/verdict.h"

namespace v1 = tovra::deployment::v1alpha1;

namespace {

using tests::fuzz::Shown;

template <class T>
void settles(std::string_view name, std::string_view text, const k8s::DecodeOptions& options,
             std::string& verdict) {
  verdict += std::string(name) + (options.strict ? " strict: " : ": ");
  auto v = k8s::fromJSON<T>(text, options);
  if (!v) {
    verdict += "error " + Shown(v.error().text(), 160) + "\n";
    return;
  }
  verdict += "read";
  if constexpr (requires { v->Validate(); }) {
    auto valid = v->Validate();
    verdict += valid ? ", valid" : ", invalid: " + Shown(valid.error().text(), 160);
  }
  verdict += "\n";
  // A present zero time or empty list is written as null or left out and reads back absent, so
  // the second write is the fixed point.
  std::string first = k8s::toJSON(*v);
  auto again = k8s::fromJSON<T>(first, options);
  if (!again) tests::fuzz::Broken(std::string(name) + ": what was written does not read back");
  std::string second = k8s::toJSON(*again);
  auto third = k8s::fromJSON<T>(second, options);
  if (!third || k8s::toJSON(*third) != second)
    tests::fuzz::Broken(std::string(name) + ": no fixed point after one write and read");
}

struct Record {
  std::string_view name;
  void (*settles)(std::string_view, std::string_view, const k8s::DecodeOptions&, std::string&);
};

constexpr Record kRecords[] = {
    {"TovraService", settles<v1::TovraService>},
    {"TovraServiceList", settles<v1::TovraServiceList>},
    {"TovraRoute", settles<v1::TovraRoute>},
    {"TovraSecret", settles<v1::TovraSecret>},
    {"TovraStore", settles<v1::TovraStore>},
    {"TovraObservability", settles<v1::TovraObservability>},
    {"ContainerRegistryConfig", settles<v1::ContainerRegistryConfig>},
    {"TovraServiceTombstone", settles<v1::TovraServiceTombstone>},
    {"TovraStoreTombstone", settles<v1::TovraStoreTombstone>},
    {"TovraRouteSpec", settles<v1::TovraRouteSpec>},
    {"TovraObservabilitySpec", settles<v1::TovraObservabilitySpec>},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string verdict;
  for (bool strict : {false, true})
    for (const Record& r : kRecords) r.settles(r.name, text, {.strict = strict}, verdict);
  static const k8s::Scheme scheme = [] {
    k8s::Scheme s;
    (void)v1::AddToScheme(s);
    return s;
  }();
  auto obj = scheme.Decode(text);
  if (!obj) {
    verdict += "scheme: error " + Shown(obj.error().text(), 160);
  } else {
    auto kind = scheme.ObjectKind(**obj);
    verdict += "scheme: " + (kind ? kind->kind : "no kind");
    verdict += scheme.Encode(**obj) ? ", encoded" : ", not encoded";
  }
  tests::fuzz::Verdict(verdict);
  return 0;
}
