// services proxy. gRPC requests travel as raw streams over the back-office
// connection, so the proxy needs none of the service's schemas; every other
// request is forwarded over HTTP/2 to the back-office proxy host. Both add the
// user's access token, so anything that can reach the listener acts as the
// user: on loopback only requests that name loopback are served, which keeps
// a web page from driving the proxy by rebinding a name of its own.
#define CURL_DISABLE_TYPECHECK 1
#include "cli/cmd/tovra/proxy.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "cli/cmd/tovra/option_groups.h"
#include "cli/cmd/tovra/proxy_ui.h"
#include "cli/cmd/tovra/service.h"
#include "cli/internal/backoffice/client.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/grpchelper/status.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/util/deployment.h"
#include "lib/httpserve/server.h"
#include "lib/k8s/base64.h"
#include "tovra/projects/v1alpha/projects.pb.h"

namespace tovra::cmd {

namespace gh = client::grpchelper;
using httpserve::Fields;
using httpserve::Request;
using httpserve::Response;

namespace {

// Never forwarded either way, beside the connection-specific headers below.
const std::vector<std::string_view>& doNotProxyHeaders() {
  // Entries are lower case because contains() compares exactly: onHeader lowers the name before
  // asking, and the request paths pass h.name as it stands.
  static const std::vector<std::string_view> names{"host", "expect", "upgrade"};
  return names;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower has undefined behaviour for a negative char,
  // which a byte above 0x7f can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(const std::vector<std::string_view>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// The names that the request's Connection header lists, lower case.
std::vector<std::string> connectionListed(const Request& req) {
  // The header may occur several times, each with a comma-separated list. "Keep-Alive, X-Foo" adds
  // "keep-alive" and "x-foo", which isHopByHop then treats as hop headers too.
  std::vector<std::string> out;
  for (const auto& value : req.values("connection")) {
    std::string_view v = value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      // Without a comma, substr(0, npos) takes the whole rest, and the loop ends after this item.
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.push_back(lower(item));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Headers that belong to one hop: HTTP/2 forbids them, and an upstream on
// HTTP/2 resets a stream that carries them.
bool isHopByHop(std::string_view name, std::string_view value,
                const std::vector<std::string>& listed) {
  static const std::vector<std::string_view> names{"connection",       "keep-alive",
                                                   "proxy-connection", "transfer-encoding",
                                                   "upgrade",          "http2-settings"};
  if (contains(names, name)) return true;
  // HTTP/2 permits "te" only with the value "trailers". The return comes before the lookup in
  // `listed`, so "te: trailers" stays even when Connection names it.
  if (name == "te") return lower(value) != "trailers";
  return std::find(listed.begin(), listed.end(), name) != listed.end();
}

// "Grpc-Status" for "grpc-status".
std::string canonical(std::string_view name) {
  std::string out(name);
  bool up = true;
  // Letters after the first of each part are lowered, so the result doesn't depend on the spelling
  // received: "GRPC-status" also gives "Grpc-Status".
  for (char& c : out) {
    c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
           : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

// gRPC metadata keys allow only these characters. Upper case fails, and so does a leading colon as
// in ":path".
bool validMetadataKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

// A "-bin" header value, which gRPC peers may send without padding.
std::optional<std::string> unbase64(std::string value) {
  while (value.size() % 4) value.push_back('=');
  // The value is padded to a multiple of four by now: "YWI" arrives here as "YWI=" and decodes to
  // "ab". Undecodable input gives nullopt, which lets the caller drop the header.
  auto bytes = k8s::base64::decode(value);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Undoes grpc-encoding `encoding` of one message.
base::Result<std::string> decompress(std::string_view encoding, const std::string& payload) {
  if (encoding == "identity") return payload;
  // zlib reads the wrapper from this number: adding 16 selects the gzip format, while plain
  // MAX_WBITS expects the zlib format, which is what "deflate" means in HTTP.
  int windowBits;
  if (encoding == "gzip")
    windowBits = 16 + MAX_WBITS;
  else if (encoding == "deflate")
    windowBits = MAX_WBITS;
  else
    return base::fail(gh::statusError(
        gh::Code::Unimplemented,
        encoding.empty()
            ? "a compressed message came without a grpc-encoding"
            : fmt::format("the message compression \"{}\" is not supported", encoding)));
  // Zeroed fields give zlib its default allocators and an empty input, which inflateInit2 reads
  // before next_in is set below.
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK)
    return base::fail(gh::statusError(gh::Code::Internal, "unable to start decompression"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  z.avail_in = static_cast<uInt>(payload.size());
  std::string out;
  char buf[16384];
  int rc;
  // A full buffer may hide more output even when the input is used up, so both are tested. 40000
  // bytes of output take three rounds: 16384, 16384 and 7232. Truncated input leaves rc at Z_OK
  // with room in the buffer, which ends the loop and fails the check below.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  // Runs before rc is judged, so the inflate state is freed on success and on failure.
  inflateEnd(&z);
  if (rc != Z_STREAM_END)
    return base::fail(
        gh::statusError(gh::Code::Internal, "a compressed message could not be decompressed"));
  return out;
}

// Reads a request body through a buffer of its own size.
class BufferedReader {
 public:
  // Keeps a reference, so the request must outlive the reader.
  BufferedReader(Request& req, size_t size) : req_(req), buf_(size) {}
  // Up to `n` bytes into `out`; fewer only at the body's end. A read error
  // after some bytes still returns those, and the error comes next.
  base::Result<size_t> readFull(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == end_) {
        // The stored error is reported once no bytes are left to hand over, and the request isn't
        // read again. If 3 of 5 bytes come before an error, this call returns 3 and the next one
        // fails.
        if (err_) {
          if (got) return got;
          return base::fail(*err_);
        }
        auto r = req_.read(buf_.data(), buf_.size());
        if (!r) {
          // Going round again lets the check above choose between the partial count and the error.
          err_ = r.error();
          continue;
        }
        // A read of zero bytes is the end of the body, so the count so far is returned and may be
        // 0.
        if (*r == 0) break;
        pos_ = 0;
        end_ = *r;
      }
      size_t take = std::min(n - got, end_ - pos_);
      std::memcpy(out + got, buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }

 private:
  Request& req_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  std::optional<base::Error> err_;
};

uint32_t bigEndian32(const unsigned char* p) {
  // Each byte is widened to unsigned first, because it would otherwise promote to int and a top
  // byte of 0x80 or more would overflow it. 00 00 01 2C gives 300.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The easy handles of the HTTP/2 transport; each keeps its connections, so
// handing them back and forth reuses them.
class CurlPool {
 public:
  ~CurlPool() {
    // Frees idle handles only; one that is still out belongs to its taker until give() is called.
    for (CURL* c : idle_) curl_easy_cleanup(c);
  }
  CURL* take() {
    std::lock_guard lock(mu_);
    // The result may be null when libcurl can't make a handle, so callers have to check it.
    if (idle_.empty()) return curl_easy_init();
    CURL* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  void give(CURL* c) {
    // The options point at objects on the last caller's stack, so they are cleared before another
    // request can take the handle. A reset leaves the live connections in place, which is what
    // makes pooling worthwhile.
    curl_easy_reset(c);
    std::lock_guard lock(mu_);
    idle_.push_back(c);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// Holds both the flags and the state of the running proxy. serviceProxy() fills the members before
// Serve() starts, and the request handlers then share them; the handle pool and the log each bring
// their own mutex.
struct serviceProxyCommandOpts : multiRegionResourceOpts {
  using multiRegionResourceOpts::multiRegionResourceOpts;

  int port = 8080;
  std::string bindAddress = "127.0.0.1";
  bool grpcui = false;

  // Per running proxy.
  std::string serviceName;
  std::unique_ptr<backoffice::Client> bo;
  std::string backofficeHost;  // the region's back-office proxy host
  std::string proxyHostName;   // the service's host name inside the platform
  bool insecure = false;
  // Stays true for a loopback listener only; serviceProxy() sets it from the bind address.
  bool checkHost = true;
  CurlPool transport;
  std::unique_ptr<UIHolder> ui;
  std::mutex logMu;

  void addFlags(cmdline::FlagSet& flags) {
    flags.intVar(port, "port", 'p', 8080, "The port to run the proxy on.");
    flags.stringVar(bindAddress, "bind-address", 0, "127.0.0.1", "The address to bind to.");
    flags.boolVar(grpcui, "grpcui", 0, false, "Enable the gRPC UI and open it in a browser.");
    multiRegionResourceOpts::addFlags(flags);
  }

  base::Result<void> run(Command&, const Args& args) { return serviceProxy(args); }

  template <class... A>
  void logf(fmt::format_string<printer::detail::Escaped<A>...> format, A&&... args) {
    // Request handlers and the sending thread of a gRPC call both log, so the lock keeps their
    // lines whole.
    std::lock_guard lock(logMu);
    app.print->Infof(format, std::forward<A>(args)...);
  }

  base::Result<void> serviceProxy(const Args& args) {
    // The command is declared with exactArgs(1), so args[0] exists here.
    serviceName = args[0];
    return withK8sClient([&](client::ConfiguredK8sClient& k8s) -> base::Result<void> {
      // Checked before the port is opened, so a service that isn't running ends the command with
      // an error.
      TRY(verifyServiceRunning(k8s, serviceName));
      backofficeHost = region->backoffice_proxy_hostname();
      insecure = app.managementClient->Insecure;
      bo = TRY(backoffice::NewClient(*app.managementClient, backofficeHost, projectName,
                                     serviceName, false));
      if (grpcui) {
        // The interface's calls come back through this proxy, whatever
        // --bind-address says, and are relayed like any other.
        Invoker self = channelInvoker(fmt::format("127.0.0.1:{}", port));
        ui = std::make_unique<UIHolder>(
            [this, self] { return getGrpcuiHandler(*bo, serviceName, self); }, port,
            [this](const std::string& line) { logf("{}", line); });
        // Runs before Listen, so a failure to set up the interface ends the command without
        // opening a port.
        TRY(ui->init());
      }
      proxyHostName =
          backoffice::proxyHost(serviceName, projectName, util::ServiceDomain(app.getenv));

      std::string address = fmt::format("{}:{}", bindAddress, port);
      auto listened = httpserve::Server::Listen(bindAddress, port);
      if (!listened)
        return base::fail(base::wrapf(listened.error(), "error listening on {}: {}", address));
      auto server = std::move(*listened);
      // A listener on another address is reached under names that can't be known here, so the
      // authority check is switched off and the warning takes its place.
      checkHost = isLoopbackAddress(bindAddress);
      if (!checkHost)
        logf(
            "Warning: the proxy listens on {}, so anyone who can reach that port makes requests "
            "with your credentials.",
            address);
      logf("Listening on {}", address);
      if (grpcui) logf("{}", openGrpcui(port));
      return server->Serve([this](Request& req, Response& res) { route(req, res); });
    });
  }

  void route(Request& req, Response& res) {
    // Decided before the body is read or a token is used. With a loopback listener,
    // "LOCALHOST:8080" passes and "app.example:8080" gets a 403.
    if (checkHost && !isLoopbackAuthority(req.authority)) {
      std::string why = fmt::format(
          "the proxy answers only requests for 127.0.0.1, localhost or [::1], not \"{}\"\n",
          req.authority);
      res.start(403, {{"Content-Type", "text/plain; charset=utf-8"}});
      res.write(why);
      req.close();
      return;
    }
    // The UI prefix is tested first, so its requests stay local whatever their content type.
    // Without --grpcui, such paths are forwarded like others.
    if (grpcui && req.target.starts_with("/ui/")) {
      serveUI(req, res);
    } else if (req.value("content-type").starts_with("application/grpc")) {
      logf("Proxying gRPC {} {}", req.method, req.target);
      proxyGrpcRequest(req, res, *bo->ClientConn);
    } else {
      logf("Proxying HTTP {} {}", req.method, req.target);
      proxyNonGrpcRequest(req, res);
    }
    // A gRPC call whose stream was opened has closed the request already, so close() must accept a
    // second call.
    req.close();
  }

  void serveUI(Request& req, Response& res) {
    // UIRequest takes a complete body, so it is gathered in memory first. `path` gets the whole
    // target, query included.
    UIRequest in{.method = req.method, .path = req.target, .headers = {}, .body = {}};
    for (const auto& h : req.headers) in.headers.emplace_back(h.name, h.value);
    char buf[8192];
    for (;;) {
      auto got = req.read(buf, sizeof buf);
      if (!got) return sendError(req, res, got.error());
      if (*got == 0) break;
      in.body.append(buf, *got);
    }
    UIResponse out = ui->serve(in);
    Fields headers;
    for (auto& [k, v] : out.headers) headers.push_back({k, v});
    res.start(out.status, headers);
    res.write(out.body);
  }

  void printProxyError(const Request& req, std::string_view what) {
    logf("Error while proxying request {} {}: {}", req.method, req.target, what);
  }

  // Ends a gRPC answer with the status of `err`.
  static void sendGrpcError(Response& res, const base::Error& err) {
    const gh::Status* st = gh::grpcStatus(err);
    // An error without a gRPC status is reported as Unknown (2) with its own text.
    int code = st ? static_cast<int>(st->code) : static_cast<int>(gh::Code::Unknown);
    std::string message = st ? st->message : err.text();
    // The status travels in the trailers, so the caller must have called res.start() before.
    res.finish({{"grpc-status", std::to_string(code)},
                {"grpc-message", percentEncodeGrpcMessage(message)}});
  }

  static Fields grpcHeaders() {
    // A gRPC answer starts as HTTP 200 even when the call fails; these fields announce that the
    // outcome follows as trailers.
    return {{"Content-Type", "application/grpc"},
            {"Trailer", "grpc-status"},
            {"Trailer", "grpc-message"}};
  }

  // Metadata to header form: "-bin" values are base64 on the wire.
  static void addMetadata(Fields& out, const gh::Metadata& md) {
    for (const auto& [k, v] : md)
      out.push_back({canonical(k), k.ends_with("-bin") ? k8s::base64::encode(v) : v});
  }

  // Relays one call in both directions at once: a second thread reads the client's messages and
  // sends them on, while this one waits for the service's header, messages and trailers. Neither
  // may wait for the other to finish, because in a streaming call each side can depend on what the
  // other sends.
  void proxyGrpcRequest(Request& req, Response& res, gh::Connection& conn) {
    gh::CallContext ctx;
    auto listed = connectionListed(req);
    for (const auto& h : req.headers) {
      // "te" is named apart because isHopByHop lets "te: trailers" through. grpc-encoding isn't
      // relayed as metadata but read below, since payloads are decompressed here.
      if (contains(doNotProxyHeaders(), h.name) || h.name.starts_with("grpc-") ||
          h.name == "content-type" || isHopByHop(h.name, h.value, listed) || h.name == "te" ||
          !validMetadataKey(h.name))
        continue;
      if (h.name.ends_with("-bin")) {
        // Metadata holds the raw bytes, the reverse of addMetadata. A value that isn't base64 is
        // left out and the call goes on.
        if (auto bytes = unbase64(h.value)) ctx.appendMetadata(h.name, *bytes);
      } else {
        ctx.appendMetadata(h.name, h.value);
      }
    }
    // "/pkg.Svc/Get?x=1" becomes "/pkg.Svc/Get"; without a "?" the whole target is kept.
    std::string method = req.target.substr(0, req.target.find('?'));
    auto opened = conn.NewRawStream(ctx, method);
    if (!opened) {
      // 14 is gRPC's UNAVAILABLE. The sending thread hasn't started yet, so there is nothing to
      // join on this path.
      res.start(200, grpcHeaders());
      res.finish({{"grpc-status", "14"},
                  {"grpc-message", percentEncodeGrpcMessage(opened.error().text())}});
      return;
    }
    gh::RawStream& stream = **opened;

    // A failure of the request side that ends the call with a status of ours.
    std::mutex failMu;
    // Written by the sending thread and read through failure(), both under failMu.
    std::optional<base::Error> requestFailure;
    std::string encoding = req.value("grpc-encoding");
    std::thread requestSide([&] {
      BufferedReader in(req, 8192);
      for (;;) {
        unsigned char prefix[5];
        auto got = in.readFull(reinterpret_cast<char*>(prefix), 5);
        // No bytes at a message boundary is the normal end of the request, after which the sending
        // side is closed.
        if (!got || *got == 0) break;
        if (*got < 5) {
          printProxyError(req, "next gRPC message header terminated early");
          break;
        }
        // The prefix is one flag byte and a big-endian length: 00 00 00 00 05 announces 5
        // uncompressed bytes. A length of 0 skips the loop and sends an empty message.
        uint32_t length = bigEndian32(prefix + 1);
        std::string payload;
        // Grown as the bytes come rather than trusted from the prefix.
        size_t have = 0;
        base::Result<size_t> part = size_t(0);
        while (have < length) {
          // 150000 bytes are read in steps of 65536, 65536 and 18928, so a large announced length
          // with a short body asks for at most one step more than has arrived.
          size_t step = std::min<size_t>(length - have, 64 * 1024);
          payload.resize(have + step);
          part = in.readFull(payload.data() + have, step);
          if (!part || *part < step) break;
          have += step;
        }
        if (have < length) {
          std::string cause = part ? "unexpected EOF" : part.error().text();
          printProxyError(
              req, fmt::format("stream terminated while reading gRPC message with length {}: {}",
                               length, cause));
          break;
        }
        // The lowest bit marks a compressed message. It is undone here because Send() gets only
        // the payload, with no flag beside it.
        if (prefix[0] & 1) {
          auto plain = decompress(encoding, payload);
          if (!plain) {
            std::lock_guard lock(failMu);
            // Set before Cancel(), so that when the cancelled stream fails in the other thread,
            // failure() already finds the real cause instead of reporting the cancellation.
            requestFailure = plain.error();
            stream.Cancel();
            break;
          }
          payload = std::move(*plain);
        }
        // A failed send means the call is over; the receiving side learns its status.
        if (!stream.Send(payload)) break;
      }
      (void)stream.CloseSend();
    });
    // Each exit after the thread has started must come through here: the thread uses locals by
    // reference, and destroying a joinable std::thread ends the program. The request is closed
    // first, since the join alone could wait as long as the client keeps its body open.
    auto finishRequestSide = [&] {
      req.close();
      requestSide.join();
    };
    auto failure = [&](const base::Error& err) {
      std::lock_guard lock(failMu);
      return requestFailure ? *requestFailure : err;
    };

    // May block until the service has seen some messages, which is why the sending thread is
    // already running.
    auto header = stream.Header();
    Fields headers = grpcHeaders();
    if (header) addMetadata(headers, *header);
    res.start(200, headers);
    if (!header) {
      sendGrpcError(res, failure(header.error()));
      finishRequestSide();
      return;
    }
    std::string message;
    for (;;) {
      // Three outcomes: an error, false for a clean end of the stream, or true with the next
      // message in `message`.
      auto got = stream.Recv(message);
      if (!got) {
        sendGrpcError(res, failure(got.error()));
        break;
      }
      if (!*got) {
        Fields trailers{{"grpc-status", "0"}};
        addMetadata(trailers, stream.Trailer());
        res.finish(trailers);
        break;
      }
      // Flag 0, as the message is sent uncompressed, then the length: 300 bytes give 00 00 00 01
      // 2C.
      unsigned char prefix[5] = {0, static_cast<unsigned char>(message.size() >> 24),
                                 static_cast<unsigned char>(message.size() >> 16),
                                 static_cast<unsigned char>(message.size() >> 8),
                                 static_cast<unsigned char>(message.size())};
      auto written = res.write(std::string_view(reinterpret_cast<char*>(prefix), 5));
      if (written) written = res.write(message);
      // Flushed per message, so a streaming client gets each one without waiting for the next.
      if (written) written = res.flush();
      if (!written) {
        printProxyError(req, fmt::format("error forwarding gRPC message from server: {}",
                                         written.error().text()));
        // The client can't be written to any more, so the call is cancelled and the answer cut off
        // instead of ended with a status.
        stream.Cancel();
        res.abort();
        break;
      }
    }
    finishRequestSide();
  }

  // Usable only before the response has started, since it sends a status line of its own.
  void sendError(Request& req, Response& res, const base::Error& err) {
    printProxyError(req, err.text());
    res.start(502, {{"Content-Type", "text/plain; charset=utf-8"}});
    res.write(err.text());
  }

  // State of one HTTP transfer, handed to the curl callbacks as their user pointer. It lives on
  // the stack of proxyNonGrpcRequest, which blocks until the transfer is over.
  struct Exchange {
    serviceProxyCommandOpts* self;
    Request* req;
    Response* res;
    int status = 0;
    Fields headers{};
    Fields trailers{};
    // Once set, later header lines count as trailers, and a failure can no longer become a 502.
    bool headersDone = false;
    bool copyFailed = false;
    std::string copyError{};
    bool notHTTP2 = false;
  };

  // curl calls this once per header line, and a return value other than size * n stops the
  // transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!x->headersDone) {
      if (line.starts_with("HTTP/1")) {
        // TLS lets the peer pick HTTP/1.1; this side speaks HTTP/2 only.
        x->notHTTP2 = true;
        return 0;
      }
      // "HTTP/2 200" gives status 200. Each status line starts a new header block, so fields of an
      // interim answer are dropped.
      if (line.starts_with("HTTP/")) {
        size_t sp = line.find(' ');
        x->status =
            sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1)).c_str());
        x->headers.clear();
        return size * n;
      }
      if (line.empty()) {
        // An interim answer (100 Continue) is followed by the real one.
        if (x->status >= 200) {
          x->headersDone = true;
          x->res->start(x->status, x->headers);
        }
        return size * n;
      }
    }
    size_t colon = line.find(':');
    // Also passes over the blank line that ends the trailers.
    if (colon == std::string_view::npos) return size * n;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    std::string key = lower(name);
    // Names are matched in lower case but passed on in the spelling received.
    if (contains(doNotProxyHeaders(), key) || isHopByHop(key, value, {})) return size * n;
    (x->headersDone ? x->trailers : x->headers).push_back({name, std::string(value)});
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    auto written = x->res->write(std::string_view(data, size * n));
    // Flushed per chunk so that a slowly streamed body reaches the client as it comes. Returning 0
    // on failure makes curl stop, and copyFailed records that the client's side was the cause.
    if (written) written = x->res->flush();
    if (!written) {
      x->copyFailed = true;
      x->copyError = written.error().text();
      return 0;
    }
    return size * n;
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    auto got = x->req->read(buf, size * n);
    // Aborting keeps a failed read apart from a return of 0, which curl takes as the end of the
    // body.
    if (!got) return CURL_READFUNC_ABORT;
    return *got;
  }

  void proxyNonGrpcRequest(Request& req, Response& res) {
    auto token = app.managementClient->GetCachedAccessToken();
    if (!token) return sendError(req, res, token.error());

    CURL* c = transport.take();
    if (!c) return sendError(req, res, base::Error("unable to create the HTTP/2 transport"));
    Exchange x{.self = this, .req = &req, .res = &res};
    std::string url =
        fmt::format("{}://{}{}", insecure ? "http" : "https", backofficeHost, req.target);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Clear text starts with HTTP/2 at once. Over TLS the version is negotiated, so the peer may
    // still choose HTTP/1.1, which onHeader refuses.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                     insecure ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS);
    if (std::string roots = app.getenv("SSL_CERT_FILE"); !roots.empty())
      curl_easy_setopt(c, CURLOPT_CAINFO, roots.c_str());
    // Keeps libcurl from using signals, which don't suit a process with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // libcurl 7.88 breaks a clear-text HTTP/2 connection when it reuses it
    // for the next request ("Error in the HTTP2 framing layer"), so those
    // are made anew each time; connections over TLS are kept.
    if (insecure) {
      curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // A custom method changes only the word sent, so without NOBODY curl would wait for the body
    // that a HEAD answer never has.
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    std::optional<long long> length;
    if (auto cl = req.value("content-length"); !cl.empty()) length = std::atoll(cl.c_str());
    if (req.hasBody && req.method != "HEAD") {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &x);
      // With no known length the size stays unset, and curl reads until onRead returns 0.
      if (length) curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*length));
    }

    curl_slist* headers = nullptr;
    auto listed = connectionListed(req);
    bool sawAccept = false;
    for (const auto& h : req.headers) {
      // The two proxy headers are set below, so a client's own values for them are dropped.
      // Content-Length is left to curl, which derives it from the upload size.
      if (contains(doNotProxyHeaders(), h.name) || isHopByHop(h.name, h.value, listed) ||
          h.name == "tovra-proxy-authorization" || h.name == "tovra-proxy-host" ||
          h.name == "content-length")
        continue;
      if (h.name == "accept") sawAccept = true;
      // curl takes "X-Empty;" as a header with an empty value, whereas "X-Empty:" would remove it.
      std::string line =
          h.value.empty() ? canonical(h.name) + ";" : canonical(h.name) + ": " + h.value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // Nothing that the client did not send.
    if (!sawAccept) headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    std::string auth = "Tovra-Proxy-Authorization: " + token->token;
    std::string host = "Tovra-Proxy-Host: " + proxyHostName;
    headers = curl_slist_append(headers, auth.c_str());
    headers = curl_slist_append(headers, host.c_str());
    // curl keeps a pointer to this list without copying it, so it is freed only after the
    // transfer.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);

    // The callbacks run inside this call on this thread, so x needs no lock.
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    transport.give(c);
    // Tested before rc, because a failed write to the client also makes curl report an error and
    // the cause would be misnamed.
    if (x.copyFailed) {
      printProxyError(req, "error proxying response body: " + x.copyError);
      res.abort();
      return;
    }
    if (rc != CURLE_OK) {
      std::string cause =
          x.notHTTP2 ? "the back-office proxy did not answer over HTTP/2" : curl_easy_strerror(rc);
      // Before the headers are out the client can still get a 502; afterwards the answer is
      // aborted, so a cut body isn't taken for a whole one.
      if (!x.headersDone)
        return sendError(req, res, base::Error("error making proxied request: " + cause));
      printProxyError(req, "error proxying response body: " + cause);
      res.abort();
      return;
    }
    // Covers a transfer that succeeded without a final header block; a status of 0 becomes 502.
    if (!x.headersDone) res.start(x.status ? x.status : 502, x.headers);
    res.finish(x.trailers);
  }
};

}  // namespace

// "[::1]:8080" splits into "[::1]" and ":8080". A bare "::1" is refused, since its first colon is
// taken as the start of a port, and so are "localhost:" and "localhost:80a". The host must match
// exactly, so "localhost.example" fails.
bool isLoopbackAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    // After the bracket only a port may follow, so "[::1]x" is refused.
    if (!port.empty() && !port.starts_with(":")) return false;
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
  }
  std::string h = lower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

bool isLoopbackAddress(std::string_view address) {
  std::string a = lower(address);
  return a == "localhost" || a == "::1" || a == "[::1]" || a.starts_with("127.");
}

std::string percentEncodeGrpcMessage(std::string_view message) {
  std::string out;
  // Read as unsigned, so bytes above 0x7f format as two hex digits. "50% off" becomes "50%25 off"
  // and a newline becomes "%0A".
  for (unsigned char c : message) {
    if (c >= 0x20 && c <= 0x7e && c != '%')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Command serviceProxyCommand(App& app) {
  return newCommand<serviceProxyCommandOpts>(
      app, {.use = "proxy SERVICE",
            .shortHelp = "Create an HTTP proxy to a service.",
            .longHelp = "The `tovra service proxy` command creates an HTTP proxy that forwards all "
                        "traffic to the service.",
            .args = cmdline::exactArgs(1)});
}

}  // namespace tovra::cmd
