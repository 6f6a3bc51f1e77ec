// services proxy: a local HTTP server that relays every request to one
// deployed service through its region's back-office proxy, with the user's
// credentials added (the relay itself is cli/internal/proxy).
#include "cli/cmd/tovra/services/proxy/proxy.h"

#include <sched.h>

#include <algorithm>
#include <vector>

#include "cli/api/linked_schemas.h"
#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/services/proxy/ui/proxy_ui.h"
#include "cli/cmd/tovra/services/shared/service.h"
#include "cli/internal/backoffice/client.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/proxy/lines.h"
#include "cli/internal/proxy/loop_relay.h"
#include "cli/internal/proxy/relay.h"
#include "cli/internal/proxy/rules.h"
#include "cli/internal/proxy/token.h"
#include "cli/internal/util/deployment.h"
#include "lib/httpserve/server.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {

using httpserve::Fields;
using httpserve::Request;
using httpserve::Response;

namespace {

// Event loops that serve the clear-text relay: one for each CPU the process
// may run on, up to a bound past which more loops only add threads.
constexpr int kMaxLoops = 8;
int relayLoops() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cpus, 1, kMaxLoops);
}

struct serviceProxyCommandOpts : commandOptions {
  explicit serviceProxyCommandOpts(App& app) : commandOptions(app), region(app) {}

  multiRegionResourceOpts region;
  static constexpr auto group = &serviceProxyCommandOpts::region;

  int port = 8080;
  std::string bindAddress = "127.0.0.1";
  bool grpcui = false;

  // The web interface's calls (its discovery included): their deadline and
  // the replies they keep.
  UICallLimits uiCalls;

  proxy::LineWriter lines{
      [this](const std::vector<std::string>& batch) { app.print().infoLines(batch); }};
  std::unique_ptr<backoffice::Client> bo;
  std::unique_ptr<UIHolder> ui;
  // The interface's calls to this proxy, once it listens.
  Invoker self;

  void addFlags(cmdline::FlagSet& flags) {
    flags.IntVar(port, "port", 'p', 8080, "The port to run the proxy on.");
    flags.StringVar(bindAddress, "bind-address", 0, "127.0.0.1", "The address to bind to.");
    flags.BoolVar(grpcui, "grpcui", 0, false, "Enable the gRPC UI and open it in a browser.");
    region.addFlags(flags);
  }

  // A port past 65535 would be taken modulo 65536 by the listen, which would serve where
  // nobody asked; it is refused before anything is looked up.
  base::Result<void> validate(Command&, const Args&) {
    if (port < 0 || port > 65535)
      return base::failf("invalid port {}: a port is a number from 0 to 65535", port);
    TRY(region.resolve());
    return {};
  }

  base::Result<void> run(Command&, const Args& args) {
    // Before the server's threads: the runtime adds a schema file to its pool
    // on the first use of one of its messages, and first uses that overlap in
    // two threads corrupt the pool's index.
    api::RegisterLinkedSchemas();
    return serviceProxy(args[0]);
  }

  void log(const std::string& line) {
    // Infof("{}", line) without formatting the escaped line a second time.
    // Every request logs a line: handlers that find one of them writing
    // leave their line to it rather than wait behind the write.
    lines.Write(printer::escapeControlsInLines(line));
  }

