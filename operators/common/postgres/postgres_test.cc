// The administration client against a real PostgreSQL server of the test's own, over plain
// TCP with a password and over TLS verified against a test CA with a client certificate; the
// YugabyteDB statements through a recording executor.
#include "operators/common/postgres/postgres.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <pqxx/pqxx>
#include <thread>

#include "tests/support/postgres_testing.h"

namespace tovra::postgres {
namespace {

namespace fs = std::filesystem;
using testsupport::PostgresServer;

// ServerTest::SetUp fills this in before each test body runs, so adminConfig, column and exec may
// only be used from tests built on that fixture. The plain TEST cases further down never touch it.
PostgresServer* server = nullptr;

// Every test here talks to the one server of the process.
class ServerTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so a server that did not start is
  // reported by its error text instead of by a null pointer in the helpers.
  void SetUp() override {
    auto s = testsupport::sharedPostgresServer();
    ASSERT_TRUE(s) << s.error().text();
    server = *s;
  }
};

enum class Transport { Plain, TLS };

// The administrator's settings of one transport, for `database`.
Config adminConfig(Transport t, const std::string& database = "postgres") {
  // The password login goes to the bare address with SSL disabled, so libpq never tries to
  // negotiate TLS on this transport.
  if (t == Transport::Plain)
    return Config{.Dialect = "postgres",
                  .Host = "127.0.0.1",
                  .Port = static_cast<std::uint16_t>(server->port()),
                  .Database = database,
                  .User = PostgresServer::kSuperuser,
                  .Password = PostgresServer::kSuperuserPassword,
                  .SSLMode = "disable"};
  // With verify-full libpq compares the host with the names in the server's certificate, which is
  // why this is "localhost" and not the address used above. No user password is given: the login
  // rests on the client certificate, and the password inside SSLCerts only unlocks its key.
  return Config{.Dialect = "postgres",
                .Host = "localhost",
                .Port = static_cast<std::uint16_t>(server->port()),
                .Database = database,
                .User = PostgresServer::kTLSUser,
                .SSLMode = "verify-full",
                .SSLCerts = SSLCerts{.RootCert = server->caPEM(),
                                     .Cert = server->clientCertPEM(),
                                     .Key = server->clientKeyPEM(),
                                     .Password = PostgresServer::kClientKeyPassword}};
}

// The query runs in a session other than that of the client under test, so it sees only what that
// client has committed. Queries on pg_stat_activity have to leave out pg_backend_pid(), or they
// would count this session too.
std::vector<std::string> column(const std::string& sql, const std::string& db = "postgres") {
  return testsupport::rows(*server, sql, db);
}

void exec(const std::string& sql, const std::string& db = "postgres") {
  testsupport::run(*server, sql, db);
}

// The temporary folder of the client's SSL files, for the duration of a test.
class TempFolder {
 public:
  // name -> permission bits of every file in it.
  std::map<std::string, unsigned> files() const {
    // The map is ordered by file name, and ConnectsTheWayItIsTold relies on that when it compares
    // the list of prefixes.
    std::map<std::string, unsigned> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      // The mask drops the file type from st_mode and keeps the permission, setuid, setgid and
      // sticky bits, so a private regular file reads as 0600.
      out[e.path().filename().string()] = st.st_mode & 07777;
    }
    return out;
  }

 private:
  // Must stay declared before tmpdir_: members are initialised in order of declaration and tmpdir_
  // reads dir_.path(). Destruction runs in reverse, so the variable's scope ends before the folder
  // object goes.
  testsupport::TempDir dir_;
  // A test has to create its TempFolder before it calls NewClient, because the client picks the
  // place of its SSL files while connecting.
  testsupport::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
};

// Each TEST_P of this suite runs once per transport against the same server, so whatever a test
// creates must be named per transport or removed before the other run.
class Transports : public ServerTest, public ::testing::WithParamInterface<Transport> {};
INSTANTIATE_TEST_SUITE_P(Server, Transports, ::testing::Values(Transport::Plain, Transport::TLS),
                         [](const auto& info) {
                           // The suffix shows up in the test's full name, as in
                           // Server/Transports.ConnectsTheWayItIsTold/tls.
                           return info.param == Transport::Plain ? "plain" : "tls";
                         });

