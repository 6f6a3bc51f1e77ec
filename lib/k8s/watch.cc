/*
 * Turns a streamed body into watch events, one line to one notification. Next takes a line from
 * the scanner, has readNotification split it into a type and an object, and then fills a fresh
 * record from the object's JSON. Its failures go through one closure that ends the watch and
 * cancels the stream, while Stop may come from another thread and turns whatever Next meets into a
 * plain end.
 */
#include "lib/k8s/watch.h"

#include "lib/k8s/json_value.h"
#include "lib/k8s/status.h"

namespace k8s {
namespace {

struct Notification {
  std::string type;
  std::optional<std::string> object;  // compact JSON
};

base::Result<Notification> readNotification(std::string_view line) {
  json::Value doc = TRY(json::parse(line));
  if (doc.kind != json::Value::Kind::Object)
    return base::failf("a notification is an object, not {}", json::kindName(doc));
  Notification n;
  for (const json::Member& m : doc.members) {
    // A type that is not a string is passed over, so it ends in the same error as a missing one;
    // unknown keys are ignored.
    if (m.key == "type" && m.value.kind == json::Value::Kind::String) n.type = m.value.text;
    if (m.key == "object" && m.value.kind == json::Value::Kind::Object)
      n.object = json::compact(m.value);
  }
  if (n.type.empty() || !n.object) return base::failf("it has no type or object");
  return n;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

Watcher::Watcher(std::unique_ptr<BodyStream> stream, ObjectFactory newObject)
    : stream_(std::move(stream)),
      newObject_(std::move(newObject)),
      lines_(*stream_, kMaxNotification) {}

base::Result<std::optional<WatchEvent>> Watcher::Next() {
  auto end = [this](base::Error err) -> base::Result<std::optional<WatchEvent>> {
    over_ = true;
    stream_->cancel();
    // Cancelling can surface as a read error, so after Stop an error is reported as the end of the
    // watch.
    if (stopped_.load()) return std::nullopt;
    return base::fail(std::move(err));
  };
  while (!over_) {
    if (!lines_.Scan()) {
      over_ = true;
      if (stopped_.load() || !lines_.Err()) return std::nullopt;
      return end(base::wrap("watch stream broken", *lines_.Err()));
    }
    std::string_view line = lines_.Text();
    // Comes before the test for a missing line feed, so blanks at the end of the stream do not
    // count as a cut notification.
    if (blank(line)) continue;
    if (lines_.endedWithoutLineFeed())
      return end(base::Error("watch stream ended in the middle of a notification"));
    auto read = readNotification(line);
    if (!read) return end(base::wrap("unable to read a watch notification", read.error()));
    Notification& n = *read;
    if (n.type == watch::Error) {
      auto status = fromJSON<Status>(*n.object);
      if (!status) return end(base::wrap("unable to read a watch error", status.error()));
      if (status->message.empty()) status->message = "the watch failed";
      return end(StatusError(std::move(*status)));
    }
    WatchEvent ev;
    ev.type = std::move(n.type);
    ev.object = newObject_();
    if (auto ok = ev.object->UnmarshalJSON(*n.object); !ok)
      return end(
          base::wrapf(ok.error(), "unable to read the object of a {} notification: {}", ev.type));
    return ev;
  }
  return std::nullopt;
}

void Watcher::Stop() {
  // Set before the cancel, so that a Next woken by it already sees the flag.
  stopped_.store(true);
  stream_->cancel();
}

}  // namespace k8s
