/*
 * Starts and stops the whole test platform in one process. Platform::start reads the JSON fixture,
 * brings up the servers whose addresses the fixture may mention, replaces the placeholders with
 * those addresses and only then builds the handlers and loads the data. Both gRPC servers and the
 * gRPC-Web one answer through the one Dispatcher in State, and a separate HTTP server carries the
 * control routes. The order in start matters, as each step relies on ports or fixture values
 * settled before it. shutdown stops the dispatcher first and the servers after it.
 */
#include "tests/platform/platform.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli/api/linked_schemas.h"
#include "tests/platform/backoffice_proxy.h"
#include "tests/platform/certs.h"
#include "tests/platform/container_engine.h"
#include "tests/platform/container_registry.h"
#include "tests/platform/management.h"
#include "tests/platform/regional.h"
#include "tests/platform/server_limits.h"
#include "tests/platform/servers.h"

namespace tests::platform {
namespace {

base::Result<void> writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Closing before the test flushes the buffer, so a write that fails only then, as on a full
  // disk, is reported too.
  out.close();
  if (!out) return base::failf("unable to write {}", path);
  chmod(path.c_str(), mode);
  return {};
}

base::Result<nlohmann::json> readFixture(const std::string& path) {
  if (path.empty()) return nlohmann::json::object();
  std::ifstream in(path);
  if (!in) return base::failf("unable to read the fixture {}", path);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, malformed text parses to a discarded value, which is not an
  // object, so the check below covers both bad syntax and a wrong top-level type.
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return base::failf("the fixture {} is not a JSON object", path);
  return j;
}

// Each placeholder of `addresses` ("${platform.grpc}", ...) anywhere in the
// fixture becomes its address.
void fillPlaceholders(nlohmann::json& fixture,
                      const std::map<std::string, std::string>& addresses) {
  if (fixture.is_string()) {
    auto it = addresses.find(fixture.get_ref<const std::string&>());
    if (it != addresses.end()) fixture = it->second;
  } else if (fixture.is_structured()) {
    for (auto& item : fixture) fillPlaceholders(item, addresses);
  }
}

// The server holds a plain pointer to the service, so `service` is declared first: members are
// destroyed in reverse order, and the server goes before what it calls.
struct GRPCServer {
  std::unique_ptr<grpc::CallbackGenericService> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

base::Result<GRPCServer> startGRPC(Dispatcher& d, const std::string& transport,
                                   std::shared_ptr<grpc::ServerCredentials> creds) {
  GRPCServer s;
  s.service = newGRPCService(d, transport);
  grpc::ServerBuilder builder;
  // The library shares its ports by default (SO_REUSEPORT): see testsupport::ListenAlone.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Port 0 lets the system choose; BuildAndStart writes the chosen port into s.port, which stays 0
  // if binding failed.
  builder.AddListeningPort("127.0.0.1:0", std::move(creds), &s.port);
  builder.RegisterCallbackGenericService(s.service.get());
  s.server = builder.BuildAndStart();
  if (!s.server || s.port == 0) return base::failf("unable to start the {} server", transport);
  return s;
}

// Must stay at one address once started, because the listening thread captures `this`. Routes are
// added between construction and start.
struct HTTPServer {
  std::unique_ptr<httplib::Server> server = [] {
    auto s = std::make_unique<httplib::Server>();
    s->set_tcp_nodelay(true);  // else small replies wait out the peer's delayed ACK
    setPeerLimits(*s);
    return s;
  }();
  std::thread thread;
  int port = 0;

