#include "tests/support/https_server.h"

#include <httplib.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/process.h"

namespace testsupport {
namespace {

struct TestCA {
  testsupport::TempDir dir;
  std::string ca, cert, key;

  TestCA()
      : ca(dir.path() + "/ca.pem"),
        cert(dir.path() + "/server.pem"),
        key(dir.path() + "/server.key") {
    std::string script = "cd '" + dir.path() + "'" + R"( && {
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout ca.key -out ca.pem -days 2 -subj /CN=tovra-test-ca &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout server.key -out server.csr -subj /CN=localhost &&
      printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > server.ext &&
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
        -out server.pem -days 2 -extfile server.ext
    } > openssl.log 2>&1)";
    if (std::system(script.c_str()) != 0)
      throw std::runtime_error("openssl could not make the test certificates in " + dir.path());
  }
};

const TestCA& testCA() {
  static const TestCA ca;
  return ca;
}

}  // namespace

HttpsTestServer::HttpsTestServer(int port) {
  const TestCA& ca = testCA();
  server_ = std::make_unique<httplib::SSLServer>(ca.cert.c_str(), ca.key.c_str());
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Answer answer{404, "404 page not found\n", {}};
    {
      std::lock_guard lock(mu_);
      hits_[req.path]++;
      auto it = answers_.find(req.path);
      if (it != answers_.end()) answer = it->second;
    }
    std::this_thread::sleep_for(answer.delay);
    res.status = answer.status;
    res.set_content(answer.body, "text/plain");
  });
  if (port == 0)
    port_ = server_->bind_to_any_port("127.0.0.1");
  else if (server_->bind_to_port("127.0.0.1", port))
    port_ = port;
  if (port_ > 0) {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the listener runs would be lost and the join would hang.
    for (int i = 0; i < 5000 && !server_->is_running(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpsTestServer::~HttpsTestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsTestServer::url() const { return "https://localhost:" + std::to_string(port_); }

const std::string& HttpsTestServer::caFile() { return testCA().ca; }

void HttpsTestServer::respond(const std::string& path, int status, std::string body,
                              std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  answers_[path] = Answer{status, std::move(body), delay};
}

int HttpsTestServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

}  // namespace testsupport