TEST_P(Transports, ConnectsTheWayItIsTold) {
  TempFolder tmp;
  k8s::Context ctx;
  auto c = NewClient(ctx, adminConfig(GetParam()));
  ASSERT_TRUE(c) << c.error().text();
  // These have to match the users that adminConfig picks for each transport; otherwise the session
  // queries below would find no row.
  std::string user = GetParam() == Transport::Plain ? "postgres" : "tlsadmin";
  // The client's session is the one of its user that is not the check's own.
  EXPECT_EQ(column("SELECT s.ssl FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                   "WHERE a.backend_type = 'client backend' AND a.usename = '" +
                   user + "' AND a.pid <> pg_backend_pid()"),
            std::vector<std::string>{GetParam() == Transport::TLS ? "t" : "f"});
  // One file each is expected for the root certificate, the client certificate and the key.
  // Cutting a name at its first '-' removes the unique part, so "sslkey-2" becomes "sslkey". Mode
  // 0600 matters for the key above all, since libpq rejects a key file that group or others can
  // read.
  if (GetParam() == Transport::TLS) {
    auto files = tmp.files();
    ASSERT_EQ(files.size(), 3u);
    std::vector<std::string> prefixes;
    for (const auto& [name, mode] : files) {
      prefixes.push_back(name.substr(0, name.find('-')));
      EXPECT_EQ(mode, 0600u) << name;
    }
    EXPECT_EQ(prefixes, (std::vector<std::string>{"sslcert", "sslkey", "sslrootcert"}));
  }
  (*c)->Close(ctx);
  // The client object is still alive here, so it is Close that has to remove the files and not the
  // destructor.
  EXPECT_TRUE(tmp.files().empty());
  // The server ends the session once it has seen the connection close.
  EXPECT_TRUE(server->waitFor(
      "SELECT count(*) = 0 FROM pg_stat_activity WHERE backend_type = 'client backend' AND "
      "usename = '" +
      user + "' AND pid <> pg_backend_pid()"));
}

