// Pod logs and events of a project, read alike as entries of text with a time stamp.
#include <time.h>

#include <charconv>
#include <ostream>

#include "cli/internal/client/k8s.h"
#include "cli/internal/client/k8s_internal.h"
#include "lib/k8s/linescanner.h"
#include "lib/k8s/watch.h"

namespace tovra::client {

namespace {

using std::chrono::system_clock;

// Exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // A field that would run past the end gives nothing, so callers may ask for positions the text
  // does not have.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    // Signs and blanks are refused too: "+5" is not a two-digit number here, while "05" gives 5.
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Reads a pod's log line by line. Scan only moves on to the next line, and the parsing waits until
// LogEntry is called, so lines that a caller skips cost no parsing.
class k8sBufioLogReader final : public K8sLogReader {
 public:
  explicit k8sBufioLogReader(std::unique_ptr<k8s::BodyStream> stream)
      : stream_(std::move(stream)), scanner_(*stream_) {}

  bool Scan() override {
    // Marks the kept entry as stale; without this LogEntry would go on returning the previous
    // line.
    parsed_ = false;
    return scanner_.Scan();
  }
  const K8sLogEntry& LogEntry() override {
    // Parsed at most once per line, so repeated calls give the same entry. For a line without a
    // time stamp, that also fixes its time at the first call.
    if (!parsed_) parseLogLine(scanner_.Text(), system_clock::now(), entry_);
    parsed_ = true;
    return entry_;
  }
  base::Result<void> Err() const override {
    if (scanner_.Err()) return base::fail(*scanner_.Err());
    return {};
  }
  bool Buffered() const override { return scanner_.Buffered(); }

 private:
  std::unique_ptr<k8s::BodyStream> stream_;  // before the scanner, which reads it
  k8s::LineScanner scanner_;
  // The current line's entry, made when first asked for; its message keeps its storage from
  // line to line.
  K8sLogEntry entry_;
  bool parsed_ = false;
};

// Serves a listing that was fetched in full before the reader was made. That is why Err has no
// failure to report and Buffered is always true.
class k8sEventListLogReader final : public K8sLogReader {
 public:
  k8sEventListLogReader(k8s::EventList events, EventFilter filter)
      : events_(std::move(events)), filter_(std::move(filter)) {}

  bool Scan() override {
    while (nextIdx_ < events_.items.size()) {
      // The index moves on before the filter is asked, so a rejected event is not looked at again.
      // An empty filter keeps every event.
      const k8s::Event& e = events_.items[nextIdx_++];
      if (!filter_ || filter_(e)) {
        lastEntry_ = k8sEventToLogEntry(e);
        return true;
      }
    }
    return false;
  }
  const K8sLogEntry& LogEntry() override { return lastEntry_; }
  base::Result<void> Err() const override { return {}; }
  bool Buffered() const override { return true; }

 private:
  k8s::EventList events_;
  EventFilter filter_;
  K8sLogEntry lastEntry_;
  std::size_t nextIdx_ = 0;
};

// Turns a running watch into entries. Scan blocks in Next until an event passes the filter or the
// watch ends, and the end is remembered in over_.
class k8sEventWatchLogReader final : public K8sLogReader {
 public:
  k8sEventWatchLogReader(std::unique_ptr<k8s::Watcher> watch, EventFilter filter, std::ostream& out)
      : watch_(std::move(watch)), filter_(std::move(filter)), out_(out) {}

  // An error notification or a broken stream ends the watch as the server's closing does:
  // the reader has no other way to tell the command, and its events stay optional.
  bool Scan() override {
    // Once the watch is over, further calls return false without touching the watcher or printing
    // the message again.
    while (!over_) {
      auto next = watch_->Next();
      if (!next || !*next) {
        over_ = true;
        out_ << "error reading from event watching channel" << std::flush;
        return false;
      }
      // A notification whose object is not an event gives a null pointer here and is passed over
      // like a filtered one.
      const auto* e = dynamic_cast<const k8s::Event*>((*next)->object.get());
      if (e && (!filter_ || filter_(*e))) {
        lastEntry_ = k8sEventToLogEntry(*e);
        return true;
      }
    }
    return false;
  }
  const K8sLogEntry& LogEntry() override { return lastEntry_; }
  base::Result<void> Err() const override { return {}; }
  // Before the end, the next Scan may have to wait for the server, so only the known end counts as
  // buffered.
  bool Buffered() const override { return over_; }

 private:
  std::unique_ptr<k8s::Watcher> watch_;
  EventFilter filter_;
  K8sLogEntry lastEntry_;
  // Refers to the client's output stream, which has to live as long as the reader.
  std::ostream& out_;
  bool over_ = false;
};

std::string annotationOr(const k8s::Event& e, const std::string& key, const std::string& dflt) {
  const auto& annotations = e.GetAnnotations();
  auto it = annotations.find(key);
  return it == annotations.end() ? dflt : it->second;
}

// "2006-01-02 15:04:05 MST" in the machine's zone. An event without a time stamp holds the zero
// time, which is read as UTC rather than turned into the machine's zone.
std::string localTimeText(const k8s::Time& t) {
  if (t.isZero()) return "0001-01-01 00:00:00 UTC";
  time_t secs = system_clock::to_time_t(t.seconds());
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[64];
  // The buffer is not cut at a fixed length: the zone name varies, so the returned count marks the
  // end of the text.
  std::size_t n = strftime(buf, sizeof buf, "%m-%d %H:%M:%S %Z", &local);
  // strftime does not pad the year to four digits.
  return fmt::format("{:04}-{}", local.tm_year + 1900, std::string_view(buf, n));
}

}  // namespace

// Checks the fixed positions first, then reads the fraction and the zone from position 19 on. Text
// that departs from the form gives nothing, which parseLogLine relies on to tell a time stamp from
// the first word of a message.
std::optional<ZonedTime> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  // 2006-01-02T15:04:05
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
  year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // date.ok() knows the length of months, so 2023-02-29 is refused. A leap second written as 60 is
  // refused as well.
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;

