#include "cli/internal/command/update.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <ostream>

#include "cli/internal/config/config.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/util/deployment.h"
#include "lib/semver/semver.h"
#include "lib/strings/strings.h"

namespace tovra::command {
namespace {

struct TextResponse {
  long code = 0;
  std::string status;  // "503 Service Unavailable"
  std::string body;
};

size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Keeps the status line of the last response, so a redirect's is replaced.
size_t readHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    std::string_view status = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!status.empty() && (status.back() == '\n' || status.back() == '\r'))
      status.remove_suffix(1);
    *static_cast<std::string*>(out) = status;
  }
  return size * n;
}

// One GET over verified TLS; redirects are followed, to HTTPS addresses only.
base::Result<TextResponse> httpsGet(const App& app, const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::failf("Get \"{}\": unable to start the request", url);
  CURL* c = curl.get();
  TextResponse r;
  char problem[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, problem);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // HTTP/1.1 keeps the reason phrase of the status line for the messages.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  auto timeout = std::chrono::ceil<std::chrono::milliseconds>(app.flags.timeout).count();
  if (timeout > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(timeout));
  std::string caFile = app.getenv("SSL_CERT_FILE");
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.status);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string_view why = *problem ? problem : curl_easy_strerror(rc);
    while (why.ends_with('\n')) why.remove_suffix(1);
    return base::failf("Get \"{}\": {}", url, why);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.code);
  if (r.status.empty()) r.status = std::to_string(r.code);
  return r;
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
  if (cmd.name() == "completion") return;
  if (cmd.use != "version" && !(conf.Now() > conf.VersionCheckExpireDate())) return;
  auto latest = getLatestVersion(app);
  // A failed lookup waits for tomorrow too; an unsaved date only means another try.
  (void)conf.UpdateVersionCheckExpireDate();
  if (latest) compareVersion(app, *latest, programVersion);
}

base::Result<std::string> getLatestVersion(App& app) {
  auto response = httpsGet(app, util::DownloadsURL(app.getenv) + "/latest/version.txt");
  if (!response) {
    app.err << response.error().text() << "\n";
    return base::fail(response.error());
  }
  if (response->code != 200) {
    base::Error e(printer::textf("error fetching current version: {}", response->status));
    app.err << e.text() << "\n";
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
  int latestMajor = extractMajor(app.err, latest);
  if (latestMajor > 0 && extractMajor(app.err, current) < latestMajor)
    app.err << "The Tovra CLI needs to be updated.\n";
  if (app.flags.quiet) return;
  if (!isNewer(latest, current)) return;
  app.err << printer::textf(
      "\nThere is a new version of Tovra ({})! You can find the download instructions on {}\n\n",
      latest, util::DocsURL(app.getenv) + "/getting-started/install-cli.html");
}

base::Result<std::string> GetLatestRuntimeVersion(const App& app, const config::Config& conf) {
  std::string host = conf.GetConfig("api-server-host");
  if (host.empty()) host = util::ManagementEndpoint(app.getenv);
  host = host.substr(0, host.find(':'));
  TextResponse response = TRY(httpsGet(app, "https://" + host + "/local-proxy/latest-tag.txt"));
  if (response.code != 200)
    return base::failf("error fetching current Tovra runtime version: {}", response.status);
  return std::string(strings::Trim(response.body, "\n"));
}

}  // namespace tovra::command