  base::Result<void> start(const char* what) {
    // Binding happens on the calling thread, so the port is known, and a failure reported, before
    // the thread exists.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) return base::failf("unable to start the {} server", what);
    thread = std::thread([this] { server->listen_after_bind(); });
    return {};
  }
  void stop() {
    server->stop();
    // A server that was never started has no thread to join.
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

// Lives on the heap so that the addresses the servers were given stay valid when the Platform
// takes ownership. `dispatcher` is declared first and so destroyed last, after the servers that
// call into it.
struct Platform::State {
  explicit State(Registry registry) : dispatcher(std::move(registry)) {}
  Dispatcher dispatcher;
  std::unique_ptr<Regional> regional;
  std::unique_ptr<ContainerRegistry> containerRegistry;
  std::unique_ptr<ContainerEngine> containerEngine;
  std::unique_ptr<BackofficeProxy> backofficeProxy;
  GRPCServer plain;
  GRPCServer tls;
  HTTPServer web;
  HTTPServer control;
  Ports ports;
  bool stopped = false;
};

Platform::Platform(std::unique_ptr<State> state) : state_(std::move(state)) {}

Platform::~Platform() { shutdown(); }

const Ports& Platform::ports() const { return state_->ports; }

base::Result<std::unique_ptr<Platform>> Platform::start(const Options& options) {
  // Before any server thread runs: the handlers look methods up by name and
  // read JSON with Any fields.
  tovra::api::RegisterLinkedSchemas();
  nlohmann::json fixture = TRY(readFixture(options.fixtureFile));
  // First, so that regions in the fixture can name its address and CA.
  auto regional = TRY(Regional::start(fixture, options.tlsDir));
  regional->fillPlaceholders(fixture);
  auto containerRegistry =
      TRY(ContainerRegistry::start(fixture, options.tlsDir, options.registryPort));
  containerRegistry->fillPlaceholders(fixture);
  // The dispatcher begins with an empty registry so that the gRPC servers can listen; setRegistry
  // puts in the real one once the fixture is complete.
  auto state = std::make_unique<State>(Registry());
  // The plain gRPC server is every region's back-office proxy too, and the TLS one the
  // dashboards' host, so both listen before the handlers read the fixture that names them.
  // Nobody knows their ports before start returns, so no call comes before the handlers.
  state->plain = TRY(startGRPC(state->dispatcher, "grpc", grpc::InsecureServerCredentials()));
  // Before the placeholder is filled: the engine publishes the port alone.
  state->containerEngine =
      TRY(ContainerEngine::start(fixture, options.tlsDir + "/engine.sock", state->plain.port));
  Certificates certs = TRY(makeCertificates());
  if (!options.tlsDir.empty()) {
    // The files hold the same certificates the TLS server below uses, so a client that trusts
    // ca.pem can connect to it.
    TRY(writeFile(options.tlsDir + "/ca.pem", certs.caPEM, 0644));
    TRY(writeFile(options.tlsDir + "/server.pem", certs.serverCertPEM, 0644));
    TRY(writeFile(options.tlsDir + "/server.key", certs.serverKeyPEM, 0600));
  }
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({certs.serverKeyPEM, certs.serverCertPEM});
  state->tls = TRY(startGRPC(state->dispatcher, "grpc-tls", grpc::SslServerCredentials(ssl)));
  state->backofficeProxy = TRY(BackofficeProxy::start(state->dispatcher));
  // With the plain server on port 5001, "${platform.grpc}" becomes "localhost:5001". This has to
  // come before registerHandlers and loadFixture, which take the fixture as it then stands.
  fillPlaceholders(fixture, {{"${platform.grpc}", fmt::format("localhost:{}", state->plain.port)},
                             {"${platform.grpcTls}", fmt::format("localhost:{}", state->tls.port)},
                             {"${platform.backofficeProxy}",
                              fmt::format("127.0.0.1:{}", state->backofficeProxy->port())}});
  Registry registry;
  registerHandlers(registry, fixture);
  state->dispatcher.setRegistry(std::move(registry));
  state->regional = std::move(regional);
  state->containerRegistry = std::move(containerRegistry);
  TRY(state->dispatcher.loadFixture(fixture));

  // Routes go in before start, as the HTTP server's route tables aren't meant to change while its
  // thread is serving.
  addGRPCWebRoutes(*state->web.server, state->dispatcher);
  // One call per connection, so that stopping need not wait out a client's idle one.
  state->web.server->set_keep_alive_max_count(1);
  TRY(state->web.start("gRPC-Web"));
  addControlRoutes(*state->control.server, state->dispatcher);
  addManagementControlRoutes(*state->control.server);
  state->regional->addControlRoutes(*state->control.server);
  state->containerRegistry->addControlRoutes(*state->control.server);
  state->containerEngine->addControlRoutes(*state->control.server);
  TRY(state->control.start("control"));
  // Filled by position, so the order here must follow the field order of Ports.
  state->ports = {state->plain.port,
                  state->tls.port,
                  state->web.port,
                  state->control.port,
                  state->regional->httpsPort(),
                  state->regional->httpPort(),
                  state->backofficeProxy->port()};
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Platform>(new Platform(std::move(state)));
}

void Platform::shutdown() {
  // Makes a second call harmless, as when a test shuts the platform down and the destructor then
  // does so again.
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  state_->dispatcher.stop();
  // One absolute deadline for both gRPC servers: Shutdown waits for running calls until then and
  // cancels the rest, so the two together get about two seconds, not two each.
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(2);
  for (GRPCServer* s : {&state_->plain, &state_->tls})
    if (s->server) s->server->Shutdown(deadline);
  endAcceptedConnections();
  if (state_->backofficeProxy) state_->backofficeProxy->stop();
  state_->web.stop();
  state_->control.stop();
  if (state_->regional) state_->regional->stop();
  if (state_->containerRegistry) state_->containerRegistry->stop();
  if (state_->containerEngine) state_->containerEngine->stop();
}

}  // namespace tests::platform