  std::size_t pos = 19;
  nanoseconds frac{0};
  // Position 19 exists, because texts shorter than 20 characters were turned away above.
  if (s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t ns = 0;
    int used = 0;
    // Digits after the ninth are consumed but not counted, which cuts the fraction to whole
    // nanoseconds.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos)
      if (used < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++used;
      }
    if (pos == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" leaves ns at 25 with two digits used, and
    // seven more zeros make it 250000000.
    for (; used < 9; ++used) ns *= 10;
    frac = nanoseconds(ns);
  }

  seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // For "+05:30" the hours are read after the sign and the minutes after the colon, giving 19800
    // seconds; "-05:30" gives -19800.
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59)
      return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone means the text is not purely a time.
  if (pos != s.size()) return std::nullopt;

  // The offset is subtracted to get from the written time to UTC: 10:00:00+02:00 becomes the
  // instant 08:00:00 UTC, with 7200 seconds kept as the offset.
  sys_time<nanoseconds> local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*sec) + frac;
  return ZonedTime{time_point_cast<system_clock::duration>(local - offset), offset};
}

void parseLogLine(std::string_view line, system_clock::time_point now, K8sLogEntry& entry) {
  // For "2024-05-01T10:00:00Z ready" the part before the first blank is the time stamp and the
  // message is "ready". Further blanks stay in the message, so indentation survives.
  auto blank = line.find(' ');
  std::string_view first = line.substr(0, blank);
  auto stamp = parseRFC3339(first);
  entry.Timestamp = stamp ? stamp->instant : now;
  entry.Offset = stamp ? stamp->offset : std::chrono::seconds(0);
  // Only a time stamp is taken off: a line that begins otherwise is all message.
  entry.Message.assign(stamp && blank != std::string_view::npos ? line.substr(blank + 1) : line);
}

K8sLogEntry parseLogLine(std::string_view line, system_clock::time_point now) {
  K8sLogEntry entry;
  parseLogLine(line, now, entry);
  return entry;
}

K8sLogEntry k8sEventToLogEntry(const k8s::Event& event) {
  // Annotations on the event take precedence over the object it refers to, for the kind and the
  // name separately; each falls back by itself.
  std::string kind = annotationOr(event, "origEvent/kind", event.involvedObject.kind);
  std::string name = annotationOr(event, "origEvent/name", event.involvedObject.name);
  system_clock::time_point at = event.lastTimestamp.clockTime();
  K8sLogEntry entry;
  entry.Timestamp = at;
  entry.Message =
      fmt::format("[{:<7}] {} {} {} - {}: {}", event.type, localTimeText(event.lastTimestamp), kind,
                  name, event.reason, event.message);
  return entry;
}

base::Result<std::unique_ptr<K8sLogReader>> ConfiguredK8sClient::GetLogs(
    std::string_view pod, std::string_view container, std::optional<std::int64_t> tailLines,
    bool follow, const k8s::Context& ctx) const {
  k8s::PodLogOptions opts;
  opts.container = std::string(container);
  opts.follow = follow;
  opts.tailLines = tailLines;
  // Needed by the reader, since parseLogLine takes each entry's time from the start of the line.
  opts.timestamps = true;
  // A followed log runs as long as the user watches it: no deadline.
  auto stream = TRY(clients_->typed.CoreV1().Pods(ns()).GetLogs(ctx, pod, opts));
  return std::unique_ptr<K8sLogReader>(new k8sBufioLogReader(std::move(stream)));
}

base::Result<std::unique_ptr<K8sLogReader>> ConfiguredK8sClient::GetEvents(
    bool follow, EventFilter filter, const k8s::Context& ctx) const {
  k8s::ListOptions opts;
  // The server does this selection by the involved object's kind; the filter is applied
  // afterwards, in the readers.
  opts.fieldSelector = "involvedObject.kind=TovraService";
  auto events = clients_->typed.CoreV1().Events(ns());
  if (follow) {
    auto watch = TRY(events.Watch(ctx, opts));
    // The watch reader dereferences the watcher without a test, so a null one has to be stopped
    // here.
    if (!watch) return base::failf("Events.Watch returned nil");
    return std::unique_ptr<K8sLogReader>(
        new k8sEventWatchLogReader(std::move(watch), std::move(filter), *out_));
  }
  // A NotFound answer is returned as an error here, unlike in the client's resource listings.
  auto list = TRY(events.List(ctx, opts));
  return std::unique_ptr<K8sLogReader>(
      new k8sEventListLogReader(std::move(list), std::move(filter)));
}

}  // namespace tovra::client
