/*
 * Sets up and runs a throwaway PostgreSQL server for tests. Setup picks an unprivileged user when
 * needed, issues certificates, runs initdb, edits the access rules and launches the server until a
 * connection succeeds. Programs are started through a fork helper that can change user, and their
 * output goes to one log that error messages quote. Queries go over the Unix socket in the
 * server's folder, each on a fresh connection. Destruction stops the process before the folder
 * member goes.
 */
#include "tests/support/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <pqxx/pqxx>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

base::Result<void> writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a late write error still shows in the state tested next.
  out.close();
  if (!out) return base::failf("unable to write {}", path);
  return {};
}

// The newest installed server's programs, PostgreSQL 15 on Debian 12.
base::Result<std::string> binDir() {
  std::string best;
  std::error_code ec;
  // With the error code, a folder that doesn't exist gives an empty loop instead of an exception,
  // and the message below is returned.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string bin = (e.path() / "bin").string();
    if (!fs::exists(bin + "/initdb") || !fs::exists(bin + "/postgres")) continue;
    std::string version = e.path().filename().string();
    // Versions are compared as numbers, since as text "9" would sort after "15". For a best of
    // /usr/lib/postgresql/15/bin, the parent's file name gives 15.
    if (best.empty() || std::stoi(version) > std::stoi(fs::path(best).parent_path().filename()))
      best = bin;
  }
  if (best.empty())
    return base::failf("no PostgreSQL server under /usr/lib/postgresql (package postgresql)");
  return best;
}

// Binds to port 0 so that the kernel picks a port, reads it back and releases it. Nothing reserves
// it afterwards, so the caller must cope with losing it. Returns 0 when binding fails.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Starts `argv` as `uid`/`gid` (when the test runs as root) in `cwd`, its output appended to
// `logPath`. With `dieWithTest` the child gets SIGQUIT, the server's immediate shutdown,
// should the test process end without stopping it.
base::Result<pid_t> spawnAs(const std::vector<std::string>& argv, uid_t uid, gid_t gid,
                            const std::string& cwd, const std::string& logPath, bool dieWithTest) {
  // The argument array is built before the fork, so the child need not allocate memory, which is
  // unsafe there if other threads were running. The pointers refer to this copy, which must
  // outlive the exec call.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // This descriptor closes on exec, while the copies dup2() makes as the child's output and error
  // stay open.
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return base::failf("unable to open {}", logPath);
  bool root = ::geteuid() == 0;
  if (root && ::fchown(log, uid, gid) != 0) {
    ::close(log);
    return base::failf("unable to hand {} to the server's user", logPath);
  }
  // Taken before the fork for the child to compare with getppid(). If the test ended before the
  // child asked for its death signal, none would come, and the differing parent tells the child to
  // quit.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    return base::failf("fork failed");
  }
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // Groups go first and the user last: after setuid() the process would no longer have the right
    // to change its groups.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(126);
    // Set after the change of user, which clears it.
    if (dieWithTest && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent))
      ::_exit(126);
    // The caller already has the pid by now, so failures here show only as an exit status: 126 for
    // the preparation, 127 for the exec.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  ::close(log);
  return pid;
}

base::Result<void> runAs(const std::vector<std::string>& argv, uid_t uid, gid_t gid,
                         const std::string& cwd, const std::string& logPath) {
  pid_t pid = TRY(spawnAs(argv, uid, gid, cwd, logPath, true));
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as failure too. The program's output went to the log, so the message
  // quotes it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::failf("{} failed: {}", argv[0], readFile(logPath));
  return {};
}

base::Result<void> openssl(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.cwd = cwd;
  ProcessResult r = runProcess(argv, options);
  if (r.status != 0) return base::failf("openssl {} failed: {}", args[0], r.err);
  return {};
}

