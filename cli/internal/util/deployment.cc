/*
 * Resolves the program's deployment settings at the moment of each call, keeping no state between
 * calls. The accessors differ in the variable they read and the default they pass, and share one
 * helper that picks between the two and trims the result. The registry domains take a further
 * step, which turns the resolved text into a list of suffixes.
 */
#include "cli/internal/util/deployment.h"

#include <string_view>

#include "cli/internal/util/build_settings.h"
#include "lib/strings/strings.h"

namespace tovra::util {
namespace {

// An empty variable counts as unset, so an override cannot blank a setting. Trailing slashes go
// from override and default alike, "host/a//" giving "host/a", while a lone "/" stays.
std::string setting(const Getenv& getenv, const char* env, const char* fallback) {
  std::string s = getenv(env);
  if (s.empty()) s = fallback;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

const char* ProgramVersion() { return build::kVersion; }
std::string ManagementEndpoint(const Getenv& getenv) {
  return setting(getenv, "TOVRA_MANAGEMENT_ENDPOINT", build::kManagementEndpoint);
}
std::string DocsURL(const Getenv& getenv) {
  return setting(getenv, "TOVRA_DOCS_URL", build::kDocsURL);
}
std::string DownloadsURL(const Getenv& getenv) {
  return setting(getenv, "TOVRA_DOWNLOADS_URL", build::kDownloadsURL);
}
std::string ConsoleImage(const Getenv& getenv) {
  return setting(getenv, "TOVRA_CONSOLE_IMAGE", build::kConsoleImage);
}
std::string SupportAddress(const Getenv& getenv) {
  return setting(getenv, "TOVRA_SUPPORT_ADDRESS", build::kSupportAddress);
}
std::string ServiceDomain(const Getenv& getenv) {
  return setting(getenv, "TOVRA_SERVICE_DOMAIN", build::kServiceDomain);
}
std::string RuntimeImageRepository(const Getenv& getenv) {
  return setting(getenv, "TOVRA_RUNTIME_IMAGE", build::kRuntimeImage);
}
std::string ProxyImageRepository(const Getenv& getenv) {
  return setting(getenv, "TOVRA_PROXY_IMAGE", build::kProxyImage);
}
std::string NewRuntimeImageRepository(const Getenv& getenv) {
  return setting(getenv, "TOVRA_NEW_RUNTIME_IMAGE", build::kNewRuntimeImage);
}
std::string LocalConsoleRegistry(const Getenv& getenv, const std::string& fallback) {
  return setting(getenv, "TOVRA_LOCAL_CONSOLE_REGISTRY", fallback.c_str());
}

// Order and duplicates are kept: "a.io, .b.io,," gives ".a.io" and ".b.io". A value of just ","
// gives an empty list, whereas an empty value brings back the default.
std::vector<std::string> RegistryDomains(const Getenv& getenv) {
  std::string list = setting(getenv, "TOVRA_REGISTRY_DOMAINS", build::kRegistryDomains);
  std::vector<std::string> out;
  for (std::string_view item : strings::Split(list, ',')) {
    item = strings::Trim(item, " ");
    // A suffix is matched at a label boundary only, so "example.io" never
    // takes in "badexample.io".
    if (!item.empty())
      out.push_back(item.front() == '.' ? std::string(item) : "." + std::string(item));
  }
  return out;
}

}  // namespace tovra::util
