#include "cli/internal/util/deployment.h"

#include <cstdlib>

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
std::string SupportAddress() { return setting("TOVRA_SUPPORT_ADDRESS", build::kSupportAddress); }
std::string ServiceDomain() { return setting("TOVRA_SERVICE_DOMAIN", build::kServiceDomain); }

}  // namespace tovra::util