// The calls follow the order a real removal needs: PostgreSQL refuses to drop a role that still
// owns objects or holds privileges, so the CONNECT grant and the schema must go before the role. A
// second database, role and schema stand beside the targets and must survive every step.
TEST_P(Transports, DropsExactlyWhatItIsAsked) {
  // Names of this run's own, so the two runs do not meet.
  std::string t = GetParam() == Transport::Plain ? "plain" : "tls";
  // The TLS run, for example, works on store_tls and svc_a_tls, while keep_tls and svc_keep_tls
  // are the ones that must be left alone.
  std::string db = "store_" + t, keep = "keep_" + t, svc = "svc_a_" + t, other = "svc_keep_" + t;
  // Each CREATE DATABASE is a call of its own, since PostgreSQL does not allow it inside a
  // transaction block and statements sent together share one. The role statements below have no
  // such limit.
  exec("CREATE DATABASE " + db);
  exec("CREATE DATABASE " + keep);
  exec("CREATE ROLE " + svc + " LOGIN; CREATE ROLE " + other + " LOGIN; GRANT CONNECT ON " +
       "DATABASE " + db + " TO " + svc);
  // An access list entry is written as "role=privileges", and position() gives 0 when the text is
  // absent. Checking that it is there now keeps the same query after the revoke from passing
  // merely because the grant never took effect.
  ASSERT_NE(column("SELECT position('" + svc +
                   "=' in datacl::text) FROM pg_database WHERE "
                   "datname = '" +
                   db + "'"),
            std::vector<std::string>{"0"});
  // The table gives the schema some content owned by the service role, so the drop only succeeds
  // if it cascades. These statements run inside `db`, because schemas belong to one database.
  exec("CREATE SCHEMA " + svc + " AUTHORIZATION " + svc + "; CREATE SCHEMA " + other +
           " AUTHORIZATION " + other + "; CREATE TABLE " + svc + ".t (x int); ALTER TABLE " + svc +
           ".t OWNER TO " + svc,
       db);
  // The backslash makes the underscore literal, where a bare one would match any character in
  // LIKE. The trailing suffix limits the result to names of this run: for "plain" the pattern is
  // svc\_%plain.
  auto names = [&](const std::string& sql, const std::string& in) {
    return column(sql + " LIKE 'svc\\_%" + t + "' ORDER BY 1", in);
  };
  k8s::Context ctx;
  // The client connects to the service's database itself, because DropSchema can only reach
  // schemas of the database its session is in.
  auto c = NewClient(ctx, adminConfig(GetParam(), db));
  ASSERT_TRUE(c) << c.error().text();
  Client& client = **c;

  ASSERT_TRUE(client.RevokeUserConnection(ctx, db, svc));
  // Its own grant is gone (everyone's, PUBLIC's, is not the service's to lose).
  EXPECT_EQ(column("SELECT position('" + svc +
                   "=' in datacl::text) FROM pg_database WHERE "
                   "datname = '" +
                   db + "'"),
            std::vector<std::string>{"0"});
  // The third argument names the owner of the schema. On PostgreSQL the client grants itself that
  // role for the drop and revokes it afterwards, which the membership query below confirms.
  auto schema = client.DropSchema(ctx, svc, svc);
  ASSERT_TRUE(schema) << schema.error().text();
  // The borrowed role is given back.
  EXPECT_EQ(column("SELECT count(*) FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.roleid "
                   "WHERE r.rolname = '" +
                   svc + "'"),
            std::vector<std::string>{"0"});
  ASSERT_TRUE(client.DropRole(ctx, svc));
  EXPECT_EQ(names("SELECT nspname FROM pg_namespace WHERE nspname", db),
            std::vector<std::string>{other});
  // Roles are shared by the whole server, so this can be asked in "postgres", while pg_namespace
  // above has to be read in `db`.
  EXPECT_EQ(names("SELECT rolname FROM pg_roles WHERE rolname", "postgres"),
            std::vector<std::string>{other});
  // Gone already: no error.
  EXPECT_TRUE(client.DropSchema(ctx, svc, ""));
  EXPECT_TRUE(client.DropRole(ctx, svc));

  // The database of the client's own session cannot be dropped; from elsewhere it can.
  auto inUse = client.DropDatabase(ctx, db);
  ASSERT_FALSE(inUse);
  EXPECT_TRUE(
      inUse.error().text().starts_with("dropping of Postgres database " + db + " failed: ERROR: "))
      << inUse.error().text();
  // 55006 is PostgreSQL's object_in_use. The check shows that the code can be recovered from the
  // error and need not be parsed out of its text.
  EXPECT_EQ(sqlState(inUse.error()), "55006");
  // The session must end first, as an open one would keep the database in use for the drop from
  // elsewhere as well.
  client.Close(ctx);
  auto elsewhere = NewClient(ctx, adminConfig(GetParam()));
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  ASSERT_TRUE((*elsewhere)->DropDatabase(ctx, db));
  // The second call finds no such database and succeeds, so a removal that is repeated after a
  // partial run does not fail here.
  EXPECT_TRUE((*elsewhere)->DropDatabase(ctx, db));
  EXPECT_EQ(
      column("SELECT datname FROM pg_database WHERE datname IN ('" + db + "', '" + keep + "')"),
      std::vector<std::string>{keep});
  // The server is shared by all tests of the process, so leftovers would be seen by later ones.
  // The schema owned by `other` went away with `db`, so nothing holds back the drop of that role.
  exec("DROP DATABASE " + keep);
  exec("DROP ROLE " + other);
}

TEST_P(Transports, ARoleThatIsGoneFailsTheBorrowingDropWithItsCode) {
  k8s::Context ctx;
  auto c = NewClient(ctx, adminConfig(GetParam()));
  ASSERT_TRUE(c) << c.error().text();
  // Neither the schema nor the role exists. The missing schema alone would pass, thanks to IF
  // EXISTS, but the GRANT that borrows the role is sent ahead of the drop and fails with 42704,
  // undefined_object.
  auto r = (*c)->DropSchema(ctx, "svc_none", "svc_none");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "dropping of schema svc_none failed: ERROR: role \"svc_none\" does not exist "
            "(SQLSTATE 42704)");
  EXPECT_EQ(sqlState(r.error()), "42704");
  // REVOKE has no IF EXISTS form for the role, so a missing user is an error here, unlike in
  // DropRole.
  auto revoke = (*c)->RevokeUserConnection(ctx, "postgres", "svc_none");
  ASSERT_FALSE(revoke);
  EXPECT_EQ(revoke.error().text(),
            "revoking connection to DB postgres from user svc_none failed: ERROR: role "
            "\"svc_none\" does not exist (SQLSTATE 42704)");
}

