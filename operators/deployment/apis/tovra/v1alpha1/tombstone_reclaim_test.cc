// Reclaiming tombstones against a real PostgreSQL server, over plain TCP with a password and
// over TLS with a client certificate verified against a test CA.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "operators/deployment/apis/tovra/v1alpha1/reclaim.h"
#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"
#include "tests/support/postgres_testing.h"

namespace tovra::deployment::v1alpha1 {
namespace {

using testsupport::PostgresServer;
using testsupport::ScopedEnv;

// Turns each log call into one string, so that a test can compare the whole sequence of steps.
// Info("Dropping role") with the field role=svc_x becomes "info Dropping role role=svc_x".
class RecordingLogger : public Logger {
 public:
  void Info(std::string_view message, std::initializer_list<LogField> fields) override {
    std::string line = "info " + std::string(message);
    // Fields keep the order of the call, so the expected lines depend on that order too.
    for (const LogField& f : fields) line += " " + std::string(f.key) + "=" + f.value;
    lines.push_back(line);
  }
  void Error(const base::Error& err, std::string_view message) override {
    // The error's own text follows a colon, which lets tests check that the logged and the
    // returned error agree.
    lines.push_back("error " + std::string(message) + ": " + err.text());
  }
  std::vector<std::string> lines;
};

enum class Transport { Plain, TLS };

// Every TEST_P of this fixture runs once per transport against the same shared server. Roles and
// databases belong to the whole server, so their names carry tag() to keep the two runs apart.
class Reclaim : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    auto s = testsupport::sharedPostgresServer();
    // A fatal failure here keeps the test body from running, so the tests may use the server
    // pointer without checking it.
    ASSERT_TRUE(s) << s.error().text();
    server = *s;
  }

  bool tls() const { return GetParam() == Transport::TLS; }
  std::string tag() const { return tls() ? "tls" : "plain"; }
  // The host as tombstones name it: the server certificate's name for TLS.
  std::string host() const { return tls() ? "localhost" : "127.0.0.1"; }
  // Without TLS the superuser logs in with a password and the mode "disable" needs no
  // certificates. With TLS there is no password but a client certificate with its encrypted key,
  // and "verify-full" also compares the host name with the server's certificate, which is why
  // host() differs.
  PostgresSettings settings() const {
    if (!tls())
      return {.Dialect = "postgres",
              .SSLSettings = postgres::PostgresSSL{.SSLMode = "disable"},
              .UserName = PostgresServer::kSuperuser,
              .Password = PostgresServer::kSuperuserPassword};
    return {.Dialect = "postgres",
            .SSLSettings =
                postgres::PostgresSSL{
                    .SSLCerts = postgres::SSLCerts{.RootCert = server->caPEM(),
                                                   .Cert = server->clientCertPEM(),
                                                   .Key = server->clientKeyPEM(),
                                                   .Password = PostgresServer::kClientKeyPassword},
                    .SSLMode = "verify-full"},
            .UserName = PostgresServer::kTLSUser};
  }

  // The default database will do for pg_roles, pg_database and pg_stat_activity, which cover the
  // whole server. Schemas are listed per database, so queries on pg_namespace must name one.
  std::vector<std::string> column(const std::string& sql, const std::string& db = "postgres") {
    return testsupport::rows(*server, sql, db);
  }
  void exec(const std::string& sql, const std::string& db = "postgres") {
    testsupport::run(*server, sql, db);
  }

  // Not owned: it points to the server that all these tests share.
  PostgresServer* server = nullptr;
  // Tests point TMPDIR here, so a temporary file left behind by a clean-up shows up as a directory
  // that is not empty.
  testsupport::TempDir tmp;
};

INSTANTIATE_TEST_SUITE_P(Server, Reclaim, ::testing::Values(Transport::Plain, Transport::TLS),
                         [](const auto& info) {
                           // Gives the same words as tag(), so a failing test's name leads to its
                           // databases and roles.
                           return info.param == Transport::Plain ? "plain" : "tls";
                         });

// The spec's namespace and name stay empty: the clean-up works from the uid and the store, and
// logs the metadata name.
TovraServiceTombstone serviceTombstone(const std::string& name, const std::string& uid,
                                       const std::string& host, int port,
                                       const std::string& database) {
  TovraServiceTombstone t;
  t.objectMeta.name = name;
  t.spec.serviceUID = uid;
  t.spec.store = TovraServiceTombstoneStore{.host = host, .port = port, .database = database};
  return t;
}

