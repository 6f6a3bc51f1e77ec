// tovra logs: the recent log lines of a deployed service's containers and its lifecycle events,
// merged by time, or followed with one reader per stream.
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/logs/logs.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/command/validators.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/funcs.h"
#include "cli/internal/printer/printer.h"
#include "lib/base/depth.h"
#include "lib/gotemplate/template.h"

namespace tovra::cmd {
namespace {

constexpr int kMaxStreams = 12;
constexpr int kBlue = 34;
constexpr int kCyan = 36;

constexpr const char* kDefaultFormat =
    "{{ .severity | bold }}{{if .logger}} {{ .logger | abbr 30 | blue }}{{end}} {{ .message "
    "}}{{if .exception}}\n{{ .exception }}{{end}}";

struct podLogSource {
  const char* source;
  const char* instance;  // the container
  int color;
};

constexpr podLogSource kInstanceSource{"instance", "user-function", 32};
constexpr podLogSource kHTTPSource{"http", "linkerd-proxy", 35};
constexpr podLogSource kZirnSource{"zirn", "tovra-sidecar", 33};
constexpr podLogSource kObservabilitySource{"observability", "otc-container", 35};

// `s` without the first occurrence of `part`.
std::string withoutFirst(std::string s, std::string_view part) {
  if (auto at = s.find(part); at != std::string::npos) s.erase(at, part.size());
  return s;
}

std::string podSuffix(const std::string& pod, const std::string& service) {
  return withoutFirst(pod, service + "-");
}

std::string getInstanceNames(const std::vector<std::string>& pods, const std::string& service) {
  std::string out;
  for (const std::string& pod : pods) {
    if (!out.empty()) out += ", ";
    out += podSuffix(pod, service);
  }
  return out;
}

// The pod named by an instance argument typed as the pod's name, its suffix or the label of its
// instance stream.
std::string normalizeInstance(std::string instance, const std::string& service) {
  // Named so the view below outlives the loop; a temporary would die before the first use.
  const std::string servicePrefix = service + "-";
  for (std::string_view part :
       {std::string_view(servicePrefix), std::string_view("]"), std::string_view("app["),
        std::string_view("system["), std::string_view("service-"), std::string_view("zirn-"),
        std::string_view("http-")})
    instance = withoutFirst(std::move(instance), part);
  return service + "-" + instance;
}

base::Result<void> validateOptionalServiceNameAndPodArgument(const Command&, const Args& args) {
  if (args.empty()) return {};
  TRY(command::validateServiceNameAsDNS1123Label(args[0]));
  if (args.size() > 2)
    return base::failf(
        "unexpected argument, logs command takes an optional service name and instance: {}",
        args[2]);
  return {};
}

// One opened stream, or the error of opening it.
struct logConsumer {
  std::unique_ptr<client::K8sLogReader> reader{};
  int color = 0;
  std::string source{};
  std::string pod{};    // empty for the lifecycle stream
  std::string label{};  // what each of its lines is shown with, made once
  std::optional<base::Error> err{};
};

// Standard output for the event watch's own notice: written whole under the lock of the log
// lines when flushed, so it never lands inside one of them.
class lockedBuf : public std::streambuf {
 public:
  lockedBuf(std::ostream& out, std::mutex& mu) : out_(out), mu_(mu) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_ += traits_type::to_char_type(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    std::lock_guard lock(mu_);
    out_ << pending_ << std::flush;
    pending_.clear();
    return 0;
  }

 private:
  std::ostream& out_;
  std::mutex& mu_;
  std::string pending_;
};

struct logsOptions : commandOptions {
  explicit logsOptions(App& app) : commandOptions(app), region(app) {}

  multiRegionResourceOpts region;
  static constexpr auto group = &logsOptions::region;

  std::string format;
  bool lifecycle = true;
  bool zirn = false;
  bool http = false;
  bool observability = false;
  bool instance = true;
  bool follow = false;
  std::int64_t tail = 0;
  bool color = true;
  bool raw = false;

