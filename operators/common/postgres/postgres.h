// The database administration client of the clean-up of deleted services and stores: it
// connects to a PostgreSQL or YugabyteDB server as an administrator and drops databases,
// roles and schemas, and takes away the right to connect to a database.
//
// Every name enters a statement as a quoted identifier, and the one value that is looked up
// travels as a bound parameter, so no name can change what a statement does. A name the
// server would cut short is refused before any statement is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/k8s/context.h"

namespace tovra::postgres {

// TLS material in PEM form, and the pass phrase of the key.
struct SSLCerts {
  std::string RootCert{};
  std::string Cert{};
  std::string Key{};
  std::string Password{};
};

struct PostgresSSL {
  std::optional<postgres::SSLCerts> SSLCerts{};
  // Passed on as the connection's SSL mode: "disable", "require", "verify-full", ...
  std::string SSLMode{};
};

struct Config {
  // "postgres" for PostgreSQL; any other value selects the YugabyteDB statements.
  std::string Dialect{};
  std::string Host{};
  std::uint16_t Port = 0;
  std::string Database{};
  std::string User{};
  std::string Password{};
  std::string SSLMode{};
  std::optional<postgres::SSLCerts> SSLCerts{};
};

// Where the SSL material of a connection was written; empty paths were not written.
struct SSLFiles {
  std::string rootCert{};
  std::string cert{};
  std::string key{};
};

// The keyword/value connection string of `config` with the SSL files of `files`. Every value
// is written in single quotes with its quotes and backslashes escaped, so a value with a
// blank or a quote reaches the server exactly as given.
std::string connectionString(const Config& config, const SSLFiles& files);

// The server's SQLSTATE of a failed statement, as a detail of its error.
struct SQLState {
  std::string code;  // "42704"
};
// The SQLSTATE of `err`, or "" when the server did not give one.
std::string sqlState(const base::Error& err);

// What runs the statements of a client on its one connection.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `sql`, one statement or several separated by ";", outside any transaction block.
  virtual base::Result<void> exec(const k8s::Context& ctx, const std::string& sql) = 0;
  // Whether `sql`, with `param` bound as $1, yields a row.
  virtual base::Result<bool> exists(const k8s::Context& ctx, const std::string& sql,
                                    const std::string& param) = 0;
  virtual void close() = 0;
};

class Client {
 public:
  // Connects with `config`; the SSL material is written to owner-only temporary files
  // ("sslrootcert-*", "sslcert-*", "sslkey-*"), which are removed again when the
  // connection fails.
  static base::Result<std::unique_ptr<Client>> New(const k8s::Context& ctx, Config config);
  // A client whose statements run on `executor`, with no files of its own.
  static std::unique_ptr<Client> withExecutor(Config config, std::unique_ptr<Executor> executor);
  // Closes the client when Close was not called.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the connection, then removes the client's temporary files.
  void Close(const k8s::Context& ctx);

  // Drops the database when it exists; a missing database is no error.
  base::Result<void> DropDatabase(const k8s::Context& ctx, const std::string& name);
  base::Result<void> DropRole(const k8s::Context& ctx, const std::string& role);
  // Drops the schema and everything in it. On PostgreSQL the connection's user takes on
  // `role` for the drop, so that it may drop the role's objects; with an empty role (one
  // that no longer exists) the schema is dropped as the connection's user alone.
  base::Result<void> DropSchema(const k8s::Context& ctx, const std::string& schema,
                                const std::string& role);
  base::Result<void> RevokeUserConnection(const k8s::Context& ctx, const std::string& database,
                                          const std::string& user);

  const Config& config() const { return config_; }

 private:
  Client(Config config, std::unique_ptr<Executor> executor, std::vector<std::string> files);
  bool isPostgres() const { return config_.Dialect == "postgres"; }
  // The context's own error in place of the executor's once the context has ended.
  base::Result<void> exec(const k8s::Context& ctx, const std::string& sql);
  base::Result<bool> exists(const k8s::Context& ctx, const std::string& sql,
                            const std::string& param);

  Config config_;
  std::unique_ptr<Executor> executor_;
  std::vector<std::string> files_;
};

inline base::Result<std::unique_ptr<Client>> NewClient(const k8s::Context& ctx, Config config) {
  return Client::New(ctx, std::move(config));
}

// NewClient with these values, except that a non-empty POSTGRES_HOST_OVERRIDE replaces the
// host.
base::Result<std::unique_ptr<Client>> ClientWithDatabase(
    const k8s::Context& ctx, const std::string& dialect, const std::string& user,
    const std::string& password, std::uint16_t port, const std::string& host,
    const std::string& database, const std::string& sslMode, std::optional<SSLCerts> certs);

// `name` as a quoted SQL identifier: in double quotes, a double quote inside doubled. A name
// with a NUL byte or longer than the 63 bytes the server keeps of a name is an error.
base::Result<std::string> quoteIdentifier(const std::string& name);

}  // namespace tovra::postgres
