#include "lib/engine/engine.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/depth.h"
#include "lib/http/http.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"

namespace engine {
namespace {

using json = nlohmann::json;

std::string hostText(const Endpoint& e) {
  return e.socketPath.empty() ? "tcp://" + e.hostPort : "unix://" + e.socketPath;
}

// "1.41" as (1, 41); anything else as (0, 0).
std::pair<int, int> versionParts(std::string_view v) {
  int major = 0, minor = 0;
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return {0, 0};
  auto a = std::from_chars(v.data(), v.data() + dot, major);
  auto b = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  if (a.ec != std::errc() || a.ptr != v.data() + dot || b.ec != std::errc() ||
      b.ptr != v.data() + v.size())
    return {0, 0};
  return {major, minor};
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint16_t port(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  auto v = it->get<std::int64_t>();
  return v < 0 || v > std::numeric_limits<std::uint16_t>::max() ? 0 : static_cast<std::uint16_t>(v);
}

Container containerOf(const json& j) {
  Container c{.ID = text(j, "Id"),
              .Image = text(j, "Image"),
              .State = text(j, "State"),
              .Status = text(j, "Status")};
  if (auto names = j.find("Names"); names != j.end() && names->is_array())
    for (const json& n : *names)
      if (n.is_string()) c.Names.push_back(n.get<std::string>());
  if (auto ports = j.find("Ports"); ports != j.end() && ports->is_array())
    for (const json& p : *ports)
      if (p.is_object())
        c.Ports.push_back({.IP = text(p, "IP"),
                           .PrivatePort = port(p, "PrivatePort"),
                           .PublicPort = port(p, "PublicPort"),
                           .Type = text(p, "Type")});
  return c;
}

// Whole replies are read into memory; listings of this machine's containers stay far below.
constexpr std::size_t kMaxReply = 64 * 1024 * 1024;
// What a reply may hold once parsed: a parsed value and a listed container cost many times
// their text, and a listing of this many values is some thousand containers.
constexpr std::size_t kMaxReplyValues = std::size_t(1) << 20;

// Requests are far apart: one connection each.
const http::Client& transport() {
  static const http::Client* client = new http::Client();  // lives as long as the process
  return *client;
}

// A certificate authority's file holds a few certificates.
constexpr std::size_t kMaxTLSFile = 1 << 20;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The text of one of the TLS files, or with `keep` false only that it is
// there to read: a regular file of a bounded size, opened without waiting
// should the name be a pipe.
base::Result<std::string> tlsFile(const std::string& path, bool keep) {
  auto failed = [&](std::string_view why) {
    return base::failf("cannot read the container engine's TLS file {}: {}", path, why);
  };
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return failed(std::strerror(errno));
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } guard{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  if (!keep) return std::string();
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::strerror(errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxTLSFile) return failed(fmt::format("larger than {} bytes", kMaxTLSFile));
  }
}

// Why the socket at `path` takes no connection, as connect says it ("No such
// file or directory", "Connection refused"); empty when it takes one now. The
// HTTP client names only the host of its URL, which a socket's request
// carries for its Host header alone.
std::string socketRefusal(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return "the socket path is too long";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int refused = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  close(fd);
  return refused == 0 ? "" : std::strerror(refused);
}

}  // namespace

base::Result<TLS> LoadTLS(const std::string& folder, bool verify) {
  TLS tls{.certFile = folder + "/cert.pem", .keyFile = folder + "/key.pem", .verify = verify};
  std::string ca = folder + "/ca.pem";
  tls.caPEM = TRY(tlsFile(ca, true));
  if (auto roots = http::ParseRoots(tls.caPEM); !roots)
    return base::failf("cannot read the container engine's TLS file {}: {}", ca,
                       roots.error().text());
  TRY(tlsFile(tls.certFile, false));
  TRY(tlsFile(tls.keyFile, false));
  return tls;
}

base::Result<Endpoint> ParseHost(const std::string& host) {
  std::string_view h = host;
  if (h.starts_with("unix://")) {
    std::string_view path = h.substr(7);
    if (path.empty())
      return base::failf("invalid container engine host '{}': no socket path", host);
    return Endpoint{.socketPath = std::string(path)};
  }
  if (h.starts_with("tcp://")) {
    std::string_view rest = h.substr(6);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty()) return base::failf("invalid container engine host '{}': no address", host);
    if (rest.find('/') != std::string_view::npos)
      return base::failf("invalid container engine host '{}': a path is not supported", host);
    std::string hostPort(rest);
    // The engine's plain-text port when none is given.
    size_t colon = hostPort.rfind(':');
    bool bracketed = hostPort.front() == '[';
    if (colon == std::string::npos || (bracketed && hostPort.back() == ']')) hostPort += ":2375";
    return Endpoint{.hostPort = hostPort};
  }
  return base::failf(
      "unsupported container engine host '{}': only unix:// and tcp:// are supported", host);
}

