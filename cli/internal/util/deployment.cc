#include "cli/internal/util/deployment.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "cli/internal/util/build_settings.h"

namespace tovra::util {
namespace {

std::string setting(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  std::string s = v && *v ? v : fallback;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

const char* ProgramVersion() { return build::kVersion; }
std::string ManagementEndpoint() {
  return setting("TOVRA_MANAGEMENT_ENDPOINT", build::kManagementEndpoint);
}
std::string DocsURL() { return setting("TOVRA_DOCS_URL", build::kDocsURL); }
std::string DownloadsURL() { return setting("TOVRA_DOWNLOADS_URL", build::kDownloadsURL); }
std::string ConsoleImage() { return setting("TOVRA_CONSOLE_IMAGE", build::kConsoleImage); }
std::string RuntimeImage() { return setting("TOVRA_RUNTIME_IMAGE", build::kRuntimeImage); }
std::string ProxyImage() { return setting("TOVRA_PROXY_IMAGE", build::kProxyImage); }
std::string NewRuntimeImage() {
  return setting("TOVRA_NEW_RUNTIME_IMAGE", build::kNewRuntimeImage);
}
std::string SupportAddress() { return setting("TOVRA_SUPPORT_ADDRESS", build::kSupportAddress); }
std::string ServiceDomain() { return setting("TOVRA_SERVICE_DOMAIN", build::kServiceDomain); }

std::vector<std::string> RegistryDomains() {
  std::string list = setting("TOVRA_REGISTRY_DOMAINS", build::kRegistryDomains);
  std::vector<std::string> out;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = std::min(list.find(',', start), list.size());
    std::string_view item = std::string_view(list).substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // A suffix is matched at a label boundary only, so "example.io" never
    // takes in "badexample.io".
    if (!item.empty())
      out.push_back(item.front() == '.' ? std::string(item) : "." + std::string(item));
    start = comma + 1;
  }
  return out;
}

}  // namespace tovra::util