// Names and values come from outside: each reaches the server as exactly one name or value.
TEST_F(ServerTest, NamesAndValuesCannotChangeAStatement) {
  // Inside a quoted identifier a doubled quote stands for one, so the second role is named
  // svc_a"b, the very name given to DropRole below.
  exec("CREATE ROLE keeper; CREATE ROLE \"svc_a\"\"b\"");
  exec("CREATE DATABASE \"it's\"");
  k8s::Context ctx;
  auto c = NewClient(ctx, adminConfig(Transport::Plain));
  ASSERT_TRUE(c) << c.error().text();
  Client& client = **c;
  EXPECT_TRUE(client.DropRole(ctx, "svc_a\"b"));
  // With its quote doubled the whole text is a single identifier, the name of a role that does not
  // exist. IF EXISTS lets that pass, and the query below proves that keeper is still there.
  EXPECT_TRUE(client.DropRole(ctx, "x\"; DROP ROLE keeper; --"));
  // The name is compared as a bound value, so the condition in it is plain text that matches no
  // database. The call succeeds because there is nothing to drop.
  EXPECT_TRUE(client.DropDatabase(ctx, "nothing' OR '1'='1"));
  EXPECT_TRUE(client.DropDatabase(ctx, "it's"));
  EXPECT_EQ(column("SELECT rolname FROM pg_roles WHERE rolname IN ('keeper', 'svc_a\"b')"),
            std::vector<std::string>{"keeper"});
  EXPECT_TRUE(column("SELECT datname FROM pg_database WHERE datname = 'it''s'").empty());
  // The explicit length of 3 keeps the NUL in the string; built from the literal alone it would
  // end after "a". The name has to be refused before it is sent, since query text handed to libpq
  // ends at the first NUL.
  auto nul = client.DropRole(ctx, std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "dropping of role " + std::string("a\0b", 3) +
                                    " failed: invalid identifier: a name may not hold a NUL byte");
  exec("DROP ROLE keeper");
}

TEST_F(ServerTest, APasswordWithBlanksQuotesAndBackslashesConnects) {
  // Once C++ and SQL have removed their escapes, the password is pa ss'wo\rd host=x, the same
  // bytes as config.Password below. Its tail looks like a connection option and would replace the
  // host if the value were not quoted as a whole.
  exec("CREATE ROLE \"odd user\" LOGIN PASSWORD 'pa ss''wo\\rd host=x'");
  k8s::Context ctx;
  Config config = adminConfig(Transport::Plain);
  config.User = "odd user";
  config.Password = "pa ss'wo\\rd host=x";
  auto c = NewClient(ctx, config);
  EXPECT_TRUE(c) << c.error().text();
  if (c) (*c)->Close(ctx);

  // The same password without its tail must fail. That shows both that the server checks the
  // password and that " host=x" was part of the value in the successful login.
  config.Password = "pa ss'wo\\rd";
  auto wrong = NewClient(ctx, config);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("unable to connect to Postgres service: "))
      << wrong.error().text();
  EXPECT_NE(wrong.error().text().find("password authentication failed for user \"odd user\""),
            std::string::npos)
      << wrong.error().text();
  exec("DROP ROLE \"odd user\"");
}

TEST_F(ServerTest, AFailedConnectionLeavesNoFilesBehind) {
  TempFolder tmp;
  k8s::Context ctx;
  Config config = adminConfig(Transport::TLS);
  // Trusting the client's certificate in place of the CA: the server is not verified.
  config.SSLCerts->RootCert = server->clientCertPEM();
  auto c = NewClient(ctx, config);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("unable to connect to Postgres service: "))
      << c.error().text();
  // The files must be on disk before libpq can read them, so by now they have been written. No
  // client came back that could be closed, which leaves their removal to the failing NewClient.
  EXPECT_TRUE(tmp.files().empty());
}

