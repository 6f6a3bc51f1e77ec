// Semantic versions (semver.org 2.0.0) with an optional leading "v", as the
// program's releases and the local runtime's tags are written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace semver {

struct SemVer {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string PreRelease;  // without the "-"
  std::string BuildMeta;   // without the "+"; plays no part in ordering
  std::string OriginalStr;

  // -1, 0 or 1 as this version ranks below, equal to or above `other`.
  int Compare(const SemVer& other) const;
};

// Fails with "invalid Semantic Version string: TEXT".
base::Result<SemVer> ParseFrom(std::string_view text);

// Precedence of two pre-release texts: dot-separated identifiers compared from
// the left, numeric ones by value and below alphanumeric ones, a longer list
// above its prefix, and no pre-release above any.
int ComparePreRelease(std::string_view a, std::string_view b);

}  // namespace semver
