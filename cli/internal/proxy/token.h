// The access token of the relays, served from memory while it is well within
// its validity, so that a request takes no lock of the management client and
// parses no timestamp. Past that, the source is asked again; it renews the
// token when it must, one caller at a time, and saves it once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "lib/base/error.h"

namespace tovra::proxy {

struct ExpiringToken {
  std::string token;
  std::chrono::system_clock::time_point expiry;
};

class TokenCache {
 public:
  // `margin` must be longer than the source's own renewal margin, so that
  // the source renews a token before this cache stops serving it.
  TokenCache(std::function<base::Result<ExpiringToken>()> source,
             std::chrono::system_clock::duration margin)
      : source_(std::move(source)), margin_(margin) {}

  base::Result<std::string> Get() {
    {
      std::shared_lock lock(mu_);
      if (auto token = validLocked()) return *token;
    }
    ExpiringToken fresh = TRY(source_());
    std::unique_lock lock(mu_);
    current_ = fresh;
    return fresh.token;
  }

  // Never waits and never asks the source: the token while it is well
  // within its validity, or nothing (also while a renewal stores it).
  std::optional<std::string> Peek() {
    std::shared_lock lock(mu_, std::try_to_lock);
    if (!lock) return std::nullopt;
    return validLocked();
  }

 private:
  std::optional<std::string> validLocked() const {
    if (current_.token.empty() || std::chrono::system_clock::now() + margin_ >= current_.expiry)
      return std::nullopt;
    return current_.token;
  }

  std::function<base::Result<ExpiringToken>()> source_;
  std::chrono::system_clock::duration margin_;
  std::shared_mutex mu_;
  ExpiringToken current_;
};

}  // namespace tovra::proxy