// A P-256 key in `name`.key and a certificate for `cn` in `name`.pem signed by the CA, with
// the extensions of `ext`; the key is encrypted when `passphrase` is given.
base::Result<void> issue(const std::string& dir, const std::string& name, const std::string& cn,
                         const std::string& ext, const std::string& passphrase) {
  // Works in three steps: key, signing request, certificate. The folder must already hold ca.pem
  // and ca.key, and names are relative to it.
  std::vector<std::string> key = {
      "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key"};
  if (!passphrase.empty()) key.insert(key.end(), {"-aes-256-cbc", "-pass", "pass:" + passphrase});
  TRY(openssl(key, dir));
  std::vector<std::string> csr = {"req",   "-new",      "-key", name + ".key",
                                  "-subj", "/CN=" + cn, "-out", name + ".csr"};
  // Signing the request uses the private key, so an encrypted one needs its pass phrase here
  // again.
  if (!passphrase.empty()) csr.insert(csr.end(), {"-passin", "pass:" + passphrase});
  TRY(openssl(csr, dir));
  TRY(writeFile(dir + "/" + name + ".ext", ext));
  return openssl(
      {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem"},
      dir);
}

}  // namespace

// When setup fails, the object is destroyed on return, which also stops a server process that was
// already launched.
base::Result<std::unique_ptr<PostgresServer>> PostgresServer::start() {
  std::unique_ptr<PostgresServer> s(new PostgresServer());
  TRY(s->setUp());
  return s;
}

base::Result<void> PostgresServer::setUp() {
  const std::string dir = dir_.path();
  uid_ = ::geteuid();
  gid_ = ::getegid();
  if (uid_ == 0) {
    // The lookup happens only under root; otherwise the server runs as the test's own user.
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) pw = ::getpwnam("nobody");
    if (!pw) return base::failf("no unprivileged user to run the PostgreSQL server as");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  std::string bin = TRY(binDir());

  std::string tls = dir + "/tls";
  fs::create_directory(tls);
  TRY(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=tovra test CA"},
              tls));
  // The server's key stays unencrypted, as nobody is there to enter a pass phrase at startup.
  TRY(issue(tls, "server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\n", ""));
  // The certificate's common name is the role name, which PostgreSQL's cert method compares with
  // the user logging in.
  TRY(issue(tls, "client", kTLSUser, "keyUsage=digitalSignature\n", kClientKeyPassword));
  caPEM_ = readFile(tls + "/ca.pem");
  clientCertPEM_ = readFile(tls + "/client.pem");
  clientKeyPEM_ = readFile(tls + "/client.key");
  TRY(writeFile(dir + "/password", std::string(kSuperuserPassword) + "\n"));

  // The folder the test made is the server's: initdb wants an empty folder of its own user.
  if (::geteuid() == 0) {
    // Covers the TLS files and the password file made so far, which the server's user must be able
    // to read. The iterator doesn't yield the folder itself, hence the separate call after it.
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (::chown(e.path().c_str(), uid_, gid_) != 0) return base::failf("chown failed");
    if (::chown(dir.c_str(), uid_, gid_) != 0) return base::failf("chown failed");
  }
  std::string data = dir + "/data", logPath = dir + "/server.log";
  // Local trust lets socketConninfo() do without a password, while TCP connections must give one.
  TRY(runAs({bin + "/initdb", "-D", data, "-U", kSuperuser, "--pwfile=" + dir + "/password",
             "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "--encoding=UTF8",
             "--locale=C", "--no-instructions"},
            uid_, gid_, dir, logPath));
  // tlsadmin only with its certificate, and only over TLS.
  std::string hba = readFile(data + "/pg_hba.conf");
  // PostgreSQL applies the first line that matches, so these go before initdb's own, whose general
  // entries would otherwise admit tlsadmin by password. The reject line catches what the two
  // hostssl lines leave, such as a connection without TLS.
  TRY(writeFile(data + "/pg_hba.conf", std::string("hostssl all tlsadmin 127.0.0.1/32 cert\n") +
                                           "hostssl all tlsadmin ::1/128 cert\n" +
                                           "host all tlsadmin all reject\n" + hba));

  // A free port can be taken by someone else before the server binds it: then another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    pid_ = TRY(spawnAs({bin + "/postgres",
                        "-D",
                        data,
                        "-p",
                        std::to_string(port_),
                        "-k",
                        dir,
                        "-c",
                        "listen_addresses=127.0.0.1",
                        "-c",
                        "ssl=on",
                        "-c",
                        "ssl_cert_file=" + tls + "/server.pem",
                        "-c",
                        "ssl_key_file=" + tls + "/server.key",
                        "-c",
                        "ssl_ca_file=" + tls + "/ca.pem",
                        "-c",
                        "fsync=off",
                        "-c",
                        "max_connections=30",
                        "-c",
                        "shared_buffers=16MB"},
                       uid_, gid_, dir, logPath, true));
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      int status = 0;
      // The server has exited and been reaped here. Clearing the pid keeps the destructor from
      // signalling a number the system may have given to another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      try {
        // A successful connection is the sign of readiness; until then the constructor throws and
        // the loop tries again after a short sleep.
        pqxx::connection c(socketConninfo("postgres"));
        // With a database of its own, which a connection without one opens.
        TRY(exec(std::string("CREATE ROLE ") + kTLSUser + " SUPERUSER LOGIN"));
        return exec(std::string("CREATE DATABASE ") + kTLSUser + " OWNER " + kTLSUser);
      } catch (const std::exception&) {
        // Not accepting connections yet.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only a port conflict is worth another attempt, as a different port wouldn't cure other
    // failures.
    if (log().find("could not bind") == std::string::npos) break;
  }
  return base::failf("the PostgreSQL server did not start: {}", log());
}

