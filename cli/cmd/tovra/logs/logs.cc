// tovra logs: the recent log lines of a deployed service's containers and its lifecycle events,
// merged by time, or followed with one reader per stream.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <thread>

#include <fmt/format.h>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/cmd/tovra/logs/log_line.h"
#include "cli/cmd/tovra/logs/logs.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/command/validators.h"
#include "cli/internal/printer/format.h"
#include "cli/internal/printer/funcs.h"
#include "cli/internal/printer/printer.h"
#include "lib/gotemplate/template.h"

namespace tovra::cmd {
namespace {

constexpr int kMaxStreams = 12;
constexpr int kBlue = 34;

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
  std::string shown{};  // the label coloured
  std::optional<base::Error> err{};
};

// Lines of one stream made ready to print, each with its time, on their way from the
// stream's reader to the merge.
struct lineBatch {
  struct line {
    std::chrono::system_clock::time_point at;
    std::size_t end;  // in text
  };
  std::string text;
  std::vector<line> lines;
  // The first line whose message the format failed on, and why.
  std::optional<std::pair<std::size_t, base::Error>> failed;

  void clear() {
    text.clear();
    lines.clear();
    failed.reset();
  }
};

// The batches of one stream between its reader and the merge: a few at a time, so that
// memory stays what those hold however long the logs, and each reused once printed.
class batchQueue {
 public:
  static constexpr std::size_t kBatches = 2;
  // A batch is handed on when it holds this much, or when its stream has nothing more yet.
  static constexpr std::size_t kBatchBytes = 32 * 1024;

  // The reader's side: an empty batch, once one is free; nothing once the merge has ended.
  std::unique_ptr<lineBatch> take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !free_.empty() || made_ < kBatches; });
    if (closed_) return nullptr;
    if (free_.empty()) {
      ++made_;
      auto b = std::make_unique<lineBatch>();
      // Room for a full batch and its last line, so that it seldom grows.
      b->text.reserve(2 * kBatchBytes);
      return b;
    }
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void push(std::unique_ptr<lineBatch> b) {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(b));
    changed_.notify_all();
  }
  void finish(base::Result<void> end) {
    std::lock_guard lock(mu_);
    end_ = std::move(end);
    done_ = true;
    changed_.notify_all();
  }

  // The merge's side: the next batch, or nothing at the stream's end (then end() says how it
  // ended).
  std::unique_ptr<lineBatch> next() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) return nullptr;
    auto b = std::move(ready_.front());
    ready_.pop_front();
    return b;
  }
  const base::Result<void>& end() const {
    std::lock_guard lock(mu_);
    return end_;
  }
  void recycle(std::unique_ptr<lineBatch> b) {
    b->clear();
    std::lock_guard lock(mu_);
    free_.push_back(std::move(b));
    changed_.notify_all();
  }
  // Ends the reader's wait for a batch: the merge takes no more.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<lineBatch>> ready_;
  std::vector<std::unique_ptr<lineBatch>> free_;
  std::size_t made_ = 0;
  bool done_ = false;
  bool closed_ = false;
  base::Result<void> end_;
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
    flags.StringVar(format, "format", 0, kDefaultLogFormat,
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
        (void)app.print().Verbatim("instance flag ignored when no service is provided\n");
      instance = false;
      if (http || zirn || observability)
        return base::failf("logs other than lifecycle require a service name");
    }
    colorOn = color && app.print().colour();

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

#ifdef __GLIBC__
    // The tasks below allocate little once their streams are under way, but glibc gives each
    // thread an arena of its own, which keeps what that thread's TLS and HTTP reading freed:
    // a dozen of them held a third of the command's memory. Two serve them as fast.
    mallopt(M_ARENA_MAX, 2);
