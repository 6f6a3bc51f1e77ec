// How to reach a resource API: where it is, how to trust and authenticate to it, what to say
// about ourselves, and how fast to go. Clients copy it; the caller's copy never changes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/k8s/meta.h"

namespace k8s {

class Scheme;
class RateLimiter;

struct TLSClientConfig {
  // Skips the check of the server's certificate; refused together with caData.
  bool insecure = false;
  // PEM certificates that replace the system's roots; empty keeps the system's roots.
  std::string caData{};
};

struct Config {
  // "https://host:port" with an optional path prefix; a host without a scheme is taken as
  // https.
  std::string host{};
  // "/api" for the core group, "/apis" for the others.
  std::string apiPath{};
  GroupVersion groupVersion{};
  // Of request bodies; "application/json" when empty.
  std::string contentType{};
  // Writes the type headers of request bodies and names option kinds; shared, read-only.
  std::shared_ptr<const Scheme> scheme{};

  // Sent as "Authorization: Bearer ..."; never logged.
  std::string bearerToken{};
  // The default user agent when empty.
  std::string userAgent{};
  TLSClientConfig tls{};
  // Added to every request, in order, values sent also when empty.
  std::vector<std::pair<std::string, std::string>> headers{};

  // Pacing: a shared limiter, or else a token bucket of `qps` requests a second with bursts
  // of `burst`; 0 for both takes the default of 5 a second with bursts of 10.
  std::shared_ptr<RateLimiter> rateLimiter{};
  float qps = 0;
  int burst = 0;

  // A time limit of every request besides the caller's deadline; 0 for none.
  std::chrono::milliseconds timeout{0};
};

inline constexpr float kDefaultQPS = 5;
inline constexpr int kDefaultBurst = 10;

// "<program>/unknown (<os>/<arch>) lib-k8s": what a client sends when told no user agent.
std::string DefaultUserAgent();

}  // namespace k8s
