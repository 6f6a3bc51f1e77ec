/*
 * Cuts a streamed body into lines, reading another piece only when the held bytes contain no line
 * feed. Scan copies a line out and moves start_ past it; once err_ is set, later calls fail at
 * once.
 */
#include "lib/k8s/linescanner.h"

#include <fmt/format.h>

namespace k8s {

bool LineScanner::Scan() {
  if (err_) return false;
  while (true) {
    // Taken anew on each turn, because erasing from or appending to buf_ invalidates the view.
    std::string_view rest = std::string_view(buf_).substr(start_);
    if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
      if (nl + 1 > max_) break;
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line_.assign(line);
      start_ += nl + 1;
      return true;
    }
    // Without a line feed, max_ held bytes can no longer fit with one; stopping here also bounds
    // the buffer.
    if (rest.size() >= max_) break;
    if (eof_) {
      if (rest.empty()) return false;
      line_.assign(rest);
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      start_ = buf_.size();
      unterminated_ = true;
      return true;
    }
    // Keep the buffer from growing with lines already handed out.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    auto piece = stream_.next();
    if (!piece) {
      err_ = std::move(piece.error());
      return false;
    }
    // An empty piece marks the end of the body.
    if (piece->empty())
      eof_ = true;
    else
      buf_ += *piece;
  }
  err_ = base::Error(fmt::format("line too long: a line of more than {} bytes", max_ - 1));
  stream_.cancel();
  return false;
}

bool LineScanner::Buffered() const {
  if (err_ || eof_) return true;
  std::string_view rest = std::string_view(buf_).substr(start_);
  return rest.size() >= max_ || rest.find('\n') != std::string_view::npos;
}

}  // namespace k8s
