// Walking listings page by page. Private to the client.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovra::client {

template <class T>
std::vector<T> toVector(google::protobuf::RepeatedPtrField<T>&& items) {
  std::vector<T> out;
  out.reserve(items.size());
  for (T& item : items) out.push_back(std::move(item));
  return out;
}

// Decides whether a search goes on to the page of `nextPageToken`. It ends
// after the last page (an empty token), and also when the server hands out a
// token it has handed out before or the listing runs past a generous number of
// pages: a faulty server must not keep the program asking forever.
class PageWalk {
 public:
  static constexpr size_t maxPages = 1000;

  bool next(const std::string& nextPageToken) {
    if (nextPageToken.empty() || ++pages_ >= maxPages) return false;
    return seen_.insert(nextPageToken).second;
  }

 private:
  size_t pages_ = 0;
  std::set<std::string> seen_;
};

}  // namespace tovra::client
