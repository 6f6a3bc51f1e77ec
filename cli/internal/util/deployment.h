// Where the platform lives. Each address has a build-time default and can be
// pointed elsewhere by an environment variable, which is how the tests and
// `./dev try` aim the program at the loopback test platform. The variables
// are read through `getenv` (the program's `App::getenv`), so a test sets
// them for one run without touching its own process.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tovra::util {

// The value of an environment variable, "" when unset.
using Getenv = std::function<std::string(const std::string&)>;

// The program's version, "2.0.61" in this release.
const char* ProgramVersion();

// host:port of the public management API (TOVRA_MANAGEMENT_ENDPOINT).
std::string ManagementEndpoint(const Getenv& getenv);
// Base address of the documentation site, without a trailing "/" (TOVRA_DOCS_URL).
std::string DocsURL(const Getenv& getenv);
// Base address of the download site, without a trailing "/" (TOVRA_DOWNLOADS_URL).
std::string DownloadsURL(const Getenv& getenv);
// Repository of the local console image (TOVRA_CONSOLE_IMAGE).
std::string ConsoleImage(const Getenv& getenv);
// Repositories of the runtime images: the runtime (TOVRA_RUNTIME_IMAGE), the
// older proxy runtime (TOVRA_PROXY_IMAGE) and the runtime on the newer
// registry (TOVRA_NEW_RUNTIME_IMAGE).
std::string RuntimeImageRepository(const Getenv& getenv);
std::string ProxyImageRepository(const Getenv& getenv);
std::string NewRuntimeImageRepository(const Getenv& getenv);
// host:port of the local console's registry (TOVRA_LOCAL_CONSOLE_REGISTRY),
// `fallback` when unset.
std::string LocalConsoleRegistry(const Getenv& getenv, const std::string& fallback);
// Address users write to for help (TOVRA_SUPPORT_ADDRESS).
std::string SupportAddress(const Getenv& getenv);
// The platform's internal cluster domain, which the back-office proxy expects
// after "<service>.<project>.svc." (TOVRA_SERVICE_DOMAIN).
std::string ServiceDomain(const Getenv& getenv);
// The domains the platform's container registries are served under, each
// beginning with "." (TOVRA_REGISTRY_DOMAINS, comma-separated).
std::vector<std::string> RegistryDomains(const Getenv& getenv);

}  // namespace tovra::util