  void addFlags(cmdline::FlagSet& flags) {
    flags.BoolVar(instance, "instance", 0, true,
                  "Whether instance logs should be included. Ignored if there is no SERVICE "
                  "provided.");
    flags.BoolVar(lifecycle, "lifecycle", 0, true, "Whether lifecycle logs should be included.");
    flags.BoolVar(zirn, "zirn", 0, false, "Whether zirn system logs should be included.");
    flags.MarkHidden("zirn");
    flags.BoolVar(http, "http", 0, false, "Whether http system logs should be included.");
    flags.MarkHidden("http");
    flags.BoolVar(observability, "observability", 0, false,
                  "Whether logs for metrics and log exporting should be included.");
    flags.BoolVar(follow, "follow", 'f', false, "Whether logs should be followed.");
    flags.Int64Var(tail, "tail", 't', 0,
                   "The maximum number of lines to fetch. Use -1 to fetch from the container "
                   "start. If follow is also supplied, this will be the number of existing lines "
                   "that will be output.");
    flags.BoolVar(color, "color", 0, true, "Whether color output should be used");
    flags.StringVar(format, "format", 0, kDefaultFormat,
                    "The template used to render JSON formatted log messages. It is not used for "
                    "log messages that are not JSON.");
    flags.BoolVar(raw, "raw", 0, false,
                  "Don't try and decode the log messages as JSON, output in their raw form.");
    region.addFlags(flags);
  }

  base::Result<void> run(Command& cmd, const Args& args) { return getLogs(cmd, args); }

  base::Result<void> getLogs(Command& cmd, const Args& args) {
    if (!args.empty()) {
      service = args[0];
    } else {
      const cmdline::Flag* given = cmd.Flags().Lookup("instance");
      if (given && given->changed && instance)
        (void)app.print->Verbatim("instance flag ignored when no service is provided\n");
      instance = false;
      if (http || zirn || observability)
        return base::failf("logs other than lifecycle require a service name");
    }
    colorOn = color && app.print->colour();

    std::mutex outMu;
    lockedBuf lockedOut(app.io.out, outMu);
    std::ostream eventOut(&lockedOut);
    return region.withK8sClient(
        [&](const RegionTarget& target) { return showLogs(target.client, args, outMu); }, eventOut);
  }

  // The logs of the service's pods, or the lifecycle alone, from `k8s`.
  base::Result<void> showLogs(const client::ConfiguredK8sClient& k8s, const Args& args,
                              std::mutex& outMu) {
    std::vector<std::string> pods;
    if (!service.empty()) {
      pods = TRY(k8s.GetPodNamesForService(service));
      if (args.size() > 1) {
        std::string pod = normalizeInstance(args[1], service);
        if (std::find(pods.begin(), pods.end(), pod) == pods.end())
          return base::failf(
              "instance {} is unknown or not part of service {}. Valid instance names are: {}",
              args[1], service, getInstanceNames(pods, service));
        pods = {pod};
      }
    }

    std::vector<podLogSource> sources;
    if (instance) sources.push_back(kInstanceSource);
    if (http) sources.push_back(kHTTPSource);
    if (zirn) sources.push_back(kZirnSource);
    if (observability) sources.push_back(kObservabilitySource);

    std::size_t count = sources.size() * pods.size() + (lifecycle ? 1 : 0);
    if (count > kMaxStreams)
      return base::failf(
          "requests to pull logs exceeds {}, please be more specific about which logs you want, "
          "or specify one of the following instances to pull logs from: {}",
          kMaxStreams, getInstanceNames(pods, service));
    std::optional<std::int64_t> lines;
    if (tail > 0)
      lines = tail;
    else if (tail == 0 && count != 1)
      lines = 100;

    std::vector<logConsumer> streams = openStreams(k8s, pods, sources, lines);
    std::vector<logConsumer> opened;
    std::optional<base::Error> lastErr;
    for (logConsumer& c : streams) {
      if (!c.err) {
        opened.push_back(std::move(c));
        continue;
      }
      lastErr = c.err;
      // The others are still worth showing.
      app.print->Infof("unable to open the logs of {}: {}", c.label, c.err->text());
    }
    if (opened.empty() && lastErr) return base::fail(*lastErr);

    gotemplate::Template tmpl("log");
    tmpl.Funcs(printer::templateFuncs(colorOn));
    TRY(tmpl.Parse(format));
    template_ = &tmpl;
    mu_ = &outMu;

    if (follow) {
      // A stream that breaks says so at once and fails the command once the others have
      // ended too; one that ends says nothing.
      bool broken = false;
      std::vector<std::thread> readers;
      for (logConsumer& c : opened)
        readers.emplace_back([this, &c, &broken] {
          while (c.reader->Scan()) printEntry(c, c.reader->LogEntry(), true);
          auto ended = c.reader->Err();
          std::lock_guard lock(*mu_);
          // The streams that a failed write cut short have no failure of their own.
          if (ended || writeErr_) return;
          broken = true;
          app.io.err << "Error: reading the logs of " << c.label << ": "
                     << printer::escapeAllControls(ended.error().text()) << "\n"
                     << std::flush;
        });
      for (std::thread& t : readers) t.join();
      if (writeErr_) return base::fail(*writeErr_);
      if (broken)
        return base::fail(
            base::Error::withDetail("a followed log ended with an error", cmdline::SilentError{}));
      return {};
    }
    return merge(opened);
  }

