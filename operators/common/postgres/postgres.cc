/*
 * Runs administrative statements over one connection to a PostgreSQL or YugabyteDB server, with
 * the dialect choosing the text of most of them. Client::New writes the TLS material to temporary
 * files, builds the connection string that names them and connects; the client then owns both the
 * executor and the file paths until Close. The public operations quote their names, pass the
 * statement to the private exec or exists, and wrap a failure with what was being attempted. Those
 * two helpers check the context around each call and refuse to work once the client is closed.
 */
#include "operators/common/postgres/postgres.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "operators/common/postgres/connect.h"

namespace tovra::postgres {
namespace {

// YugabyteDB would otherwise make every running session of the database fail after a
// change of its catalogue.
constexpr const char* kNonBreaking = "SET yb_make_next_ddl_statement_nonbreaking TO true; ";

// libpq's quoted form of a value: single quotes, with backslash before ' and \.
std::string quoteValue(const std::string& value) {
  // One pass over the input, so an added backslash is never escaped again: a'b\c becomes
  // 'a\'b\\c'. An empty value gives ''.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The longest name, in bytes, that the server keeps whole.
constexpr size_t kMaxIdentifier = 63;

// Whether the server takes `name` as it is.
base::Result<void> checkIdentifier(const std::string& name) {
  // A NUL would end the statement's text early on its way to the server.
  if (name.find('\0') != std::string::npos)
    return base::failf("invalid identifier: a name may not hold a NUL byte");
  // The server cuts longer names to this length, in statements as in the catalogue: a longer
  // name would miss the object it names, or reach another one that shares its first bytes.
  if (name.size() > kMaxIdentifier)
    return base::failf("invalid identifier: a name may be at most {} bytes long, this one has {}",
                       kMaxIdentifier, name.size());
  return {};
}

// Best effort: the result of unlink is ignored, so a file that is already gone does not keep the
// later ones from being removed.
void removeFiles(const std::vector<std::string>& files) {
  for (const std::string& f : files) ::unlink(f.c_str());
}

// Writes `data` to a new owner-only file named after `pattern` in the temporary folder.
base::Result<std::string> writeTemporary(const std::string& pattern, const std::string& data) {
  // With an error code the lookup reports a missing temporary folder as a value instead of
  // throwing past the Result.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return base::failf("Unable to create temporary file: {}", ec.message());
  // mkstemp replaces the six X in place, so the path must be a writable string, and afterwards it
  // holds the real file name.
  std::string path = (dir / (pattern + "-XXXXXX")).string();
  // mkstemp makes the file readable and writable by its owner only.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return base::failf("Unable to create temporary file: {}", std::strerror(errno));
  // write may take only part of the data, so the loop goes on from the count done so far; an
  // interrupted call is repeated from the same place. Empty data leaves an empty file.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is taken before close and unlink, since either may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return base::failf("Unable to write temporary file: {}", why);
    }
    done += static_cast<size_t>(n);
  }
  // close can be the first call to report a failed write, so the path is handed out only after it
  // succeeds.
  if (::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(path.c_str());
    return base::failf("Unable to close temporary file: {}", why);
  }
  return path;
}

// Writes the non-empty pieces of `certs` to their files, adding each path to `files` at once
// so that a later failure can remove them all.
base::Result<SSLFiles> writeSSLFiles(const SSLCerts& certs, std::vector<std::string>& files) {
  SSLFiles out;
  // `path` refers to a field of `out`, so assigning to it in the loop fills in the result. A piece
  // that is skipped leaves its field empty, and connectionString then omits that keyword.
  struct Piece {
    const std::string& data;
    const char* pattern;
    const char* what;
    std::string& path;
  } pieces[] = {
      {certs.RootCert, "sslrootcert", "Unable to create SSL root cert file", out.rootCert},
      {certs.Cert, "sslcert", "Unable to create SSL cert file", out.cert},
      {certs.Key, "sslkey", "Unable to create SSL key file", out.key},
  };
  for (Piece& p : pieces) {
    if (p.data.empty()) continue;
    auto written = writeTemporary(p.pattern, p.data);
    // The failing piece has left no file behind, as writeTemporary removes its own. If the key
    // fails, `files` still lists the root certificate and the certificate, and the caller must
    // remove those.
    if (!written) return base::fail(base::wrap(p.what, std::move(written).error()));
    p.path = *written;
    files.push_back(*written);
  }
  return out;
}

}  // namespace

