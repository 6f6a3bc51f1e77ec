// Replies of the platform's web services whose keys are matched regardless of case.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovra::util {

// The member `key` of `doc`, its name matched regardless of case; null when absent.
inline nlohmann::json jsonMember(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  for (const auto& [name, value] : doc.items())
    if (name.size() == key.size() &&
        std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  return nullptr;
}

}  // namespace tovra::util
