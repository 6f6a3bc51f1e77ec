// A PostgreSQL server of a test's own: made with initdb in a fresh folder, listening on a free
// loopback port, stopped and removed with the object (and killed with the test process should
// that end first). The server refuses to run as root, so under root it runs as the system's
// "postgres" user (or "nobody").
//
// The superuser "postgres" has a password and reaches the server over TCP with it. TLS is on
// with a CA of the test's own, for "localhost"; the role "tlsadmin" may log in only over TLS
// with a client certificate, whose key is encrypted with a pass phrase. Each has a database of
// its name.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "tests/support/process.h"

namespace testsupport {

class PostgresServer {
 public:
  static constexpr const char* kSuperuser = "postgres";
  static constexpr const char* kSuperuserPassword = "postgres test";
  static constexpr const char* kTLSUser = "tlsadmin";
  static constexpr const char* kClientKeyPassword = "client key";

  static base::Result<std::unique_ptr<PostgresServer>> start();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int port() const { return port_; }
  // PEM texts: the CA that signed the server's and the client's certificates, the client's
  // certificate for kTLSUser and its key, encrypted with kClientKeyPassword.
  const std::string& caPEM() const { return caPEM_; }
  const std::string& clientCertPEM() const { return clientCertPEM_; }
  const std::string& clientKeyPEM() const { return clientKeyPEM_; }

  // Runs `sql` as the superuser in `database` over the server's own socket.
  base::Result<void> exec(const std::string& sql, const std::string& database = "postgres");
  // The first column of every row of `sql`, as text ("" for null), in order.
  base::Result<std::vector<std::string>> column(const std::string& sql,
                                                const std::string& database = "postgres");
  // Whether `sql`, asked again until it is, answers "t" within a minute.
  bool waitFor(const std::string& sql, const std::string& database = "postgres");
  // The server's log so far.
  std::string log() const;

 private:
  PostgresServer() = default;
  base::Result<void> setUp();
  std::string socketConninfo(const std::string& database) const;

  TempDir dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string caPEM_, clientCertPEM_, clientKeyPEM_;
};

// The one server of this test process, started on first use and stopped when the process
// exits; the same error each time when it could not be started.
base::Result<PostgresServer*> sharedPostgresServer();

}  // namespace testsupport
