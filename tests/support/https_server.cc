/*
 * Runs an HTTPS server on loopback whose answers a test sets path by path, with certificates made
 * by the openssl command once per process. The handler looks up the answer for a path and records
 * the hit and headers in a state shared with the test's thread under one mutex. Server, state and
 * the done flag are held through shared pointers, so that a listener thread left behind by the
 * destructor still has them.
 */
#include "tests/support/https_server.h"

#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/process.h"

namespace testsupport {

// Must run before the bind, as the options are applied when the socket is created. With
// SO_REUSEADDR and no SO_REUSEPORT, Linux refuses a port on which another socket already listens,
// but allows one whose old connections are still in TIME_WAIT.
void ListenAlone(httplib::Server& server) {
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

namespace {

struct TestCA {
  // Declared first, because the initialisers of the paths below use it.
  testsupport::TempDir dir;
  std::string ca, cert, key, clientCert, clientKey, otherNameCert, otherNameKey;

  TestCA()
      : ca(dir.path() + "/ca.pem"),
        cert(dir.path() + "/server.pem"),
        key(dir.path() + "/server.key"),
        clientCert(dir.path() + "/client.pem"),
        clientKey(dir.path() + "/client.key"),
        otherNameCert(dir.path() + "/other-name.pem"),
        otherNameKey(dir.path() + "/other-name.key") {
    // The commands are chained with &&, so the first failure gives the whole script a nonzero
    // status. -nodes leaves the keys unencrypted, so loading them needs no passphrase.
    std::string script = "cd '" + dir.path() + "'" + R"( && {
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout ca.key -out ca.pem -days 2 -subj /CN=tovra-test-ca &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout server.key -out server.csr -subj /CN=localhost &&
      printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > server.ext &&
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
        -out server.pem -days 2 -extfile server.ext &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout client.key -out client.csr -subj /CN=tovra-test-client &&
      openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
        -out client.pem -days 2 &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout other-name.key -out other-name.csr -subj /CN=elsewhere.invalid &&
      printf 'subjectAltName=DNS:elsewhere.invalid\n' > other-name.ext &&
      openssl x509 -req -in other-name.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
        -out other-name.pem -days 2 -extfile other-name.ext
    } > openssl.log 2>&1)";
    if (std::system(script.c_str()) != 0)
      throw std::runtime_error("openssl could not make the test certificates in " + dir.path());
  }
};

// Made on the first call and shared by every server in the process; the language makes concurrent
// first calls wait for it. If the constructor throws, the next call tries again.
const TestCA& testCA() {
  static const TestCA ca;
  return ca;
}

}  // namespace

HTTPSTestServer::HTTPSTestServer(int port) {
  const TestCA& ca = testCA();
  server_ = std::make_shared<httplib::SSLServer>(ca.cert.c_str(), ca.key.c_str());
  state_ = std::make_shared<State>();
  done_ = std::make_shared<std::atomic<bool>>(false);
  // A path with no answer set gets the 404, yet its hit and headers are still recorded.
  server_->Get(".*", [state = state_](const httplib::Request& req, httplib::Response& res) {
    Answer answer{404, "404 page not found\n", {}, {}};
    {
      std::lock_guard lock(state->mu);
      state->hits[req.path]++;
      auto& seen = state->lastHeaders[req.path];
      // Keeps the headers of the latest request alone, not a mix of several.
      seen.clear();
      for (const auto& [name, value] : req.headers) seen.emplace(name, value);
      auto it = state->answers.find(req.path);
      if (it != state->answers.end()) answer = it->second;
    }
    // Slept after the lock is released and on a copy of the answer, so a slow path holds up
    // neither other requests nor a test that is setting answers.
    std::this_thread::sleep_for(answer.delay);
    res.status = answer.status;
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    if (answer.chunks.empty()) {
      res.set_content(answer.body, "text/plain");
      return;
    }
    // The provider runs after this handler has returned, so it holds its own copy of the pieces.
    res.set_chunked_content_provider("text/plain",
                                     [chunks = answer.chunks](size_t, httplib::DataSink& sink) {
                                       for (const std::string& c : chunks)
                                         sink.write(c.data(), c.size());
                                       sink.done();
                                       return true;
                                     });
  });
  ListenAlone(*server_);
  if (port == 0)
    port_ = server_->bind_to_any_port("127.0.0.1");
  else if (server_->bind_to_port("127.0.0.1", port))
    port_ = port;
  // If the bind failed no thread is started, and the destructor then has nothing to join.
  if (port_ > 0) {
    thread_ = std::thread([server = server_, state = state_, done = done_] {
      server->listen_after_bind();
      // Set once the listener has returned, which tells the destructor that a join will not block
      // for long.
      done->store(true);
    });
    // A stop before the listener runs would be lost and the join would hang.
    for (int i = 0; i < 5000 && !server_->is_running(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HTTPSTestServer::~HTTPSTestServer() {
  server_->stop();
  if (!thread_.joinable()) return;
  // Under load the library's listener can miss a stop that races with its
  // accept() and block for good; such a thread is left behind, holding the
  // server and its answers, rather than hanging the test.
  for (int i = 0; i < 3000 && !done_->load(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // One of the two must happen: destroying a std::thread that is still joinable ends the process.
  if (done_->load())
    thread_.join();
  else
    thread_.detach();
}

std::string HTTPSTestServer::url() const { return "https://localhost:" + std::to_string(port_); }

// The first use of any of these makes the certificates if no server has yet. The references point
// into the static object and stay valid until it is destroyed at exit.
const std::string& HTTPSTestServer::caFile() { return testCA().ca; }
const std::string& HTTPSTestServer::certFile() { return testCA().cert; }
const std::string& HTTPSTestServer::keyFile() { return testCA().key; }
const std::string& HTTPSTestServer::clientCertFile() { return testCA().clientCert; }
const std::string& HTTPSTestServer::clientKeyFile() { return testCA().clientKey; }
const std::string& HTTPSTestServer::otherNameCertFile() { return testCA().otherNameCert; }
const std::string& HTTPSTestServer::otherNameKeyFile() { return testCA().otherNameKey; }

// Replaces any earlier answer for the path; a request that has already copied the old one still
// finishes with it.
void HTTPSTestServer::respond(const std::string& path, int status, std::string body,
                              std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->answers[path] = Answer{status, std::move(body), delay, {}};
}

// With no pieces the handler takes the plain branch and sends an empty body with a length instead
// of chunks.
void HTTPSTestServer::respondChunked(const std::string& path, std::vector<std::string> pieces) {
  std::lock_guard lock(state_->mu);
  state_->answers[path] = Answer{200, "", {}, {}, std::move(pieces)};
}

void HTTPSTestServer::redirect(const std::string& path, int status, const std::string& location) {
  std::lock_guard lock(state_->mu);
  state_->answers[path] = Answer{status, "", {}, location};
}

std::string HTTPSTestServer::lastHeader(const std::string& path, const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->lastHeaders.find(path);
  if (it == state_->lastHeaders.end()) return "";
  // Header names are compared without regard to case, as HTTP defines them. An empty result can
  // mean no request for the path, no such header, or an empty value.
  for (const auto& [key, value] : it->second)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return "";
}

int HTTPSTestServer::hits(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  // Uses find rather than [], which would add an entry for a path that was merely asked about.
  auto it = state_->hits.find(path);
  return it == state_->hits.end() ? 0 : it->second;
}

}  // namespace testsupport