TEST_P(Reclaim, AServiceLosesExactlyItsRoleAndSchemaAndASecondRunSucceeds) {
  ScopedEnv files("TMPDIR", tmp.path());
  // The service clean-up connects to the store's own host whatever this says.
  ScopedEnv override("POSTGRES_HOST_OVERRIDE", "db.invalid");
  // Two uids, because the role made from them is visible across the whole server.
  std::string uid =
      tls() ? "1b4e28ba-2fa1-11d2-883f-0016d3cc0001" : "1b4e28ba-2fa1-11d2-883f-0016d3cc0002";
  std::string svc = "svc_" + uid;
  // Repeats the mapping of ReclaimResources: the uid 1b4e28ba-2fa1-... gives svc_1b4e28ba_2fa1_...
  // The result also needs no quotes in the SQL below.
  std::replace(svc.begin(), svc.end(), '-', '_');
  std::string db = "services_" + tag(), otherDB = "elsewhere_" + tag(),
              neighbour = "svc_neighbour_" + tag();
  // Each database gets a call of its own, since PostgreSQL refuses CREATE DATABASE inside a
  // transaction block, which several statements sent together can form.
  exec("CREATE DATABASE " + db);
  exec("CREATE DATABASE " + otherDB);
  exec("CREATE ROLE " + svc + " LOGIN; CREATE ROLE " + neighbour + " LOGIN");
  // The table makes the schema non-empty and owned by the role. PostgreSQL does not drop a role
  // that still owns objects, so the clean-up succeeds only if the schema goes before the role.
  exec("CREATE SCHEMA " + svc + " AUTHORIZATION " + svc + "; CREATE TABLE " + svc +
           ".entities (id int); ALTER TABLE " + svc + ".entities OWNER TO " + svc +
           "; CREATE SCHEMA " + neighbour + " AUTHORIZATION " + neighbour,
       db);
  // The same name in another database is not the service's.
  exec("CREATE SCHEMA " + svc, otherDB);
  // Lists the roles once and the schemas of both databases. The backslash makes the underscore
  // literal in LIKE, where it would otherwise match any character.
  auto state = [&] {
    std::vector<std::string> all;
    for (auto& r : column("SELECT rolname FROM pg_roles WHERE rolname IN ('" + svc + "', '" +
                          neighbour + "') ORDER BY 1"))
      all.push_back("role " + r);
    for (const std::string& d : {db, otherDB})
      for (auto& s :
           column("SELECT nspname FROM pg_namespace WHERE nspname LIKE 'svc\\_%' ORDER BY 1", d))
        all.push_back(d + " schema " + s);
    return all;
  };
  // Proves the starting point, so that whatever is missing later was removed by the clean-up.
  ASSERT_EQ(state(),
            (std::vector<std::string>{"role " + svc, "role " + neighbour, db + " schema " + svc,
                                      db + " schema " + neighbour, otherDB + " schema " + svc}));

  TovraServiceTombstone tombstone =
      serviceTombstone("cart-tombstone", uid, host(), server->port(), db);
  const std::string missing = "ERROR: role \"" + svc + "\" does not exist (SQLSTATE 42704)";
  // Only the steps that differ between the runs; the lines before and after them are the same and
  // are added in the loop.
  const std::vector<std::string> first = {
      "info Dropping schema schema=" + svc,
      "info Dropping role role=" + svc,
  };
  // The role that the first run dropped is tolerated where it is missed.
  const std::vector<std::string> second = {
      "info Ignoring error from Postgres. Connection already revoked? error=revoking connection "
      "to DB " +
          db + " from user " + svc + " failed: " + missing,
      "info Dropping schema schema=" + svc,
      "info Role already dropped role=" + svc,
  };
  // The same tombstone is used twice, as when a clean-up is repeated after it has already
  // succeeded.
  for (const auto* steps : {&first, &second}) {
    SCOPED_TRACE(steps == &first ? "first run" : "second run");
    RecordingLogger log;
    k8s::Context ctx;
    auto r = tombstone.ReclaimResources(ctx, log, {{host(), settings()}});
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::string> want = {
        "info Attempting to reclaim db resources for service tombstone=cart-tombstone",
        "info Successfully connected to PG Host and Database host=" + host() + " database=" + db,
        "info Revoking connection database=" + db + " userName=" + svc};
    want.insert(want.end(), steps->begin(), steps->end());
    want.push_back("info Successfully reclaimed db resources for service tombstone=cart-tombstone");
    EXPECT_EQ(log.lines, want);
    // The same state is expected after both runs: the neighbour's role and schema survive, and so
    // does the schema of the same name in the other database.
    EXPECT_EQ(state(), (std::vector<std::string>{"role " + neighbour, db + " schema " + neighbour,
                                                 otherDB + " schema " + svc}));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
  // A server session can outlive the client's close for a moment, so this polls. It shows that the
  // clean-up closed its connections, and DROP DATABASE would fail while a session remains.
  EXPECT_TRUE(
      server->waitFor("SELECT count(*) = 0 FROM pg_stat_activity WHERE datname = '" + db + "'"));
  exec("DROP DATABASE " + db);
  exec("DROP DATABASE " + otherDB);
  exec("DROP ROLE " + neighbour);
}

TEST_P(Reclaim, AStoreLosesItsDatabaseAndOneThatIsGoneIsNoError) {
  ScopedEnv files("TMPDIR", tmp.path());
  std::string db = "store_" + tag();
  exec("CREATE DATABASE " + db);
  // A second database that must survive, to show that only the one named in the tombstone is
  // dropped.
  exec("CREATE DATABASE kept_" + tag());
  // The settings are found by the tombstone's host; the connection goes to the override.
  ScopedEnv override("POSTGRES_HOST_OVERRIDE", host());
  TovraStoreTombstone tombstone;
  tombstone.objectMeta.name = "orders-store";
  // This host serves only as the key into the settings. The port has to be the real server's,
  // because the override holds a host alone.
  tombstone.spec.store =
      TovraTombstoneStoreSpec{.host = "db.tovra.test", .port = server->port(), .database = db};
  // The second run finds the database gone and must still succeed, with exactly the same log
  // lines.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    RecordingLogger log;
    k8s::Context ctx;
    auto r = tombstone.ReclaimResources(ctx, log, {{"db.tovra.test", settings()}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{
                  "info Attempting to reclaim db resources for store tombstone=orders-store",
                  "info Successfully connected to PG Host host=" + host(),
                  "info Dropping DB database=" + db,
                  "info Successfully reclaimed db resources for store tombstone=orders-store"}));
    // The pattern matches every database whose name ends in this transport's tag, including those
    // of the other tests, so it relies on each test dropping its own.
    EXPECT_EQ(column("SELECT datname FROM pg_database WHERE datname LIKE '%\\_" + tag() + "'"),
              std::vector<std::string>{"kept_" + tag()});
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
  exec("DROP DATABASE kept_" + tag());
}

// An administrator whose sessions are read-only: the revoke fails, and not for a missing role.
TEST_P(Reclaim, AFailedRevokeKeepsSchemaAndRoleAndClosesTheClient) {
  ScopedEnv files("TMPDIR", tmp.path());
  std::string admin = "readonly_admin_" + tag(), db = "frozen_" + tag(),
              svc = "svc_frozen_" + tag();
  // A superuser has every permission, so the read-only default is the only reason for the failure.
  // Its code is 25006, not the 42704 that the clean-up tolerates.
  exec("CREATE ROLE " + admin + " SUPERUSER LOGIN PASSWORD 'read only'; ALTER ROLE " + admin +
       " SET default_transaction_read_only = on");
  exec("CREATE DATABASE " + db);
  exec("CREATE ROLE " + svc);
  exec("CREATE SCHEMA " + svc + " AUTHORIZATION " + svc, db);
  PostgresSettings s = settings();
  s.UserName = admin;
  s.Password = "read only";
  // Over TLS with the root certificate alone: one temporary file, gone after the failure.
  if (tls()) s.SSLSettings->SSLCerts = postgres::SSLCerts{.RootCert = server->caPEM()};

  RecordingLogger log;
  k8s::Context ctx;
  // The uid "frozen-plain" maps to svc_frozen_plain, the role and schema created above.
  auto r = serviceTombstone("frozen", "frozen-" + tag(), host(), server->port(), db)
               .ReclaimResources(ctx, log, {{host(), s}});
  ASSERT_FALSE(r);
  std::string want = "revoking connection to DB " + db + " from user " + svc +
                     " failed: ERROR: cannot execute REVOKE in a read-only transaction "
                     "(SQLSTATE 25006)";
  // The client's error comes back unchanged, without added context.
  EXPECT_EQ(r.error().text(), want);
  ASSERT_FALSE(log.lines.empty());
  // The error must be the last line: no schema or role step may be logged after it.
  EXPECT_EQ(log.lines.back(), "error Error revoking user connection: " + want);
  // Had the clean-up gone on after the failed revoke, the role or the schema would be missing
  // here.
  EXPECT_EQ(column("SELECT count(*) FROM pg_roles WHERE rolname = '" + svc + "'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(column("SELECT count(*) FROM pg_namespace WHERE nspname = '" + svc + "'", db),
            std::vector<std::string>{"1"});
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // The early return must close the connection too. The user name identifies it, as this
  // administrator exists only for this test.
  EXPECT_TRUE(
      server->waitFor("SELECT count(*) = 0 FROM pg_stat_activity WHERE usename = '" + admin + "'"));
  exec("DROP DATABASE " + db);
  // The role can go only now: until the database was dropped, it owned the schema inside it.
  exec("DROP ROLE " + svc + "; DROP ROLE " + admin);
}

TEST_P(Reclaim, AFailedConnectionIsLoggedAndReturned) {
  ScopedEnv files("TMPDIR", tmp.path());
  PostgresSettings s = settings();
  // Host, port and database are right, so the login is what fails. The clean-up stops before the
  // uid "u" is used.
  s.UserName = "nobody_here";
  RecordingLogger log;
  k8s::Context ctx;
  auto r = serviceTombstone("t", "u", host(), server->port(), "postgres")
               .ReclaimResources(ctx, log, {{host(), s}});
  ASSERT_FALSE(r);
  // Only the start is fixed; the rest of the text comes from the failed attempt and may differ
  // between the transports.
  EXPECT_TRUE(r.error().text().starts_with("unable to connect to Postgres service: "))
      << r.error().text();
  // One attempt line and one error line: a failed connection is logged as well as returned, and
  // nothing follows it.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "info Attempting to reclaim db resources for service tombstone=t",
                           "error Unable to get PG connection: " + r.error().text()}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// What the clean-up needs is checked before anything is opened, so nothing is dropped.
TEST(ReclaimInput, WhatIsMissingIsNamedAndNothingIsTouched) {
  // Complete settings for a connection without TLS. The variants below are copies with one thing
  // broken, so each case meets a single failing check.
  PostgresSettings ok{.Dialect = "postgres",
                      .SSLSettings = postgres::PostgresSSL{.SSLMode = "disable"},
                      .UserName = "admin"};
  PostgresSettings noSSL = ok;
  noSSL.SSLSettings.reset();
  PostgresSettings noCerts = ok;
  // Any mode other than "disable" or an empty one requires certificates, and none are set here.
  noCerts.SSLSettings->SSLMode = "verify-full";
  struct Case {
    const char* name;
    std::optional<TovraServiceTombstoneStore> store;
    std::map<std::string, PostgresSettings> settings;
    std::string want;
    // Only the missing-host message differs between the two kinds, as each passes its own prefix
    // to the shared check.
    std::string storeWant = "";  // for the store tombstone, when it differs
  } cases[] = {
      {"no store record", std::nullopt, {{"db", ok}}, "tombstone t has no store record"},
      {"no settings for the host",
       TovraServiceTombstoneStore{.host = "db", .port = 5432},
       {{"other", ok}},
       "Unable to get PG connection information for pg host, db",
       "Unable to get YB connection information for pg host, db"},
      {"no SSL settings",
       TovraServiceTombstoneStore{.host = "db", .port = 5432},
       {{"db", noSSL}},
       "the settings of PG host db have no SSL settings"},
      {"an SSL mode without certificates",
       TovraServiceTombstoneStore{.host = "db", .port = 5432},
       {{"db", noCerts}},
       "the SSL settings of PG host db have SSL mode verify-full but no certificates"},
      {"a port out of range",
       TovraServiceTombstoneStore{.host = "db", .port = 70000},
       {{"db", ok}},
       "tombstone t has an invalid port 70000 for PG host db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TovraServiceTombstone service;
    service.objectMeta.name = "t";
    service.spec.store = c.store;
    RecordingLogger log;
    k8s::Context ctx;
    auto r = service.ReclaimResources(ctx, log, c.settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // The single line is the announcement of the attempt. These failures are returned without an
    // error line, unlike failed connections and statements.
    EXPECT_EQ(log.lines.size(), 1u);

    TovraStoreTombstone store;
    store.objectMeta.name = "t";
    // In the case without a store record, this tombstone is left without one too, so both kinds
    // meet the same check.
    if (c.store)
      store.spec.store = TovraTombstoneStoreSpec{.host = c.store->host, .port = c.store->port};
    // The settings and the faulty store are the same, so the store clean-up must stop at the same
    // check.
    auto s = store.ReclaimResources(ctx, log, c.settings);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.storeWant.empty() ? c.want : c.storeWant);
  }
}

}  // namespace
}  // namespace tovra::deployment::v1alpha1