TEST_F(ServerTest, WithoutAnSSLModeNoFileIsWrittenAndTheDefaultsApply) {
  TempFolder tmp;
  k8s::Context ctx;
  // The root certificate is set while the mode is empty: it is the mode that decides whether files
  // are written, not the presence of certificates.
  Config config = adminConfig(Transport::Plain);
  config.SSLMode = "";
  config.SSLCerts = SSLCerts{.RootCert = server->caPEM()};
  // Port 0 leaves the port to libpq, which takes it from PGPORT.
  config.Port = 0;
  // The variable only needs to last for the call, as libpq reads PGPORT while it connects. Leaving
  // the lambda ends its scope before the checks, so it does not reach other tests.
  auto c = [&] {
    testsupport::ScopedEnv port("PGPORT", std::to_string(server->port()));
    return NewClient(ctx, config);
  }();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(tmp.files().empty());
}

TEST_F(ServerTest, TheHostOverrideReplacesTheHost) {
  k8s::Context ctx;
  // The given host lies under .invalid, a domain reserved so that it never resolves. A connection
  // can therefore only succeed if the override took its place, and config() must report the host
  // really used.
  auto c = [&] {
    testsupport::ScopedEnv override("POSTGRES_HOST_OVERRIDE", "127.0.0.1");
    return ClientWithDatabase(ctx, "postgres", PostgresServer::kSuperuser,
                              PostgresServer::kSuperuserPassword, server->port(), "db.invalid",
                              "postgres", "disable", std::nullopt);
  }();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->config().Host, "127.0.0.1");
  auto without = ClientWithDatabase(ctx, "postgres", PostgresServer::kSuperuser,
                                    PostgresServer::kSuperuserPassword, server->port(), "127.0.0.1",
                                    "postgres", "disable", std::nullopt);
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_EQ((*without)->config().Host, "127.0.0.1");
}

// A statement waiting for a lock ends when its context is cancelled, with the context's error.
TEST_F(ServerTest, CancellingTheContextEndsAStatementUnderWay) {
  exec("CREATE SCHEMA svc_locked; CREATE TABLE svc_locked.t (x int)");
  // A second session takes the strongest table lock in a transaction that stays open. Dropping the
  // schema has to drop the table too, which needs the same lock, so the client's statement waits
  // until it is cancelled.
  pqxx::connection holder("host=127.0.0.1 port=" + std::to_string(server->port()) +
                          " user=postgres password='postgres test' dbname=postgres");
  pqxx::work lock(holder);
  lock.exec("LOCK TABLE svc_locked.t IN ACCESS EXCLUSIVE MODE");

  k8s::Context ctx;
  auto c = NewClient(ctx, adminConfig(Transport::Plain));
  ASSERT_TRUE(c) << c.error().text();
  // The cancel is held back until the server reports the DROP as waiting for a lock. Cancelling
  // earlier could end the call before anything was sent, and that path is covered without a server
  // in Statements.OfEachDialect.
  std::thread canceller([&] {
    EXPECT_TRUE(server->waitFor(
        "SELECT count(*) > 0 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
        "query LIKE 'DROP SCHEMA%' AND pid <> pg_backend_pid()"));
    ctx.cancel();
  });
  // No role is given, so the text sent starts with DROP SCHEMA and matches the pattern the other
  // thread looks for. With a role it would start with GRANT.
  auto r = (*c)->DropSchema(ctx, "svc_locked", "");
  // Joined before the assertions, because ASSERT_FALSE may return from the test and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dropping of schema svc_locked failed: context canceled");
  EXPECT_TRUE(k8s::IsContextCanceled(r.error()));
  // The lock has to be released before the clean-up at the end, whose own DROP SCHEMA would
  // otherwise wait for it. The query in between confirms that the cancelled statement left the
  // schema in place.
  lock.abort();
  EXPECT_EQ(column("SELECT 1 FROM pg_namespace WHERE nspname = 'svc_locked'"),
            std::vector<std::string>{"1"});
  exec("DROP SCHEMA svc_locked CASCADE");
}

