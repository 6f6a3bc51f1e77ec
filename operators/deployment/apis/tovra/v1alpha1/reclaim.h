// What the reclaiming of a tombstone's database resources takes: a logger and the
// administration settings of each database host. The reclaiming itself is in the library
// v1alpha1_reclaim, so that only what reclaims links the database client.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "operators/common/postgres/postgres.h"

namespace tovra::deployment::v1alpha1 {

struct LogField {
  std::string_view key;
  std::string value;
};

// A structured logger: a message with key/value pairs, or an error with a message.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view message, std::initializer_list<LogField> fields = {}) = 0;
  virtual void Error(const base::Error& err, std::string_view message) = 0;
};

// How the clean-up reaches one database host as its administrator.
struct PostgresSettings {
  // "postgres" for PostgreSQL; any other value selects the YugabyteDB statements.
  std::string Dialect{};
  std::optional<postgres::PostgresSSL> SSLSettings{};
  std::string UserName{};
  std::string Password{};
};

// The settings by database host.
using PostgresSettingsByHost = std::map<std::string, PostgresSettings>;

}  // namespace tovra::deployment::v1alpha1
