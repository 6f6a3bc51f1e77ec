// Watches: a streamed GET whose body is one JSON notification a line, {"type": "ADDED",
// "object": {...}}. An "ERROR" notification carries a Status, which the watcher hands out as
// the status error it stands for.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/k8s/linescanner.h"
#include "lib/k8s/object.h"
#include "lib/k8s/rest.h"
#include "lib/k8s/transport.h"

namespace k8s {

namespace watch {
inline constexpr std::string_view Added = "ADDED";
inline constexpr std::string_view Modified = "MODIFIED";
inline constexpr std::string_view Deleted = "DELETED";
inline constexpr std::string_view Bookmark = "BOOKMARK";
inline constexpr std::string_view Error = "ERROR";
}  // namespace watch

struct WatchEvent {
  std::string type;
  std::unique_ptr<Object> object;  // a record of the watched kind
};

class Watcher {
 public:
  // Notifications can hold whole objects; the objects of a resource API stay far below this.
  static constexpr std::size_t kMaxNotification = 16 * 1024 * 1024;

  Watcher(std::unique_ptr<BodyStream> stream, ObjectFactory newObject);

  // Waits for the next notification. Nothing when the watch has ended: the server closed it
  // or Stop was called. An "ERROR" notification, a broken stream (one cut inside a
  // notification included) and a notification that cannot be read are errors, after which
  // the watch is over.
  base::Result<std::optional<WatchEvent>> Next();
  // Ends the watch from any thread; a Next waiting then gives nothing.
  void Stop();

 private:
  std::unique_ptr<BodyStream> stream_;
  ObjectFactory newObject_;
  LineScanner lines_;
  std::atomic<bool> stopped_ = false;
  bool over_ = false;
};

}  // namespace k8s