// The server cuts a name to 63 bytes in a statement as in its catalogue: a longer name would
// reach the object that shares its first 63 bytes, or nothing while saying it did.
TEST_F(ServerTest, ANameTheServerWouldCutShortReachesNothing) {
  std::string kept(63, 'k');
  exec("CREATE DATABASE " + kept);
  exec("CREATE ROLE " + kept);
  k8s::Context ctx;
  auto c = NewClient(ctx, adminConfig(Transport::Plain));
  ASSERT_TRUE(c) << c.error().text();
  // 63 bytes plus the 5 of "_more" make 68, the length named in the error. Cut to 63 bytes this
  // would be exactly `kept`, so a client that passed it on would drop the wrong database and role.
  std::string longer = kept + "_more";
  auto db = (*c)->DropDatabase(ctx, longer);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "dropping of Postgres database " + longer +
                                   " failed: invalid identifier: a name may be at most 63 bytes "
                                   "long, this one has 68");
  EXPECT_FALSE((*c)->DropRole(ctx, longer));
  EXPECT_EQ(column("SELECT datname FROM pg_database WHERE datname = '" + kept + "'"),
            std::vector<std::string>{kept});
  EXPECT_EQ(column("SELECT rolname FROM pg_roles WHERE rolname = '" + kept + "'"),
            std::vector<std::string>{kept});
  // Exactly 63 bytes is the name itself.
  EXPECT_TRUE((*c)->DropDatabase(ctx, kept));
  EXPECT_TRUE((*c)->DropRole(ctx, kept));
  EXPECT_TRUE(column("SELECT 1 FROM pg_database WHERE datname = '" + kept + "' UNION ALL " +
                     "SELECT 1 FROM pg_roles WHERE rolname = '" + kept + "'")
                  .empty());
}

// A loopback port whose kernel completes every connection and whose program never reads.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the kernel picks a free one at bind and getsockname reads it
    // back. Tests running side by side therefore do not compete for a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { close(); }
  std::uint16_t port() const { return port_; }
  // Resets the connections still waiting to be accepted.
  void close() {
    // Marking the descriptor as closed lets the test call this early and the destructor call it
    // again, without closing a number that may by then belong to something else.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(Connect, TheContextBoundsConnectingToAServerThatNeverAnswers) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    bool (*is)(const base::Error&);
    std::string error;
  } cases[] = {
      {"deadline", false, k8s::IsDeadlineExceeded,
       "unable to connect to Postgres service: context deadline exceeded"},
      {"cancel", true, k8s::IsContextCanceled,
       "unable to connect to Postgres service: context canceled"},
  };
  for (const Case& c : cases) {
    // Both cases end after about 300 ms, one through the context's own deadline and the other
    // through a thread that cancels it, so they differ only in the error expected.
    SCOPED_TRACE(c.name);
    SilentPort silent;
    auto wait = std::chrono::milliseconds(300);
    k8s::Context ctx = c.cancel ? k8s::Context() : k8s::Context::withTimeout(wait);
    std::thread canceller;
    // The lambda holds a copy of the context, and cancelling the copy must end the original too;
    // the cancel case depends on copies sharing their state.
    if (c.cancel)
      canceller = std::thread([ctx, wait] {
        std::this_thread::sleep_for(wait);
        ctx.cancel();
      });
    // Connecting runs on a thread of its own so that a call which ignores its context turns into a
    // reported failure and does not hang the whole test program.
    auto connecting = std::async(std::launch::async, [&] {
      return NewClient(ctx, Config{.Dialect = "postgres",
                                   .Host = "127.0.0.1",
                                   .Port = silent.port(),
                                   .Database = "postgres",
                                   .User = "postgres",
                                   .SSLMode = "disable"});
    });
    // Far beyond the context's end; when it has not returned by then it never would.
    if (connecting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "connecting outlived its context";
      // Closing the listening socket resets the pending connection, which lets the stuck call fail
      // and the get() below return.
      silent.close();
    }
    auto r = connecting.get();
    // The thread must be joined before the fatal assertion, which can leave the loop body while
    // `canceller` is still in scope.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(c.is(r.error()));
  }
}

// What each operation sends, without a server.
class Recording : public Executor {
 public:
  // The list is held by reference, so it must outlive the client that owns this executor. In
  // return a test can still read it after the client is gone.
  explicit Recording(std::vector<std::string>& sent, bool found = true)
      : sent_(sent), found_(found) {}
  base::Result<void> exec(const k8s::Context&, const std::string& sql) override {
    sent_.push_back(sql);
    return {};
  }
  base::Result<bool> exists(const k8s::Context&, const std::string& sql,
                            const std::string& param) override {
    // Statement and bound value are logged together as "sql <- value", which shows that a name
    // travelled as a parameter and was not pasted into the text.
    sent_.push_back(sql + " <- " + param);
    return found_;
  }
  void close() override { sent_.push_back("close"); }

