// A project's regions in the cache file: plain JSON of the message fields
// under their schema names, zero values left out, enumerations as numbers.
// Read on every regional command, so straight into the record, without the
// schema's descriptors (whose first use builds the whole descriptor pool).
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/internal/config/config.h"
#include "lib/base/depth.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::config {
namespace {

using projects::v1alpha::Region;
using JSON = nlohmann::ordered_json;

// Long enough that a command need not list regions again on every run, short
// enough that a region added to a project shows up the next day.
constexpr auto kRegionCacheLifetime = std::chrono::hours(24);

// The fields of Region in the schema's order: a text or a flag by its
// accessors, or the enumeration (neither).
struct Field {
  std::string_view name;
  const std::string& (Region::*text)() const = nullptr;
  void (Region::*setText)(const std::string&) = nullptr;
  bool (Region::*flag)() const = nullptr;
  void (Region::*setFlag)(bool) = nullptr;
};
const Field kFields[] = {
    {"name", &Region::name, &Region::set_name},
    {"endpoint", &Region::endpoint, &Region::set_endpoint},
    {"certificate_authority", &Region::certificate_authority, &Region::set_certificate_authority},
    {.name = "insecure_skip_tls_verify",
     .flag = &Region::insecure_skip_tls_verify,
     .setFlag = &Region::set_insecure_skip_tls_verify},
    {"web_endpoint", &Region::web_endpoint, &Region::set_web_endpoint},
    {"ingress_cname_address", &Region::ingress_cname_address, &Region::set_ingress_cname_address},
    {"apps_domain_name", &Region::apps_domain_name, &Region::set_apps_domain_name},
    {"grafana_metrics_hostname", &Region::grafana_metrics_hostname,
     &Region::set_grafana_metrics_hostname},
    {"container_registry", &Region::container_registry, &Region::set_container_registry},
    {"backoffice_proxy_hostname", &Region::backoffice_proxy_hostname,
     &Region::set_backoffice_proxy_hostname},
    {"api_host", &Region::api_host, &Region::set_api_host},
    {.name = "region_type"},
    {"provider", &Region::provider, &Region::set_provider},
    {"data_center", &Region::data_center, &Region::set_data_center},
    {.name = "primary", .flag = &Region::primary, .setFlag = &Region::set_primary},
};

JSON encode(const Region& r) {
  JSON out = JSON::object();
  for (const Field& f : kFields) {
    std::string name(f.name);
    if (f.text) {
      if (const std::string& v = (r.*f.text)(); !v.empty()) out[name] = v;
    } else if (f.flag) {
      if ((r.*f.flag)()) out[name] = true;
    } else if (r.region_type() != 0) {
      out[name] = static_cast<int32_t>(r.region_type());
    }
  }
  return out;
}

bool int32Of(const JSON& v, int32_t& out) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    out = static_cast<int32_t>(u);
    return true;
  }
  auto s = v.get<int64_t>();
  if (s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max())
    return false;
  out = static_cast<int32_t>(s);
  return true;
}

// Unknown keys and nulls are passed over; a value of the wrong kind fails.
bool decode(const JSON& j, Region& r) {
  if (!j.is_object()) return false;
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    for (const Field& f : kFields) {
      if (key != f.name) continue;
      if (f.text) {
        if (!v.is_string()) return false;
        (r.*f.setText)(v.get_ref<const std::string&>());
      } else if (f.flag) {
        if (!v.is_boolean()) return false;
        (r.*f.setFlag)(v.get<bool>());
      } else {
        int32_t n;
        if (!int32Of(v, n)) return false;
        // A number the schema does not name is kept, as the enumeration is open.
        r.set_region_type(static_cast<projects::v1alpha::RegionType>(n));
      }
      break;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<projects::v1alpha::Region>> Config::GetRegionCache(
    const names::ProjectName& project) const {
  std::string id = project.ID();
  auto expiry = parseTimestamp(GetCache(id + "-regions-expiry"));
  if (!expiry || *expiry < Now()) return std::nullopt;
  std::string text = GetCache(id + "-regions");
  // A cache that nests too deep is no list of regions, as one that is no JSON.
  if (text.empty() || !base::CheckJSONDepth(text)) return std::nullopt;
  JSON list = JSON::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) return std::nullopt;
  std::vector<projects::v1alpha::Region> regions;
  for (const JSON& item : list) {
    if (!decode(item, regions.emplace_back())) return std::nullopt;
  }
  return regions;
}

base::Result<void> Config::SetRegionCache(const names::ProjectName& project,
                                          const std::vector<projects::v1alpha::Region>& regions) {
  ContextCache* c = selectedCache();
  if (!c) return base::failf("context is unset");
  JSON list = JSON::array();
  for (const projects::v1alpha::Region& region : regions) list.push_back(encode(region));
  std::string text;
  try {
    text = list.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::failf("unable to encode regions: {}", e.what());
  }
  std::string id = project.ID();
  c->Values[id + "-regions"] = std::move(text);
  c->Values[id + "-regions-expiry"] = formatTimestampSeconds(Now() + kRegionCacheLifetime);
  return saveCache();
}

}  // namespace tovra::config
