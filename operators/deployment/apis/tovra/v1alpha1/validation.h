// The validators shared by the kinds' checks. Each returns the field errors of one value, none
// when it passes; none changes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/k8s/field.h"

namespace tovra::deployment::v1alpha1 {

using k8s::field::ErrorList;
using k8s::field::Path;

// Required when empty; Too long beyond `maxLength` bytes; otherwise the DNS-1035 label check.
ErrorList validateLabelWithLength(const Path& path, int maxLength, std::string_view value);
// Required when empty; otherwise the DNS-1035 label check, with its limit of 63.
ErrorList validateLabel(const Path& path, std::string_view value);
// Required when empty; otherwise the configuration-key check.
ErrorList validateSecretKey(const Path& path, std::string_view key);
// A secret name (a label of at most 60 characters) under path.name and a key under path.key.
ErrorList validateTovraSecretKeyRef(const Path& path, std::string_view name, std::string_view key);
// One Invalid error per message, each with `value`.
ErrorList toErrorList(const Path& path, const k8s::field::Value& value,
                      const std::vector<std::string>& messages);
// An IPv4 address or a DNS-1123 subdomain.
ErrorList validateHostOrIPv4(const Path& path, std::string_view host);
// A URL reference, which may be relative; the parse error names what is wrong.
ErrorList validateURL(const Path& path, std::string_view text);

// Why `text` is not a URL reference, as `parse "text": reason`; nothing when it is one.
std::optional<std::string> urlParseError(std::string_view text);

// The text read as a 32-bit float: the value, or nothing when it is not a number. A number
// beyond the type's range reads as an infinity of its sign and also counts as not a number.
struct Float32 {
  float value = 0;
  bool ok = false;
};
Float32 parseFloat32(std::string_view text);

}  // namespace tovra::deployment::v1alpha1
