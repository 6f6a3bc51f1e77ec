// What the tests of the database administration client share around their server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/postgres_server.h"
#include "tests/support/process.h"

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

}  // namespace testsupport
