// Replies of the platform's web services whose keys are matched regardless of case.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>
#include "lib/strings/strings.h"

namespace tovra::util {

// The member `key` of `doc`, its name matched regardless of case; null when absent.
inline nlohmann::json jsonMember(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  for (const auto& [name, value] : doc.items())
    if (strings::EqualFold(name, key)) return value;
  return nullptr;
}

}  // namespace tovra::util
