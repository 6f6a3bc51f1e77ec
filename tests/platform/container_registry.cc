/*
 * Serves a container registry, a downloads site and a documentation site from one HTTPS server on
 * loopback. start turns the fixture into the State, binds the port, writes the address into the
 * documentation pages and only then starts the server thread. Requests arrive at State::handle,
 * which tells the sites apart by path prefix before it checks any credentials. The repositories,
 * images and documentation files change while the server runs, through deletions and control
 * routes, and are guarded by one mutex; the downloads are fixed after start.
 */
#include "tests/platform/container_registry.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "lib/base64/base64.h"
#include "tests/platform/certs.h"
#include "tests/platform/http_fake.h"

namespace tests::platform {

using json = nlohmann::json;

namespace {

// Standard base64 with padding; nothing when `encoded` is not that.
std::optional<std::string> decodeBase64(const std::string& encoded) {
  auto decoded = base64::Decode(encoded);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The password of "Basic base64(user:password)" when the user is "_"; "" otherwise.
std::string registryPassword(const std::string& header) {
  // Failures give "", which lacks the "registry-" prefix that handle asks for, so they end as
  // unauthorized. A decoded "_:registry-abc" gives "registry-abc".
  constexpr std::string_view scheme = "Basic ";
  if (!header.starts_with(scheme)) return "";
  std::string encoded = header.substr(scheme.size());
  if (encoded.empty()) return "";
  std::optional<std::string> decoded = decodeBase64(encoded);
  if (!decoded || !decoded->starts_with("_:")) return "";
  return decoded->substr(2);
}

// A zip archive of `entries` ({"NAME": "content", ...}; a NAME ending in "/" is a folder), as
// the sample catalogue serves its archives.
base::Result<std::string> zipArchive(const json& entries) {
  if (!entries.is_object()) return base::failf("not an object of entries");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) return base::failf("unable to make an archive: {}", zip_error_strerror(&error));
  // The buffer outlives the archive, which closes by writing into it.
  zip_source_keep(buffer);
  // Drops the reference kept above on each way out. Being declared before the archive is opened
  // does not matter to the order: the archive is closed or discarded explicitly before the
  // function returns.
  struct Free {
    zip_source_t* s;
    ~Free() { zip_source_free(s); }
  } freeBuffer{buffer};
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!za) return base::failf("unable to make an archive: {}", zip_error_strerror(&error));
  // libzip does not copy these texts; it reads them when the archive is closed.
  std::vector<std::string> contents;  // held until the archive is written
  // Without the reserve a growing vector would move its strings, and a short string keeps its
  // characters inside itself, so pointers already given to libzip would dangle.
  contents.reserve(entries.size());
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const std::string& name = it.key();
    zip_int64_t added;
    if (name.ends_with("/")) {
      added = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else if (!it.value().is_string()) {
      // Gives the unfinished archive up without writing it.
      zip_discard(za);
      return base::failf("{}: not a text", name);
    } else {
      const std::string& content = contents.emplace_back(it.value().get<std::string>());
      zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
      added = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      // The archive takes over the source only when the add succeeds; after a failure it still has
      // to be freed here.
      if (src && added < 0) zip_source_free(src);
    }
    if (added < 0) {
      // Copied before the discard, since the message belongs to the archive.
      std::string why = zip_strerror(za);
      zip_discard(za);
      return base::failf("{}: {}", name, why);
    }
  }
  // The entries are written only here. A failed close leaves the archive open, so it must still be
  // discarded.
  if (zip_close(za) != 0) {
    std::string why = zip_strerror(za);
    zip_discard(za);
    return base::failf("unable to write the archive: {}", why);
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0)
    return base::failf("unable to read the archive back");
  std::string bytes(static_cast<size_t>(st.size), '\0');
  zip_int64_t n = zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  // A short or failed read (-1) is an error rather than a cut archive.
  if (n != static_cast<zip_int64_t>(bytes.size()))
    return base::failf("unable to read the archive back");
  return bytes;
}

}  // namespace