base::Result<Client> Client::FromEnv() {
  const char* host = std::getenv("DOCKER_HOST");
  Endpoint endpoint = TRY(ParseHost(host && *host ? host : kDefaultHost));
  std::optional<TLS> tls;
  std::string certPath = env("DOCKER_CERT_PATH");
  bool verify = !env("DOCKER_TLS_VERIFY").empty();
  // An engine set up for TLS is never sent plain-text requests over the network.
  if (endpoint.socketPath.empty() && (verify || !certPath.empty())) {
    if (certPath.empty()) {
      std::string home = env("HOME");
      if (home.empty())
        return base::failf(
            "DOCKER_TLS_VERIFY is set, and neither DOCKER_CERT_PATH nor HOME names the folder "
            "of its files");
      certPath = home + "/.docker";
    }
    tls = TRY(LoadTLS(certPath, verify));
  }
  return Client(std::move(endpoint), env("DOCKER_API_VERSION"), std::move(tls));
}

Client::Client(Endpoint endpoint, std::string version, std::optional<TLS> tls)
    : endpoint_(std::move(endpoint)), version_(std::move(version)), tls_(std::move(tls)) {}

base::Result<std::string> Client::get(const std::string& path, std::string* apiVersion) const {
  // The host name of a Unix-socket request is not looked up; it only fills
  // the Host header.
  bool overTLS = tls_ && endpoint_.socketPath.empty();
  std::string url = (overTLS ? "https://" : "http://") +
                    (endpoint_.socketPath.empty() ? endpoint_.hostPort : "localhost") + path;
  auto unreachable = [&](const base::Error& e) {
    std::string why = endpoint_.socketPath.empty() ? "" : socketRefusal(endpoint_.socketPath);
    return base::failf("cannot reach the container engine at {}: {}", hostText(endpoint_),
                       why.empty() ? e.text() : "connect: " + why);
  };
  http::Request request{
      .url = url, .proxy = http::Proxy::Direct, .unixSocket = endpoint_.socketPath};
  if (overTLS) {
    // The engine's own authority alone vouches for it, not the system's.
    request.caData = tls_->caPEM;
    request.insecure = !tls_->verify;
    request.certFile = tls_->certFile;
    request.keyFile = tls_->keyFile;
  }
  auto opened = transport().Open(request);
  if (!opened) return unreachable(opened.error());
  http::Response& reply = **opened;
  auto body = reply.ReadAll(kMaxReply);
  if (!body && http::FailureOf(body.error()) == http::Failure::TooLarge)
    return base::failf("the reply of the container engine at {} is larger than {} bytes",
                       hostText(endpoint_), kMaxReply);
  if (!body) return unreachable(body.error());
  if (reply.Status() < 200 || reply.Status() > 299) {
    auto doc =
        base::CheckJSONSize(*body, kMaxReplyValues) ? json::parse(*body, nullptr, false) : json();
    std::string message = doc.is_object() ? text(doc, "message") : std::string();
    message = message.empty()
                  ? strconv::Snippet(*body)
                  : strconv::Shorten(strings::TrimRight(message, "\n"), strconv::kSnippetSize);
    if (message.empty()) message = "no message";
    // The engine's words stay on the one line of the error.
    return base::failf("error from the container engine ({}): {}", reply.Status(),
                       strconv::EscapeControls(message, false));
  }
  if (apiVersion) {
    const std::string* version = reply.Header("Api-Version");
    *apiVersion = version ? *version : "";
  }
  return std::move(*body);
}

base::Result<std::string> Client::Ping() const {
  std::string version;
  TRY(get("/_ping", &version));
  return version;
}

base::Result<void> Client::negotiate() const {
  if (!version_.empty()) return {};
  std::string server = TRY(Ping());
  // An engine that names no version speaks the oldest the API documents.
  if (versionParts(server) == std::pair{0, 0}) server = "1.24";
  version_ = versionParts(server) < versionParts(kMaxAPIVersion) ? server : kMaxAPIVersion;
  return {};
}

base::Result<std::vector<Container>> Client::ContainerList(const ListOptions& options) const {
  TRY(negotiate());
  std::string body = TRY(get("/v" + version_ + "/containers/json" + (options.All ? "?all=1" : "")));
  if (auto size = base::CheckJSONSize(body, kMaxReplyValues); !size)
    return base::failf("invalid container listing from the container engine: {}",
                       size.error().text());
  auto doc = json::parse(body, nullptr, false);
  if (!doc.is_array()) return base::failf("invalid container listing from the container engine");
  std::vector<Container> out;
  out.reserve(doc.size());
  for (const json& j : doc)
    if (j.is_object()) out.push_back(containerOf(j));
  return out;
}

base::Result<ContainerJSON> Client::ContainerInspect(const std::string& id) const {
  TRY(negotiate());
  std::string path = "/v" + version_ + "/containers/" + http::Escape(id) + "/json";
  std::string body = TRY(get(path));
  if (auto size = base::CheckJSONSize(body, kMaxReplyValues); !size)
    return base::failf("invalid inspection record of container '{}' from the container engine: {}",
                       id, size.error().text());
  auto doc = json::parse(body, nullptr, false);
  if (!doc.is_object())
    return base::failf("invalid inspection record of container '{}' from the container engine", id);
  ContainerJSON c{.ID = text(doc, "Id"), .Name = text(doc, "Name")};
  if (auto state = doc.find("State"); state != doc.end() && state->is_object()) {
    c.State.Status = text(*state, "Status");
    auto running = state->find("Running");
    c.State.Running = running != state->end() && running->is_boolean() && running->get<bool>();
    c.State.StartedAt = text(*state, "StartedAt");
  }
  return c;
}

}  // namespace engine