PostgresServer::~PostgresServer() {
  // The guard matters because kill() with -1 would signal every process it may reach. Waiting
  // afterwards lets the server finish before its folder is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string PostgresServer::socketConninfo(const std::string& database) const {
  // libpq takes a host beginning with a slash as a socket folder, the one given to the server with
  // -k. The port is still needed, being part of the socket's file name.
  return "host='" + dir_.path() + "' port=" + std::to_string(port_) + " user=" + kSuperuser +
         " dbname='" + database + "'";
}

base::Result<void> PostgresServer::exec(const std::string& sql, const std::string& database) {
  TRY(column(sql, database));
  return {};
}

base::Result<std::vector<std::string>> PostgresServer::column(const std::string& sql,
                                                              const std::string& database) {
  try {
    pqxx::connection c(socketConninfo(database));
    pqxx::quiet_errorhandler quiet(c);
    // Without a transaction block, because PostgreSQL refuses CREATE DATABASE inside one.
    pqxx::nontransaction tx(c);
    pqxx::result r = tx.exec(sql);
    std::vector<std::string> out;
    // Rows 'a' and null give {"a", ""}; a statement that returns no rows gives an empty list.
    for (const auto& row : r) out.push_back(row.empty() || row[0].is_null() ? "" : row[0].c_str());
    return out;
  } catch (const std::exception& e) {
    return base::failf("{}: {}", sql, e.what());
  }
}

bool PostgresServer::waitFor(const std::string& sql, const std::string& database) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < giveUp) {
    auto rows = column(sql, database);
    // PostgreSQL writes true as "t", and exactly one such row is required. A failing query, say on
    // a table not yet created, just counts as not yet.
    if (rows && *rows == std::vector<std::string>{"t"}) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string PostgresServer::log() const { return readFile(dir_.path() + "/server.log"); }

base::Result<PostgresServer*> sharedPostgresServer() {
  // A local static is initialised once even when several threads arrive together, and it keeps a
  // failure as well as a success. Callers borrow the pointer and must not delete it.
  static base::Result<std::unique_ptr<PostgresServer>> started = PostgresServer::start();
  if (!started) return base::fail(started.error());
  return started->get();
}

}  // namespace testsupport