// Shared by the server thread, its request handlers and the control routes. It has no destructor
// of its own to stop the thread, so stop must run before it goes away.
struct ContainerRegistry::State {
  Certificates certs;
  std::unique_ptr<httplib::SSLServer> https;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping = false;
  // Two fakes, so that registry and documentation requests are recorded apart and told to fail
  // apart.
  HTTPFake fake{"container-registry"};
  HTTPFake docs{"docs"};

  std::mutex mu;  // of the repositories
  std::set<std::string> repositories;
  std::map<std::string, std::vector<std::string>> images;  // image path -> tags
  // One canned reply; a plain text in the fixture becomes a 200 with that body.
  struct Download {
    int status = 200;
    std::string location;  // the Location of a redirect
    std::string body;
  };
  std::map<std::string, Download> downloads;    // path below /downloads/; read only
  std::map<std::string, std::string> docFiles;  // path below /docs/ -> body; under mu

  // True for a repository and for a folder above one: with "team/app" present, "team" exists but
  // "tea" does not, thanks to the added slash. Paths are compared as written, with no leading
  // slash removed. The caller holds `mu`.
  bool exists(const std::string& path) const {
    for (const std::string& repo : repositories)
      if (repo == path || repo.starts_with(path + "/")) return true;
    return false;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // The downloads site stands apart: its requests are neither recorded nor failed.
    if (req.path.starts_with("/downloads/")) {
      auto file = downloads.find(req.path.substr(std::string_view("/downloads/").size()));
      if (file == downloads.end()) return notFound(res);
      res.status = file->second.status;
      if (!file->second.location.empty()) res.set_header("Location", file->second.location);
      res.set_content(file->second.body, "text/plain");
      return;
    }
    if (req.path.starts_with("/docs/")) {
      // The documentation has its own fake, so these requests do not reach the registry's.
      if (docs.intercept(req, res, "https")) return;
      std::lock_guard lock(mu);
      auto file = docFiles.find(req.path.substr(std::string_view("/docs/").size()));
      if (file == docFiles.end()) return notFound(res);
      return res.set_content(file->second, "application/octet-stream");
    }
    if (fake.intercept(req, res, "https")) return;
    // Branches off before the credential check below, because these routes take pull tokens, not
    // the registry password. tags locks `mu` itself.
    if (req.path.starts_with("/v2/")) return tags(req, res);
    // An administrator's question comes with its bearer and system-roles tokens.
    bool admin = req.path == "/management/admin-repo-exists";
    const std::string authorization = req.get_header_value("Authorization");
    // "Bearer " has 7 characters, so a longer header means that a token follows; an administrator
    // needs the second header as well. For the others, including "/auth", the Basic password must
    // begin with "registry-".
    bool authorized =
        admin ? authorization.size() > 7 && authorization.starts_with("Bearer ") &&
                    req.get_header_value("Tovra-System-Roles-Token").starts_with("system-roles-")
              : registryPassword(authorization).starts_with("registry-");
    if (!authorized) {
      res.status = 401;
      res.set_content("unauthorized", "text/plain");
      return;
    }
    // Held for the rest of the function: exists and remove count on it and must not lock again,
    // since the mutex is not recursive.
    std::lock_guard lock(mu);
    if (req.path == "/management/list" && req.method == "GET") {
      // "/team/" becomes "team" and lists what begins with "team/", so "teams/app" stays out, as
      // does an image named just "team". An absent path or "/" becomes empty and lists the images
      // without a limit.
      std::string below = withoutSlash(req.get_param_value("path"));
      if (below.ends_with('/')) below.pop_back();
      json list = json::array();
      for (const auto& [image, _] : images)
        if (below.empty() || image.starts_with(below + "/")) list.push_back(image);
      return res.set_content(json{{"images", list}}.dump(), "application/json");
    }
    if (req.path == "/management/delete" && req.method == "DELETE" && req.has_param("path"))
      return remove(withoutSlash(req.get_param_value("path")), res);
    if (req.path == "/auth" && req.method == "GET") {
      const std::string scope = req.get_param_value("scope");
      if (req.get_param_value("service") != "tovra-container-registry-authorization" ||
          !scope.starts_with("repository:") || !scope.ends_with(":pull"))
        return notFound(res);
      // Cuts "repository:" (11) and ":pull" (5): "repository:team/app:pull" has 24 characters, and
      // the 8 from position 11 are "team/app".
      std::string repo = scope.substr(11, scope.size() - 11 - 5);
      // The token names its repository, and tags compares against exactly this form.
      return res.set_content(json{{"Token", "pull-" + repo}}.dump(), "application/json");
    }
    // What is left is the question whether a repository exists, from a user or an administrator;
    // both need a path.
    if ((!admin && req.path != "/management/repo-exists") || !req.has_param("path"))
      return notFound(res);
    res.set_content(json{{"exist", exists(req.get_param_value("path"))}}.dump(),
                    "application/json");
  }

