// Errors are values: a message, an optional cause and optional typed details.
// Wrapping adds context as "context: cause" and keeps the cause reachable, so
// callers can still branch on what went wrong deep down (a gRPC status code, a
// resource API status) without parsing text.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  // `text` is the whole message; `cause` stays reachable through cause() and as().
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  template <class D>
  static Error withDetail(std::string text, D detail) {
    Error e(std::move(text));
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }

  // Like withDetail, keeping `cause` reachable.
  template <class D>
  static Error withDetail(std::string text, D detail, Error cause) {
    Error e(std::move(text), std::move(cause));
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }

  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  const Error* cause() const { return cause_.get(); }

  // The first detail of type D on the chain from this error down its causes.
  template <class D>
  const D* as() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->detail_)
        if (const D* d = std::any_cast<D>(e->detail_.get())) return d;
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> detail_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// An error from a format text, the cause (if any) reduced to its text.
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// "context: cause", with the cause kept.
Error wrap(std::string_view context, Error cause);

// A message formatted around the cause's text, with the cause kept: the format
// gets the cause's text as its last argument.
template <class... Args>
Error wrapf(Error cause, fmt::format_string<Args..., const std::string&> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)..., cause.text());
  return Error(std::move(text), std::move(cause));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

// Early return of a failed Result from a function that itself returns a Result.
// TRY(expr) evaluates to the value (or nothing for Result<void>).
#define TRY(expr)                                                               \
  ({                                                                            \
    auto&& try_result_ = (expr);                                                \
    if (!try_result_) return ::std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                             \
  })