  // Every stream opened at once, each by a task of its own; the result keeps the order of the
  // requests, so that the merge breaks ties the same way on every run.
  std::vector<logConsumer> openStreams(const client::ConfiguredK8sClient& k8s,
                                       const std::vector<std::string>& pods,
                                       const std::vector<podLogSource>& sources,
                                       std::optional<std::int64_t> lines) {
    std::vector<logConsumer> streams;
    std::vector<std::function<base::Result<std::unique_ptr<client::K8sLogReader>>()>> openers;
    for (const std::string& pod : pods)
      for (const podLogSource& s : sources) {
        streams.push_back(
            {.color = s.color, .source = s.source, .pod = pod, .label = label(s.source, pod)});
        openers.push_back([&k8s, pod, s, lines, this] {
          return k8s.GetLogs(pod, s.instance, lines, follow, followed_);
        });
      }
    if (lifecycle) {
      streams.push_back({.color = kBlue, .source = "lifecycle", .label = label("lifecycle", "")});
      std::string name = service;
      openers.push_back([&k8s, name, this] {
        return k8s.GetEvents(
            follow,
            [name](const k8s::Event& e) {
              return e.involvedObject.kind == "TovraService" &&
                     (name.empty() || e.involvedObject.name == name);
            },
            followed_);
      });
    }
    std::vector<std::thread> tasks;
    for (std::size_t i = 0; i < streams.size(); ++i)
      tasks.emplace_back([&streams, &openers, i] {
        auto reader = openers[i]();
        if (reader)
          streams[i].reader = std::move(*reader);
        else
          streams[i].err = reader.error();
      });
    for (std::thread& t : tasks) t.join();
    return streams;
  }