  // The client writes repository paths with a leading "/".
  static std::string withoutSlash(std::string path) {
    // Takes off one slash at most, to match the image keys, which are looked up without it.
    if (path.starts_with('/')) path.erase(0, 1);
    return path;
  }

  static void notFound(httplib::Response& res) {
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
  }

  // A refusal that tells a registry client where to get a pull token.
  static void challenge(const httplib::Request& req, httplib::Response& res,
                        const std::string& scope) {
    // The realm repeats the Host header, so the client is sent for its token to the same address
    // it has just used.
    std::string value = "Bearer realm=\"https://" + req.get_header_value("Host") +
                        "/auth\",service=\"tovra-container-registry-authorization\"";
    // The bare version check concerns no repository, so its challenge names no scope.
    if (!scope.empty()) value += ",scope=\"" + scope + "\"";
    res.status = 401;
    res.set_header("WWW-Authenticate", value);
    res.set_content("unauthorized", "text/plain");
  }

  // GET /v2/, the version check of registry clients; GET /v2/R/tags/list, with the pull token of R.
  void tags(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/v2/" && req.method == "GET") {
      // Here a pull token for any repository will do; the tag listing asks for the one of its own.
      if (!req.get_header_value("Authorization").starts_with("Bearer pull-"))
        return challenge(req, res, "");
      return res.set_content("{}", "application/json");
    }
    constexpr std::string_view suffix = "/tags/list";
    if (req.method != "GET" || !req.path.ends_with(suffix)) return notFound(res);
    // "/v2/team/app/tags/list" has 22 characters; without the 4 in front and the 10 of the suffix,
    // the 8 of "team/app" remain.
    std::string repo = req.path.substr(4, req.path.size() - 4 - suffix.size());
    if (req.get_header_value("Authorization") != "Bearer pull-" + repo)
      return challenge(req, res, "repository:" + repo + ":pull");
    std::lock_guard lock(mu);
    // Looked up after the token check, so an unknown image gives 404 only to a client with the
    // matching token, and a challenge otherwise.
    auto it = images.find(repo);
    if (it == images.end()) return notFound(res);
    res.set_content(json{{"name", repo}, {"tags", it->second}}.dump(), "application/json");
  }

  // Deletes "image:tag", or the whole image; mu is held.
  void remove(const std::string& path, httplib::Response& res) {
    size_t colon = path.rfind(':');
    // A colon with a slash after it belongs to a host and port: "localhost:5000/app" is a whole
    // image, "team/app:1.0" is the tag "1.0" of "team/app".
    bool tagged = colon != std::string::npos && path.find('/', colon) == std::string::npos;
    auto it = images.find(tagged ? path.substr(0, colon) : path);
    if (it == images.end()) return notFound(res);
    if (tagged) {
      auto tag = std::find(it->second.begin(), it->second.end(), path.substr(colon + 1));
      if (tag == it->second.end()) return notFound(res);
      // Removing the last tag leaves the image in place with an empty list, so it is still listed;
      // only the branch below takes the image away.
      it->second.erase(tag);
    } else {
      images.erase(it);
    }
    res.set_content(json{{"image", path}}.dump(), "application/json");
  }
};

