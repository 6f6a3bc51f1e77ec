// A loopback HTTPS server for tests, with a certificate signed by a test CA
// that the `openssl` command makes once per test binary: the program's TLS
// verification is tested for real, trusting that CA through SSL_CERT_FILE.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace testsupport {

// Makes `server` listen without SO_REUSEPORT, which the library sets by default. With it, any
// other server of this user that binds the same port by number shares the listener, and the
// kernel hands it part of the connections meant for this one.
void ListenAlone(httplib::Server& server);

class HTTPSTestServer {
 public:
  // On `port` of 127.0.0.1, any free one for 0; see ok().
  explicit HTTPSTestServer(int port = 0);
  ~HTTPSTestServer();
  HTTPSTestServer(const HTTPSTestServer&) = delete;
  HTTPSTestServer& operator=(const HTTPSTestServer&) = delete;

  // Whether the server could take its port.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "https://localhost:PORT", a name the certificate is valid for.
  std::string url() const;
  // The PEM file of the CA that signed the server's certificate.
  static const std::string& caFile();
  // The server's certificate (for localhost and 127.0.0.1) and its key, for
  // a test's own TLS server.
  static const std::string& certFile();
  static const std::string& keyFile();
  // A client's certificate that the same CA signed, and its key.
  static const std::string& clientCertFile();
  static const std::string& clientKeyFile();
  // A server's certificate that the same CA signed for another name (elsewhere.invalid) alone,
  // and its key.
  static const std::string& otherNameCertFile();
  static const std::string& otherNameKeyFile();

  // GETs of `path` answer `status` with `body`, after `delay`; others 404.
  void respond(const std::string& path, int status, std::string body,
               std::chrono::milliseconds delay = {});
  // GETs of `path` answer 200 with a body sent in chunked encoding, one chunk a piece.
  void respondChunked(const std::string& path, std::vector<std::string> pieces);
  // GETs of `path` answer `status` with the header "Location: `location`".
  void redirect(const std::string& path, int status, const std::string& location);
  int hits(const std::string& path) const;
  // Header `name` of the last GET of `path`, "" when it had none.
  std::string lastHeader(const std::string& path, const std::string& name) const;

 private:
  struct Answer {
    int status;
    std::string body;
    std::chrono::milliseconds delay;
    std::string location{};
    std::vector<std::string> chunks{};
  };
  // Shared with the listening thread, which may outlive this object (see the
  // destructor).
  struct State {
    std::mutex mu;
    std::map<std::string, Answer> answers;
    std::map<std::string, int> hits;
    std::map<std::string, std::multimap<std::string, std::string>> lastHeaders;
  };
  std::shared_ptr<httplib::SSLServer> server_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_;
  int port_ = 0;
};

}  // namespace testsupport