std::string connectionString(const Config& c, const SSLFiles& files) {
  std::vector<std::string> parts;
  // An empty value is left out rather than sent as '', which leaves the choice to libpq's
  // defaults. Host "db", port 5432 and user "o'neil" give host='db' port='5432' user='o\'neil'.
  auto add = [&parts](const char* key, const std::string& value) {
    if (!value.empty()) parts.push_back(std::string(key) + "=" + quoteValue(value));
  };
  add("host", c.Host);
  if (c.Port != 0) add("port", std::to_string(c.Port));
  add("user", c.User);
  add("password", c.Password);
  // libpq's keyword for the database.
  add("dbname", c.Database);
  // Without a mode no SSL keyword is written at all, the pass phrase included. New uses the same
  // condition before it writes any files.
  if (!c.SSLMode.empty()) {
    add("sslmode", c.SSLMode);
    add("sslrootcert", files.rootCert);
    add("sslcert", files.cert);
    add("sslkey", files.key);
    if (c.SSLCerts) add("sslpassword", c.SSLCerts->Password);
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::string sqlState(const base::Error& err) {
  const SQLState* s = err.as<SQLState>();
  return s ? s->code : "";
}

// The length limit applies to the name before its quotes are doubled: a"b becomes "a""b", and a
// name of 63 double quotes passes although its quoted form has 128 characters.
base::Result<std::string> quoteIdentifier(const std::string& name) {
  TRY(checkIdentifier(name));
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

Client::Client(Config config, std::unique_ptr<Executor> executor, std::vector<std::string> files)
    : config_(std::move(config)), executor_(std::move(executor)), files_(std::move(files)) {}

// Close resets the executor, so a client that was closed explicitly is not closed a second time
// here.
Client::~Client() {
  if (executor_) Close(k8s::Context());
}

// Until the client exists, the local list is the only record of the files written, so both failure
// paths must remove them before returning. On success the list moves into the client.
base::Result<std::unique_ptr<Client>> Client::New(const k8s::Context& ctx, Config config) {
  std::vector<std::string> files;
  SSLFiles ssl;
  if (!config.SSLMode.empty() && config.SSLCerts) {
    auto written = writeSSLFiles(*config.SSLCerts, files);
    if (!written) {
      removeFiles(files);
      return base::fail(std::move(written).error());
    }
    ssl = *written;
  }
  auto executor = connect(ctx, connectionString(config, ssl));
  if (!executor) {
    removeFiles(files);
    return base::fail(
        base::wrapf(std::move(executor).error(), "unable to connect to Postgres service: {}"));
  }
  return std::unique_ptr<Client>(
      new Client(std::move(config), std::move(*executor), std::move(files)));
}

std::unique_ptr<Client> Client::withExecutor(Config config, std::unique_ptr<Executor> executor) {
  return std::unique_ptr<Client>(new Client(std::move(config), std::move(executor), {}));
}

// Calling it again does nothing, because the executor is then null and the list empty. Later
// statements fail with the "closed" error.
void Client::Close(const k8s::Context& /*ctx*/) {
  if (executor_) executor_->close();
  executor_.reset();
  removeFiles(files_);
  files_.clear();
}

base::Result<void> Client::exec(const k8s::Context& ctx, const std::string& sql) {
  TRY(ctx.err());
  if (!executor_) return base::failf("the Postgres client is closed");
  auto done = executor_->exec(ctx, sql);
  // A cancelled statement fails with the server's or the connection's message; asking the context
  // again returns its own error instead. A statement that succeeded keeps its success even if the
  // context has ended meanwhile.
  if (!done) TRY(ctx.err());
  return done;
}

base::Result<bool> Client::exists(const k8s::Context& ctx, const std::string& sql,
                                  const std::string& param) {
  TRY(ctx.err());
  if (!executor_) return base::failf("the Postgres client is closed");
  auto found = executor_->exists(ctx, sql, param);
  // This tests whether the lookup failed, not its answer: a lookup that finds no row is a success
  // holding false.
  if (!found) TRY(ctx.err());
  return found;
}

base::Result<void> Client::DropDatabase(const k8s::Context& ctx, const std::string& name) {
  // The lookup compares the whole name, the drop would not.
  if (auto valid = checkIdentifier(name); !valid)
    return base::fail(
        base::wrapf(std::move(valid).error(), "dropping of Postgres database {} failed: {}", name));
  auto found = exists(ctx, "SELECT 1 FROM pg_database WHERE datname = $1", name);
  if (!found)
    return base::fail(base::wrapf(std::move(found).error(),
                                  "testing for existence of Postgres database {} failed: {}",
                                  name));
  if (!*found) return {};
  // DROP DATABASE refuses to run inside a transaction block; exec runs outside one.
  auto dropped = [&]() -> base::Result<void> {
    // Sent alone in both dialects: several statements in one string share an implicit transaction,
    // which DROP DATABASE refuses, so the YugabyteDB prefix cannot be put in front. Without IF
    // EXISTS, a database that disappears after the lookup makes this an error.
    return exec(ctx, "DROP DATABASE " + TRY(quoteIdentifier(name)));
  }();
  if (!dropped)
    return base::fail(base::wrapf(std::move(dropped).error(),
                                  "dropping of Postgres database {} failed: {}", name));
  return {};
}

base::Result<void> Client::DropRole(const k8s::Context& ctx, const std::string& role) {
  // TRY returns from the lambda, not from the method, so a rejected name gets the same "dropping
  // of role" prefix as a failure on the server.
  auto dropped = [&]() -> base::Result<void> {
    std::string sql = "DROP ROLE IF EXISTS " + TRY(quoteIdentifier(role));
    return exec(ctx, isPostgres() ? sql : kNonBreaking + sql);
  }();
  if (!dropped)
    return base::fail(
        base::wrapf(std::move(dropped).error(), "dropping of role {} failed: {}", role));
  return {};
}

base::Result<void> Client::DropSchema(const k8s::Context& ctx, const std::string& schema,
                                      const std::string& role) {
  auto dropped = [&]() -> base::Result<void> {
    std::string drop = "DROP SCHEMA IF EXISTS " + TRY(quoteIdentifier(schema)) + " CASCADE";
    // The role plays no part in this dialect, and its name is not even checked.
    if (!isPostgres()) return exec(ctx, kNonBreaking + drop);
    if (role.empty()) return exec(ctx, drop);
    // All names are quoted before anything is sent, so an invalid one leaves no grant behind. Role
    // "svc", user "admin" and schema "s" give GRANT "svc" TO "admin"; DROP SCHEMA IF EXISTS "s"
    // CASCADE; REVOKE "svc" FROM "admin".
    std::string r = TRY(quoteIdentifier(role));
    std::string self = TRY(quoteIdentifier(config_.User));
    // One batch, so that the grant does not outlive a failed drop.
    return exec(ctx,
                "GRANT " + r + " TO " + self + "; " + drop + "; REVOKE " + r + " FROM " + self);
  }();
  if (!dropped)
    return base::fail(
        base::wrapf(std::move(dropped).error(), "dropping of schema {} failed: {}", schema));
  return {};
}

base::Result<void> Client::RevokeUserConnection(const k8s::Context& ctx,
                                                const std::string& database,
                                                const std::string& user) {
  auto revoked = [&]() -> base::Result<void> {
    // REVOKE has no IF EXISTS form, so unlike in DropRole a missing database or user comes back as
    // an error.
    std::string sql = "REVOKE CONNECT ON DATABASE " + TRY(quoteIdentifier(database)) + " FROM " +
                      TRY(quoteIdentifier(user));
    return exec(ctx, isPostgres() ? sql : kNonBreaking + sql);
  }();
  if (!revoked)
    return base::fail(base::wrapf(std::move(revoked).error(),
                                  "revoking connection to DB {} from user {} failed: {}", database,
                                  user));
  return {};
}

base::Result<std::unique_ptr<Client>> ClientWithDatabase(
    const k8s::Context& ctx, const std::string& dialect, const std::string& user,
    const std::string& password, std::uint16_t port, const std::string& host,
    const std::string& database, const std::string& sslMode, std::optional<SSLCerts> certs) {
  std::string target = host;
  // A variable that is set but empty counts as unset. The override replaces the host alone; the
  // port stays the caller's.
  if (const char* override = std::getenv("POSTGRES_HOST_OVERRIDE"); override && *override)
    target = override;
  return NewClient(ctx, Config{.Dialect = dialect,
                               .Host = target,
                               .Port = port,
                               .Database = database,
                               .User = user,
                               .Password = password,
                               .SSLMode = sslMode,
                               .SSLCerts = std::move(certs)});
}

}  // namespace tovra::postgres