  // Prints the entries of all streams in time order, holding one entry per stream; on equal
  // times the stream earlier in the list goes first.
  base::Result<void> merge(std::vector<logConsumer>& opened) {
    struct active {
      logConsumer* c;
      client::K8sLogEntry entry;
    };
    std::vector<active> list;
    for (logConsumer& c : opened) {
      if (c.reader->Scan()) {
        list.push_back({&c, c.reader->LogEntry()});
        continue;
      }
      TRY(c.reader->Err());
    }
    while (!list.empty()) {
      auto bound = std::chrono::system_clock::now() + std::chrono::years(10);
      std::size_t best = 0;
      for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].entry.Timestamp < bound) {
          bound = list[i].entry.Timestamp;
          best = i;
        }
      printEntry(*list[best].c, list[best].entry, false);
      logConsumer& c = *list[best].c;
      if (c.reader->Scan()) {
        list[best].entry = c.reader->LogEntry();
        continue;
      }
      if (auto err = c.reader->Err(); !err) {
        app.io.out.flush();
        return err;
      }
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(best));
    }
    app.io.out.flush();
    return {};
  }

  std::string colored(int code, std::string_view text) const {
    if (!colorOn) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
  }

  // The pod's name is the region's: escaped like the messages.
  std::string label(std::string_view source, const std::string& pod) const {
    if (source == "lifecycle") return "system[lifecycle]";
    std::string suffix = printer::escapeAllControls(podSuffix(pod, service));
    if (source == "instance") return fmt::format("app[service-{}]", suffix);
    return fmt::format("system[{}-{}]", source, suffix);
  }

  // "2021-05-27 03:44:57.755" in the local zone. The text of the whole second is kept per
  // thread, as the lines of one second are many.
  static std::string localTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ms = floor<milliseconds>(t);
    auto secs = floor<seconds>(ms);
    thread_local seconds cachedSecs{-1};
    thread_local std::string cachedText;
    if (secs.time_since_epoch() != cachedSecs || cachedText.empty()) {
      time_t tt = system_clock::to_time_t(secs);
      struct tm local {};
      localtime_r(&tt, &local);
      cachedText =
          fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
      cachedSecs = secs.time_since_epoch();
    }
    return fmt::format("{}.{:03}", cachedText, (ms - secs).count());
  }

  // A service's messages could drive the terminal: their control characters are escaped, in
  // the decoded values of a JSON message too, before the template adds colours of its own.
  static void escapeTexts(nlohmann::json& v) {
    if (v.is_string()) {
      v = printer::escapeControlsInLines(v.get_ref<const std::string&>());
    } else if (v.is_array()) {
      for (nlohmann::json& item : v) escapeTexts(item);
    } else if (v.is_object()) {
      nlohmann::json escaped = nlohmann::json::object();
      for (auto& [key, item] : v.items()) {
        escapeTexts(item);
        escaped[printer::escapeControlsInLines(key)] = std::move(item);
      }
      v = std::move(escaped);
    }
  }

  std::string render(const std::string& message) {
    if (raw || message.size() < 2 || message[0] != '{' || message[1] != '"')
      return printer::escapeControlsInLines(message);
    // A message that nests too deep for the walks below shows as text, as one that is no JSON.
    if (!base::CheckJSONDepth(message)) return printer::escapeControlsInLines(message);
    auto data = nlohmann::json::parse(message, nullptr, false);
    if (!data.is_object()) return printer::escapeControlsInLines(message);
    escapeTexts(data);
    std::string out;
    if (auto done = template_->Execute(out, data); !done) {
      bool expected = false;
      if (templateFailed_.compare_exchange_strong(expected, true)) {
        std::lock_guard lock(*mu_);
        app.print->Infof("Unable to render JSON using template \"{}\": {}", format,
                         done.error().text());
      }
      return printer::escapeControlsInLines(message);
    }
    return out;
  }

  // One line, written whole; safe from several tasks at once. A followed line that cannot be
  // written ends every stream: nobody reads them any more.
  void printEntry(const logConsumer& c, const client::K8sLogEntry& entry, bool flush) {
    std::string line = fmt::format("{} {} {}\n", colored(kCyan, localTime(entry.Timestamp)),
                                   colored(c.color, c.label), render(entry.Message));
    std::lock_guard lock(*mu_);
    app.io.out << line;
    if (!flush || writeErr_) return;
    if (auto written = printer::flushOutput(app.io.out); !written) {
      writeErr_ = written.error();
      followed_.cancel();
    }
  }

  std::string service;
  bool colorOn = false;
  const gotemplate::Template* template_ = nullptr;
  std::mutex* mu_ = nullptr;
  std::atomic<bool> templateFailed_{false};
  // Ends the followed streams; writeErr_ (under mu_) says why.
  k8s::Context followed_;
  std::optional<base::Error> writeErr_;
};

}  // namespace

Command logsCommand(App& app, bool hidden) {
  return newCommand<logsOptions>(
      app, {
               .use = "logs [SERVICE] [INSTANCE]",
               .aliases = {},
               .shortHelp = "Display the last few lines of logs for a specific service.",
               .longHelp = "Get the last few lines of logs for a specific service in the current "
                           "project. By default, includes instance and lifecycle logs. If there's "
                           "only one pod for that service and only one container's logs are "
                           "requested, the logs from the container start will be returned, "
                           "otherwise up to 100 lines per container will be returned.",
               .example = "tovra logs my-service\n"
                          "2021-05-27 03:44:57.755 app[service-f97bb7497-pqmk5] INFO "
                          "c.e.s.ShoppingCartService Starting service\n"
                          "2021-05-27 03:44:58.012 app[service-f97bb7497-pqmk5] INFO "
                          "c.e.s.ShoppingCartService Service started",
               .hidden = hidden,
               .args = validateOptionalServiceNameAndPodArgument,
           });
}

}  // namespace tovra::cmd
