// What the tests of the database administration client share around their server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/postgres_server.h"

namespace testsupport {

// The first column of `sql`'s rows; a failure of the query fails the test.
inline std::vector<std::string> rows(PostgresServer& server, const std::string& sql,
                                     const std::string& database = "postgres") {
  auto r = server.column(sql, database);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::vector<std::string>{};
}

// Runs `sql` for a test's set-up or clean-up; a failure fails the test.
inline void run(PostgresServer& server, const std::string& sql,
                const std::string& database = "postgres") {
  auto done = server.exec(sql, database);
  EXPECT_TRUE(done) << done.error().text();
}

// An environment variable set for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace testsupport