ContainerRegistry::ContainerRegistry(std::unique_ptr<State> state) : state_(std::move(state)) {}
ContainerRegistry::~ContainerRegistry() { stop(); }

base::Result<std::unique_ptr<ContainerRegistry>> ContainerRegistry::start(const json& fixture,
                                                                          const std::string& tlsDir,
                                                                          int port) {
  // Up to the start of the thread an early return simply drops the State, as nothing runs on it
  // yet.
  auto s = std::make_unique<State>();
  s->certs = TRY(makeCertificates());
  json section = fixture.value("containerRegistry", json::object());
  for (const json& repo : section.value("repositories", json::array())) {
    if (!repo.is_string()) return base::failf("containerRegistry repositories: not a text");
    s->repositories.insert(repo.get<std::string>());
  }
  if (auto bad = s->fake.load(section)) return base::failf("{}", *bad);
  // A named copy, because the iterators below need an object that lives as long as the loop.
  const json images = section.value("images", json::object());
  for (auto it = images.begin(); it != images.end(); ++it) {
    if (!it.value().is_array())
      return base::failf("containerRegistry images {}: not a list", it.key());
    for (const json& tag : it.value()) {
      if (!tag.is_string()) return base::failf("containerRegistry images {}: not a text", it.key());
      // The entry appears with its first tag, so an image with an empty list in the fixture is not
      // known to the registry.
      s->images[it.key()].push_back(tag.get<std::string>());
    }
  }
  const json downloads = fixture.value("downloads", json::object());
  for (auto it = downloads.begin(); it != downloads.end(); ++it) {
    const json& d = it.value();
    if (d.is_string()) {
      s->downloads[it.key()] = {.status = 200, .location = "", .body = d.get<std::string>()};
    } else if (d.is_object() && d.value("status", json()).is_number_integer() &&
               d.value("location", json("")).is_string() && d.value("body", json("")).is_string()) {
      // The status is required in this form, while the location and the body may be left out and
      // are then empty.
      s->downloads[it.key()] = {.status = d["status"].get<int>(),
                                .location = d.value("location", ""),
                                .body = d.value("body", "")};
    } else {
      return base::failf("downloads {}: neither a text nor a reply", it.key());
    }
  }
  const json docs = fixture.value("docs", json::object());
  // Kept out of docFiles while the placeholders are filled, since a replacement inside an archive
  // would corrupt it.
  std::map<std::string, std::string> archives;  // made whole, with no placeholder to fill
  for (auto it = docs.begin(); it != docs.end(); ++it) {
    const json& d = it.value();
    if (d.is_object() && d.contains("zip")) {
      auto archive = zipArchive(d["zip"]);
      if (!archive) return base::fail(base::wrapf(archive.error(), "docs {}: {}", it.key()));
      archives[it.key()] = std::move(*archive);
      continue;
    }
    std::optional<std::string> bytes;
    if (d.is_string()) bytes = d.get<std::string>();
    if (d.is_object() && d.value("base64", json()).is_string())
      bytes = decodeBase64(d["base64"].get<std::string>());
    if (!bytes) return base::failf("docs {}: neither a text, base64 nor a zip", it.key());
    s->docFiles[it.key()] = std::move(*bytes);
  }
  if (!tlsDir.empty()) TRY(writeCA(s->certs, tlsDir + "/registry-ca.pem"));
  s->https = TRY(makeHTTPSServer(s->certs, "registry"));
  State* raw = s.get();
  auto h = [raw](const httplib::Request& req, httplib::Response& res) { raw->handle(req, res); };
  s->https->Get(".*", h);
  s->https->Post(".*", h);
  s->https->Delete(".*", h);
  // A wanted port that cannot be bound is not an error: the server falls back to a free one, so
  // callers must ask host() for the address.
  s->port = port > 0 && s->https->bind_to_port("127.0.0.1", port)
                ? port
                : s->https->bind_to_any_port("127.0.0.1");
  if (s->port <= 0) return base::failf("unable to start the registry server");
  // A page of the site may link to another (the sample catalogue to its archives).
  for (auto& [path, text] : s->docFiles) {
    const std::string_view placeholder = "${containerRegistry.host}";
    // Searches from the start each time and still ends, because the replacement does not contain
    // the placeholder.
    for (size_t at; (at = text.find(placeholder)) != std::string::npos;)
      text.replace(at, placeholder.size(), fmt::format("localhost:{}", s->port));
  }
  // No file is lost in the merge: both maps take their names from the same object, and a name goes
  // into one of them.
  s->docFiles.merge(archives);
  s->thread = std::thread([raw] { raw->https->listen_after_bind(); });
  // A stop before the server runs would be lost, and joining it would wait for ever.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!s->https->is_running()) {
    if (std::chrono::steady_clock::now() > until) {
      // The thread must be joined before the return drops the State, whose destruction would
      // otherwise meet a joinable thread.
      s->https->stop();
      s->thread.join();
      return base::failf("the registry server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<ContainerRegistry>(new ContainerRegistry(std::move(s)));
}

std::string ContainerRegistry::host() const { return fmt::format("localhost:{}", state_->port); }

// Works in place through nested arrays and objects. Only a value that is the placeholder as a
// whole is replaced; inside a longer text it stays, unlike in the documentation pages.
void ContainerRegistry::fillPlaceholders(json& fixture) const {
  if (fixture.is_string()) {
    if (fixture.get_ref<const std::string&>() == "${containerRegistry.host}") fixture = host();
    return;
  }
  if (fixture.is_structured())
    for (auto& item : fixture) fillPlaceholders(item);
}

void ContainerRegistry::addControlRoutes(httplib::Server& server) {
  State* s = state_.get();
  // A local without captures, copied into the handlers below because they run after this function
  // has returned.
  auto bad = [](httplib::Response& res, const std::string& why) {
    res.status = 400;
    res.set_content(why + "\n", "text/plain");
  };
  server.Get("/control/container-registry/host",
             [this](const httplib::Request&, httplib::Response& res) {
               res.set_content(host(), "text/plain");
             });
  s->fake.addControlRoutes(server);
  s->docs.addControlRoutes(server);
  server.Post("/control/docs/files", [s, bad](const httplib::Request& req, httplib::Response& res) {
    json j = json::parse(req.body, nullptr, false);
    // The object check comes first, since value() throws on any other JSON type.
    if (!j.is_object() || !j.value("path", json()).is_string() ||
        !j.value("base64", json()).is_string())
      return bad(res, "the body must be a JSON object with a path and base64");
    // Decoded before the lock is taken, so a bad body changes nothing.
    std::optional<std::string> decoded = decodeBase64(j["base64"].get<std::string>());
    if (!decoded) return bad(res, "base64: not base64");
    std::lock_guard lock(s->mu);
    // Replaces a file of the same path. The bytes are stored as they come, with no placeholder
    // filled in.
    s->docFiles[j["path"].get<std::string>()] = std::move(*decoded);
  });
  server.Post("/control/container-registry/repositories",
              [s, bad](const httplib::Request& req, httplib::Response& res) {
                json j = json::parse(req.body, nullptr, false);
                if (!j.is_object() || !j.value("path", json()).is_string())
                  return bad(res, "the body must be a JSON object with a path");
                std::lock_guard lock(s->mu);
                // A set, so adding a repository twice has no further effect.
                s->repositories.insert(j["path"].get<std::string>());
              });
}

void ContainerRegistry::stop() {
  // Both an explicit stop and the destructor come here; the exchange lets only the first one
  // through.
  if (!state_ || state_->stopping.exchange(true)) return;
  state_->fake.stop();
  state_->docs.stop();
  // Stopping the server makes listen_after_bind return, and without that the join below would not
  // end.
  if (state_->https) state_->https->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tests::platform
