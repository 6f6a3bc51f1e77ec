// Checks of names and values that commands take from the user before they
// send anything. The list forms report every problem (empty when fine); the
// others the first one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tovra::command {

// A name that a service may be given as an environment variable.
std::vector<std::string> ValidateEnvironmentVariableName(std::string_view name);
// A data key of a secret.
std::vector<std::string> ValidateSecretKeyName(std::string_view key);

base::Result<void> validateServiceNameAsDNS1123Label(std::string_view name);
// A container image reference: [registry/][repository/]image[:tag|@digest],
// blanks around it ignored.
base::Result<void> validateImagePath(std::string_view reference);
// A cloud service-account key file: a JSON object of strings whose
// "private_key" holds an unencrypted PKCS #8 key in PEM. Nothing of the key
// appears in an error.
base::Result<void> validateGcpKey(std::string_view content);

}  // namespace tovra::command
