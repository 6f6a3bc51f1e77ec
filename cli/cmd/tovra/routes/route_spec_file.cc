// The route spec file: the YAML form in which a route is exported, edited and
// read back. Apart from the commands because its reader needs the field
// tables of the route records.
#include <string>
#include <utility>

#include "cli/cmd/tovra/routes/route_options.h"
#include "cli/internal/config/files.h"
#include "lib/k8s/yaml.h"
#include "operators/deployment/apis/tovra/v1alpha1/route_fields.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// The spec of a route spec file; `path` is empty for edited text.
base::Result<void> readRouteSpec(v1::TovraRoute& route, std::string_view bytes,
                                 const std::string& path) {
  std::string file = path.empty() ? "" : " file " + path;
  std::string context = path.empty() ? "" : " " + path;
  // Whether the text is YAML at all, then whether its values make a route's spec.
  if (auto yaml = yamljson::ToJSON(bytes, yamljson::Shape{}, yamljson::Mode::lenient); !yaml)
    return base::fail(base::wrapf(yaml.error(), "error parsing YAML{}: {}", file));
  auto doc = yamljson::ToJSON(bytes, k8s::yamlShape<v1::TovraRouteSpec>(), yamljson::Mode::lenient);
  if (!doc)
    return base::fail(base::wrapf(doc.error(), "error parsing route from YAML{}: {}", context));
  auto spec = k8s::fromJSON<v1::TovraRouteSpec>(*doc);
  if (!spec)
    return base::fail(base::wrapf(spec.error(), "error parsing route from YAML{}: {}", context));
  // The file never decides whether the route is global or regional.
  spec->resourceSync = route.spec.resourceSync;
  route.spec = std::move(*spec);
  return {};
}

}  // namespace

base::Result<std::string> routeSpecToYAML(const v1::TovraRouteSpec& spec) {
  v1::TovraRouteSpec copy = spec;
  copy.resourceSync.reset();
  return k8s::toYAML(copy);
}

base::Result<void> readRouteSpecFromFile(v1::TovraRoute& route, const std::string& path) {
  auto bytes = config::readFile(path, config::kMaxDescriptor);
  if (!bytes) return base::fail(base::wrapf(bytes.error(), "unable to read file {}: {}", path));
  return readRouteSpec(route, *bytes, path);
}

base::Result<void> yamlBytesToRoute(v1::TovraRoute& route, std::string_view bytes) {
  return readRouteSpec(route, bytes, "");
}

}  // namespace tovra::cmd
