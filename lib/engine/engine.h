// A client of a container engine's HTTP API: the running containers and the
// inspection record of one. The engine is found as its own command-line
// program finds it: DOCKER_HOST ("unix:///path" or "tcp://host:port"; the
// engine's default socket when unset), and the API version is DOCKER_API_VERSION
// when set, else the lower of the engine's (from /_ping) and the newest this
// client speaks. A tcp:// engine is spoken to over TLS when DOCKER_CERT_PATH
// or DOCKER_TLS_VERIFY is set, as the engine's own clients do: the folder of
// DOCKER_CERT_PATH (~/.docker when only DOCKER_TLS_VERIFY is set) holds the
// engine's certificate authority "ca.pem" and the client's certificate
// "cert.pem" and key "key.pem"; the engine's certificate is verified against
// that authority alone when DOCKER_TLS_VERIFY is set, and not at all without
// it. A Unix socket is the local machine's and is spoken to as it is.
//
// Each Client holds its own connection state; callers on several threads each
// make their own. Requests carry no time limit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace engine {

// The newest API version this client speaks.
inline constexpr const char kMaxAPIVersion[] = "1.43";
// Where the engine listens when DOCKER_HOST is unset.
inline constexpr const char kDefaultHost[] = "unix:///var/run/docker.sock";

// One published port of a listed container; PublicPort is 0 when the port is
// exposed but not published on the host.
struct Port {
  std::string IP;
  std::uint16_t PrivatePort = 0;
  std::uint16_t PublicPort = 0;
  std::string Type;
};

// One entry of the container listing.
struct Container {
  std::string ID{};
  std::vector<std::string> Names{};  // each with its leading "/"
  std::string Image{};
  std::vector<Port> Ports{};
  std::string State{};   // "running", "exited", ...
  std::string Status{};  // "Up 5 minutes", ...
};

struct ContainerState {
  std::string Status{};  // "running", "exited", ...
  bool Running = false;
  std::string StartedAt{};  // RFC 3339 with fractional seconds, as the engine wrote it
};

// The inspection record of one container.
struct ContainerJSON {
  std::string ID{};
  std::string Name{};  // with its leading "/"
  ContainerState State{};
};

struct ListOptions {
  bool All = false;  // stopped containers too
};

// Where the engine listens, read from a DOCKER_HOST value.
struct Endpoint {
  std::string socketPath{};  // a Unix socket, or
  std::string hostPort{};    // host:port over TCP
};
base::Result<Endpoint> ParseHost(const std::string& host);

// How a TCP engine is spoken to over TLS.
struct TLS {
  std::string caPEM{};  // the engine's certificate authority
  std::string certFile{};
  std::string keyFile{};
  bool verify = false;
};

// The TLS files of `folder`: "ca.pem" read, "cert.pem" and "key.pem" found readable.
base::Result<TLS> LoadTLS(const std::string& folder, bool verify);

class Client {
 public:
  // From DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and
  // DOCKER_TLS_VERIFY; nothing is sent yet. Fails when TLS is asked for and
  // its files can't be read.
  static base::Result<Client> FromEnv();
  // `version` empty: negotiated with the engine on the first request. `tls`
  // is used with a TCP endpoint only.
  Client(Endpoint endpoint, std::string version, std::optional<TLS> tls = std::nullopt);

  // The engine's API version from /_ping.
  base::Result<std::string> Ping() const;
  base::Result<std::vector<Container>> ContainerList(const ListOptions& options = {}) const;
  base::Result<ContainerJSON> ContainerInspect(const std::string& id) const;

  // The version requests are made with, once known.
  const std::string& Version() const { return version_; }

 private:
  base::Result<void> negotiate() const;
  base::Result<std::string> get(const std::string& path, std::string* apiVersion = nullptr) const;

  Endpoint endpoint_;
  mutable std::string version_;
  std::optional<TLS> tls_;
};

}  // namespace engine
