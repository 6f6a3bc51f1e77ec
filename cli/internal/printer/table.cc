#include "cli/internal/printer/table.h"

#include <unordered_map>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "cli/internal/names/names.h"
#include "cli/internal/printer/enums.h"
#include "cli/internal/printer/format.h"
#include "operators/deployment/apis/tovra/v1alpha1/common.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"

namespace tovra::printer {
namespace {

namespace v1 = deployment::v1alpha1;

std::unordered_map<std::type_index, std::unique_ptr<TextFormatter>>& registry() {
  static auto* r = new std::unordered_map<std::type_index, std::unique_ptr<TextFormatter>>();
  return *r;
}

// Set by whoever last changed a resource in another region.
std::string syncAnnotation() { return fmt::format("multi-region-sync.{}/updated-by", v1::Group); }

const v1::SyncableResource* resourceOf(const Cell& value) {
  const auto* r = std::get_if<Cell::Resource>(&value.data());
  return r ? *r : nullptr;
}

std::string updatedBy(const v1::SyncableResource& r) {
  auto it = r.GetAnnotations().find(syncAnnotation());
  return it == r.GetAnnotations().end() ? "" : it->second;
}

}  // namespace

void registerTextFormatter(std::type_index rowType, std::unique_ptr<TextFormatter> f) {
  registry()[rowType] = std::move(f);
}

TextFormatter* findTextFormatter(std::type_index rowType) {
  registerResultTables();
  auto it = registry().find(rowType);
  return it == registry().end() ? nullptr : it->second.get();
}

std::string defaultStringFormat(const Cell& value, const std::string& defaultValue,
                                TextPrinter& w) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Cell::None>) {
          return defaultValue;
        } else if constexpr (std::is_same_v<T, Cell::Absent>) {
          return "";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("{:.2f}", v);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, Cell::Timestamp>) {
          return ageOfSeconds(w.now(), v.seconds);
        } else if constexpr (std::is_same_v<T, Cell::Time>) {
          return timeAsAge(w.now(), v.t);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return fmt::format("[{}]", fmt::join(v, " "));
        } else if constexpr (std::is_same_v<T, Cell::Lazy>) {
          return v.text(w);
        } else {
          return v ? v->GetName() : "<nil>";
        }
      },
      value.data());
}

bool takesPartInSync(const Cell& value) {
  const v1::SyncableResource* r = resourceOf(value);
  if (!r) return false;
  return r->GetResourceSyncStatus() || r->isRegional() || !updatedBy(*r).empty();
}

std::string syncStatusText(const Cell& value) {
  const v1::SyncableResource* r = resourceOf(value);
  if (!r) return "";
  if (r->isRegional()) return "Regional";
  if (const v1::ResourceSyncStatus* status = r->GetResourceSyncStatus()) {
    std::vector<std::string> failed;
    if (status->regions)
      for (const v1::RegionSyncStatus& region : *status->regions)
        if (!region.lastSyncStatus)
          failed.push_back(fmt::format("{}: {}", region.name, region.reason));
    if (failed.empty()) return "Synced";
    return ellipsize(fmt::format("Not synced ({})", fmt::join(failed, ", ")), 50);
  }
  std::string by = updatedBy(*r);
  if (!by.empty()) return "Synced from " + by;
  return "";
}

std::string resourceNameField(const names::ResourceName& type, std::string_view field,
                              const std::string& text) {
  return type.Extractor(field).Extract(text);
}

std::string enumName(const google::protobuf::EnumDescriptor* type, int number) {
  if (const google::protobuf::EnumValueDescriptor* v = type->FindValueByNumber(number))
    return v->name();
  return fmt::format("{}", number);
}

std::string truncateText(const std::string& text, std::size_t n) { return ellipsize(text, n); }

}  // namespace tovra::printer