#endif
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
      app.print().Infof("unable to open the logs of {}: {}", c.label, c.err->text());
    }
    if (opened.empty() && lastErr) return base::fail(*lastErr);

    gotemplate::Template tmpl("log");
    tmpl.Funcs(printer::templateFuncs(colorOn));
    TRY(tmpl.Parse(format));
    lineFormat_ = {.tmpl = &tmpl, .format = format, .raw = raw, .colour = colorOn};
    mu_ = &outMu;
    for (logConsumer& c : opened) c.shown = colored(c.color, c.label);

    if (follow) return followAll(opened);
    return merge(opened);
  }

  // One task per stream prints its lines as they come. A stream that breaks says so at once
  // and fails the command once the others have ended too; one that ends says nothing.
  base::Result<void> followAll(std::vector<logConsumer>& opened) {
    bool broken = false;
    std::vector<std::thread> readers;
    for (logConsumer& c : opened)
      readers.emplace_back([this, &c, &broken] {
        logLineMaker maker(lineFormat_);
        std::string line;
        while (c.reader->Scan()) {
          line.clear();
          auto failed = maker.append(line, c.reader->LogEntry(), c.shown);
          if (failed) noticeOnce(*failed);
          printFollowed(line);
        }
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

  // Each stream read and its lines made by a task of its own, the merge's own.
  void readAhead(logConsumer& c, batchQueue& q) {
    logLineMaker maker(lineFormat_);
    auto batch = q.take();
    if (!batch) return;
    while (c.reader->Scan()) {
      auto failed = maker.append(batch->text, c.reader->LogEntry(), c.shown);
      if (failed && !batch->failed) batch->failed.emplace(batch->lines.size(), std::move(*failed));
      batch->lines.push_back({c.reader->LogEntry().Timestamp, batch->text.size()});
      if (batch->text.size() < batchQueue::kBatchBytes && c.reader->Buffered()) continue;
      q.push(std::move(batch));
      if (!(batch = q.take())) return;
    }
    if (!batch->lines.empty()) q.push(std::move(batch));
    q.finish(c.reader->Err());
  }

  // Prints the entries of all streams in time order, holding one entry per stream; on equal
  // times the stream earlier in the list goes first.
  base::Result<void> merge(std::vector<logConsumer>& opened) {
    std::vector<batchQueue> queues(opened.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < opened.size(); ++i)
      readers.emplace_back([this, &c = opened[i], &q = queues[i]] { readAhead(c, q); });
    auto merged = mergeBatches(queues);
    // Readers still at work when the merge stopped early are told to stop.
    for (batchQueue& q : queues) q.close();
    followed_.cancel();
    for (std::thread& t : readers) t.join();
    app.io.out.flush();
    return merged;
  }

  base::Result<void> mergeBatches(std::vector<batchQueue>& queues) {
    struct active {
      batchQueue* q;
      std::unique_ptr<lineBatch> batch;
      std::size_t line = 0;
      std::size_t start = 0;  // of the line in the batch's text

      // To the stream's next entry: false at its end.
      bool advance() {
        if (batch) {
          start = batch->lines[line].end;
          if (++line < batch->lines.size()) return true;
          q->recycle(std::move(batch));
        }
        batch = q->next();
        line = 0;
        start = 0;
        return batch != nullptr;
      }
      std::chrono::system_clock::time_point at() const { return batch->lines[line].at; }
    };
    std::vector<active> list;
    for (batchQueue& q : queues) {
      active a{.q = &q, .batch = nullptr, .line = 0, .start = 0};
      if (a.advance()) {
        list.push_back(std::move(a));
        continue;
      }
      TRY(q.end());
    }
    while (!list.empty()) {
      auto bound = std::chrono::system_clock::now() + std::chrono::years(10);
      std::size_t best = 0;
      for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].at() < bound) {
          bound = list[i].at();
          best = i;
        }
      active& a = list[best];
      if (a.batch->failed && a.batch->failed->first == a.line) noticeOnce(a.batch->failed->second);
      std::string_view text = a.batch->text;
      app.io.out << text.substr(a.start, a.batch->lines[a.line].end - a.start);
      if (a.advance()) continue;
      TRY(a.q->end());
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(best));
    }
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

  // The first failure of the format in a run is told, once.
  void noticeOnce(const base::Error& failure) {
    bool expected = false;
    if (!templateFailed_.compare_exchange_strong(expected, true)) return;
    std::lock_guard lock(*mu_);
    app.print().Infof("Unable to render JSON using template \"{}\": {}", format, failure.text());
  }

  // One followed line, written whole; safe from several tasks at once. A line that cannot be
  // written ends every stream: nobody reads them any more.
  void printFollowed(std::string_view line) {
    std::lock_guard lock(*mu_);
    app.io.out << line;
    if (writeErr_) return;
    if (auto written = printer::flushOutput(app.io.out); !written) {
      writeErr_ = written.error();
      followed_.cancel();
    }
  }

  std::string service;
  bool colorOn = false;
  logLineFormat lineFormat_;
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