 private:
  std::vector<std::string>& sent_;
  bool found_;
};

TEST(Statements, OfEachDialect) {
  // In the table below this precedes each YugabyteDB statement except the existence query and DROP
  // DATABASE. YugabyteDB's schema drop also differs by not borrowing the role, even when one is
  // given.
  const std::string yb = "SET yb_make_next_ddl_statement_nonbreaking TO true; ";
  struct Case {
    const char* name;
    std::string dialect;
    std::function<base::Result<void>(Client&, const k8s::Context&)> run;
    std::vector<std::string> want;
  } cases[] = {
      {"postgres drop role",
       "postgres",
       [](Client& c, auto& ctx) { return c.DropRole(ctx, "r"); },
       {"DROP ROLE IF EXISTS \"r\""}},
      {"yugabyte drop role",
       "yugabytedb",
       [](Client& c, auto& ctx) { return c.DropRole(ctx, "r"); },
       {yb + "DROP ROLE IF EXISTS \"r\""}},
      {"postgres drop schema",
       "postgres",
       [](Client& c, auto& ctx) { return c.DropSchema(ctx, "s", "r"); },
       {"GRANT \"r\" TO \"admin\"; DROP SCHEMA IF EXISTS \"s\" CASCADE; REVOKE \"r\" FROM "
        "\"admin\""}},
      {"postgres drop schema without a role",
       "postgres",
       [](Client& c, auto& ctx) { return c.DropSchema(ctx, "s", ""); },
       {"DROP SCHEMA IF EXISTS \"s\" CASCADE"}},
      {"yugabyte drop schema",
       "yugabytedb",
       [](Client& c, auto& ctx) { return c.DropSchema(ctx, "s", "r"); },
       {yb + "DROP SCHEMA IF EXISTS \"s\" CASCADE"}},
      {"postgres revoke",
       "postgres",
       [](Client& c, auto& ctx) { return c.RevokeUserConnection(ctx, "d", "u"); },
       {"REVOKE CONNECT ON DATABASE \"d\" FROM \"u\""}},
      {"yugabyte revoke",
       "yugabytedb",
       [](Client& c, auto& ctx) { return c.RevokeUserConnection(ctx, "d", "u"); },
       {yb + "REVOKE CONNECT ON DATABASE \"d\" FROM \"u\""}},
      {"yugabyte drop database",
       "yugabytedb",
       [](Client& c, auto& ctx) { return c.DropDatabase(ctx, "d\"x"); },
       {"SELECT 1 FROM pg_database WHERE datname = $1 <- d\"x", "DROP DATABASE \"d\"\"x\""}},
      // The dialect is compared exactly.
      {"Postgres is not postgres",
       "Postgres",
       [](Client& c, auto& ctx) { return c.DropRole(ctx, "r"); },
       {yb + "DROP ROLE IF EXISTS \"r\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sent;
    // The configured user is the one that borrows the role, hence TO "admin" and FROM "admin" in
    // the PostgreSQL schema case.
    auto client = Client::withExecutor({.Dialect = c.dialect, .User = "admin"},
                                       std::make_unique<Recording>(sent));
    k8s::Context ctx;
    ASSERT_TRUE(c.run(*client, ctx));
    EXPECT_EQ(sent, c.want);
    // The statements are compared before this point, so the wanted lists need no "close".
    // Destroying the client without calling Close must still close its executor, and `sent` is
    // declared first so that it survives to show it.
    client.reset();
    EXPECT_EQ(sent.back(), "close");
  }

  std::vector<std::string> sent;
  auto missing =
      Client::withExecutor({.Dialect = "postgres"}, std::make_unique<Recording>(sent, false));
  k8s::Context ctx;
  // The executor answers that the database does not exist, so only the query is sent, no DROP
  // follows and the call still succeeds.
  ASSERT_TRUE(missing->DropDatabase(ctx, "gone"));
  EXPECT_EQ(sent, std::vector<std::string>{"SELECT 1 FROM pg_database WHERE datname = $1 <- gone"});

  // A context that has ended sends nothing and reports itself.
  sent.clear();
  ctx.cancel();
  auto ended = missing->DropRole(ctx, "r");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "dropping of role r failed: context canceled");
  EXPECT_TRUE(sent.empty());
}

TEST(Statements, ANameTheServerWouldCutShortIsRefusedBeforeAnyStatement) {
  // The two lengths sit on either side of the limit: 64 bytes must be refused in the cases below,
  // and 63 must go through at the end.
  const std::string at(63, 'n'), over(64, 'n');
  // 32 two-byte letters: the limit counts bytes.
  std::string wide;
  // The letter takes two bytes in UTF-8, so the name has 32 characters but 64 bytes. A check that
  // counted characters would let it pass.
  for (int i = 0; i < 32; ++i) wide += "\u00e9";
  const std::string tooLong =
      "invalid identifier: a name may be at most 63 bytes long, this one has 64";
  struct Case {
    const char* name;
    std::function<base::Result<void>(Client&, const k8s::Context&)> run;
    std::string error;
  } cases[] = {
      {"database", [&](Client& c, auto& ctx) { return c.DropDatabase(ctx, over); },
       "dropping of Postgres database " + over + " failed: " + tooLong},
      {"role", [&](Client& c, auto& ctx) { return c.DropRole(ctx, wide); },
       "dropping of role " + wide + " failed: " + tooLong},
      {"schema", [&](Client& c, auto& ctx) { return c.DropSchema(ctx, over, "r"); },
       "dropping of schema " + over + " failed: " + tooLong},
      {"schema's role", [&](Client& c, auto& ctx) { return c.DropSchema(ctx, "s", over); },
       "dropping of schema s failed: " + tooLong},
      {"revoked database",
       [&](Client& c, auto& ctx) { return c.RevokeUserConnection(ctx, over, "u"); },
       "revoking connection to DB " + over + " from user u failed: " + tooLong},
      {"revoked user", [&](Client& c, auto& ctx) { return c.RevokeUserConnection(ctx, "d", over); },
       "revoking connection to DB d from user " + over + " failed: " + tooLong},
  };
  // Each case makes just one name too long and keeps the others short, so every name argument of
  // each operation is shown to be checked by itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sent;
    auto client = Client::withExecutor({.Dialect = "postgres", .User = "admin"},
                                       std::make_unique<Recording>(sent));
    k8s::Context ctx;
    auto r = c.run(*client, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // For DropDatabase this also covers the existence query: the name is refused before the server
    // is asked about it.
    EXPECT_TRUE(sent.empty());
  }
  std::vector<std::string> sent;
  auto client = Client::withExecutor({.Dialect = "postgres", .User = "admin"},
                                     std::make_unique<Recording>(sent));
  k8s::Context ctx;
  EXPECT_TRUE(client->DropRole(ctx, at));
  EXPECT_EQ(sent, std::vector<std::string>{"DROP ROLE IF EXISTS \"" + at + "\""});
}

TEST(ConnectionString, QuotesEveryValueAndLeavesOutWhatIsNotSet) {
  Config full{.Host = "db host",
              .Port = 5433,
              .Database = "it's",
              .User = "a\\b",
              .Password = "p w'",
              .SSLMode = "verify-full",
              .SSLCerts = SSLCerts{.Password = "key pass"}};
  // Blanks need only the surrounding quotes, a backslash is doubled and a quote gets a backslash
  // in front, so a\b becomes 'a\\b'. No path was given for the client certificate, so sslcert is
  // left out altogether.
  EXPECT_EQ(connectionString(full, {.rootCert = "/tmp/sslrootcert-1", .key = "/tmp/sslkey-2"}),
            "host='db host' port='5433' user='a\\\\b' password='p w\\'' dbname='it\\'s' "
            "sslmode='verify-full' sslrootcert='/tmp/sslrootcert-1' sslkey='/tmp/sslkey-2' "
            "sslpassword='key pass'");
  // Without an SSL mode the root certificate path and the key password are dropped although both
  // are set, which leaves the user as the only entry.
  EXPECT_EQ(connectionString({.User = "u", .SSLCerts = SSLCerts{.Password = "x"}},
                             {.rootCert = "/tmp/r"}),
            "user='u'");
  // An empty host and a port of 0 count as not set, so they are omitted and libpq falls back to
  // its environment and defaults.
  EXPECT_EQ(connectionString({}, {}), "");
}

}  // namespace
}  // namespace tovra::postgres
