#include "cli/internal/command/update.h"

#include <fmt/format.h>

#include <charconv>
#include <ostream>

#include "cli/internal/config/config.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/util/deployment.h"
#include "lib/http/http.h"
#include "lib/semver/semver.h"
#include "lib/strings/strings.h"

namespace tovra::command {
namespace {

// The files asked for hold a version string; a longer reply is no such file.
constexpr std::size_t kMaxVersionFile = 64 << 10;

// One GET over verified TLS, limited by --timeout; redirects go to HTTPS only.
base::Result<http::Reply> httpsGet(const App& app, const std::string& url) {
  return http::Fetch({.url = url,
                      .caFile = app.getenv("SSL_CERT_FILE"),
                      .proxy = http::Proxy::FromEnvironment,
                      .timeout = std::chrono::ceil<std::chrono::milliseconds>(app.flags.timeout)},
                     kMaxVersionFile);
}

// A release that cannot be ordered (not a semantic version) counts as newer
// unless it begins with the running version.
bool isNewer(std::string_view latest, std::string_view current) {
  auto l = semver::ParseFrom(latest), c = semver::ParseFrom(current);
  if (l && c) return l->Compare(*c) > 0;
  return !latest.starts_with(current);
}

}  // namespace

void checkVersionUpdate(App& app, config::Config& conf, std::string_view programVersion,
                        const cmdline::Command& cmd) {
  if (programVersion.find("dev") != std::string_view::npos) return;
  if (cmd.notices == cmdline::Notices::Never) return;
  if (cmd.notices != cmdline::Notices::EveryRun && !(conf.Now() > conf.VersionCheckExpireDate()))
    return;
  auto latest = getLatestVersion(app);
  // A failed lookup waits for tomorrow too; an unsaved date only means another try.
  (void)conf.UpdateVersionCheckExpireDate();
  if (latest) compareVersion(app, *latest, programVersion);
}

base::Result<std::string> getLatestVersion(App& app) {
  auto response = httpsGet(app, util::DownloadsURL(app.getenv) + "/latest/version.txt");
  if (!response) {
    // The failure may quote the site: a redirect's target, the host it named.
    app.io.err << printer::escapeAllControls(response.error().text()) << "\n";
    return base::fail(response.error());
  }
  if (response->code != 200) {
    base::Error e(printer::textf("error fetching current version: {}", response->status));
    app.io.err << e.text() << "\n";
    return base::fail(std::move(e));
  }
  return std::string(strings::Trim(response->body, "\n"));
}

int extractMajor(std::ostream& err, std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  bool plus = major.starts_with('+');
  std::string_view digits = plus ? major.substr(1) : major;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc() && end == digits.data() + digits.size() &&
      !(plus && digits.starts_with('-')))
    return value;
  std::string_view why =
      ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  err << printer::textf("Unable to parse version {} (parsing \"{}\": {})\n", version, major, why);
  return -1;
}

void compareVersion(App& app, std::string_view latest, std::string_view current) {
  int latestMajor = extractMajor(app.io.err, latest);
  if (latestMajor > 0 && extractMajor(app.io.err, current) < latestMajor)
    app.io.err << "The Tovra CLI needs to be updated.\n";
  // The words as typed, not the parsed setting: "-vq" and "--quiet=true" leave the notice on.
  for (const std::string& word : app.commandLine)
    if (word == "--quiet" || word == "-q") return;
  if (!isNewer(latest, current)) return;
  app.io.err << printer::textf(
      "\nThere is a new version of Tovra ({})! You can find the download instructions on {}\n\n",
      latest, util::DocsURL(app.getenv) + "/getting-started/install-cli.html");
}

base::Result<std::string> GetLatestRuntimeVersion(const App& app, const config::Config& conf) {
  std::string host = conf.GetConfig("api-server-host");
  if (host.empty()) host = util::ManagementEndpoint(app.getenv);
  host = host.substr(0, host.find(':'));
  http::Reply response = TRY(httpsGet(app, "https://" + host + "/local-proxy/latest-tag.txt"));
  if (response.code != 200)
    return base::failf("error fetching current Tovra runtime version: {}", response.status);
  return std::string(strings::Trim(response.body, "\n"));
}

}  // namespace tovra::command