  base::Result<void> serviceProxy(const std::string& serviceName) {
    return region.withK8sClient([&](const RegionTarget& target) -> base::Result<void> {
      const client::ConfiguredK8sClient& k8s = target.client;
      TRY(verifyServiceRunning(k8s, serviceName));
      std::string backofficeHost = target.region.backoffice_proxy_hostname();
      bo = TRY(backoffice::NewClient(*TRY(app.managementClient()), backofficeHost, k8s.ProjectName,
                                     serviceName, false));
      if (grpcui) {
        // The port is known once the proxy listens, and the first interface
        // is built before that; no call is made before it either.
        Invoker viaSelf = [this](const std::string& method,
                                 const std::vector<std::string>& requests,
                                 CallCancel* cancel) { return self(method, requests, cancel); };
        ui = std::make_unique<UIHolder>(
            [this, viaSelf, serviceName] {
              return getGrpcuiHandler(*bo, serviceName, viaSelf, uiCalls.timeout);
            },
            port, [this](const std::string& line) { log(line); });
        TRY(ui->init());
      }
      httpserve::ServerOptions serverOptions;
      const bool cleartext = TRY(app.managementClient())->Insecure;
      // A clear-text back office is relayed from the server's event loops;
      // over TLS every request takes the server's threads.
      if (cleartext) serverOptions.loops = relayLoops();
      proxy::Settings settings{
          .port = port,
          .checkHost = proxy::IsLoopbackAddress(bindAddress),
          .http = {.insecure = cleartext,
                   .host = backofficeHost,
                   .proxyHost = backoffice::proxyHost(serviceName, k8s.ProjectName,
                                                      util::ServiceDomain(app.getenv)),
                   .caFile = app.getenv("SSL_CERT_FILE")},
          .grpcOverCleartext = cleartext && !TRY(app.managementClient())->GRPCWeb,
          .handlers = serverOptions.maxHandlers};

      auto listened = httpserve::Server::Listen(bindAddress, port, serverOptions);
      if (!listened)
        return base::fail(base::wrapf(listened.error(), "error listening on {}: {}",
                                      fmt::format("{}:{}", bindAddress, port)));
      auto server = std::move(*listened);
      // The port taken, which differs from the one asked for when that is 0.
      settings.port = server->port();
      std::string address = fmt::format("{}:{}", bindAddress, settings.port);
      if (grpcui) {
        // The interface's calls come back through this proxy, whatever
        // --bind-address says, and are relayed like any other.
        self = channelInvoker(fmt::format("127.0.0.1:{}", settings.port), uiCalls);
        ui->setPort(settings.port);
      }
      // Well beyond the management client's own renewal margin.
      proxy::TokenCache token(
          [this]() -> base::Result<proxy::ExpiringToken> {
            auto t = TRY(TRY(app.managementClient())->GetCachedAccessToken());
            return proxy::ExpiringToken{t.token, t.expiry};
          },
          std::chrono::minutes(10));
      proxy::Relay relay(
          settings, bo->ClientConn, [&token] { return token.Get(); },
          [this](const std::string& line) { log(line); },
          grpcui ? proxy::Relay::UI([this](Request& req, Response& res) { serveUI(req, res); })
                 : proxy::Relay::UI());
      proxy::LoopRelay loopRelay(settings, grpcui, [&token] { return token.Peek(); },
                                 {[this](size_t bytes) { return lines.TryReserve(bytes); },
                                  [this](std::string line, size_t reserved) {
                                    lines.Queue(printer::escapeControlsInLines(line), reserved);
                                  }});
      if (!settings.checkHost)
        log(fmt::format(
            "Warning: the proxy listens on {}, so anyone who can reach that port makes requests "
            "with your credentials.",
            address));
      log(fmt::format("Listening on {}", address));
      if (grpcui) log(openGrpcui(settings.port));
      return server->Serve([&relay](Request& req, Response& res) { relay.Handle(req, res); },
                           loopRelay.Claims());
    });
  }

  void serveUI(Request& req, Response& res) {
    // A call the browser gave up on (a closed page, a stopped fetch) ends with it.
    auto cancel = std::make_shared<CallCancel>();
    req.onCancel([cancel] { cancel->cancel(); });
    UIRequest in{
        .method = req.method, .path = req.target, .headers = {}, .body = {}, .cancel = cancel};
    for (const auto& h : req.headers) in.headers.emplace_back(h.name, h.value);
    char buf[8192];
    for (;;) {
      auto got = req.read(buf, sizeof buf);
      if (!got) {
        log(proxy::proxyingError(req, got.error().text()));
        (void)res.start(502, {{"Content-Type", "text/plain; charset=utf-8"}});
        (void)res.write(got.error().text());
        return;
      }
      if (*got == 0) break;
      if (*got > uiCalls.maxRequestBytes - in.body.size()) {
        req.close();
        (void)res.start(413, {{"Content-Type", "application/json"}});
        (void)res.write(R"({"error":"the request is too large"})");
        return;
      }
      in.body.append(buf, *got);
    }
    UIResponse out = ui->serve(in);
    Fields headers;
    for (auto& [k, v] : out.headers) headers.push_back({k, v});
    (void)res.start(out.status, headers);
    (void)res.write(out.body);
  }
};

}  // namespace

Command serviceProxyCommand(App& app) {
  return newCommand<serviceProxyCommandOpts>(
      app, {.use = "proxy SERVICE",
            .shortHelp = "Create an HTTP proxy to a service.",
            .longHelp = "The `tovra service proxy` command creates an HTTP proxy that forwards all "
                        "traffic to the service.",
            .args = cmdline::ExactArgs(1)});
}

}  // namespace tovra::cmd
