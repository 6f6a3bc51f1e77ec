#include "operators/common/postgres/connect.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pqxx/pqxx>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tovra::postgres {
namespace {

// The server's message on one line: "ERROR: role "x" does not exist (SQLSTATE 42704)".
std::string describe(std::string_view what, const std::string& state) {
  std::string out;
  for (size_t i = 0; i < what.size(); ++i) {
    char c = what[i];
    if (c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    // libpq sets its severity apart with two blanks.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (!state.empty()) out += " (SQLSTATE " + state + ")";
  return out;
}

// Cancels the statement under way when the context is cancelled or its deadline passes.
class Watch {
 public:
  Watch(const k8s::Context& ctx, pqxx::connection_base& conn) {
    auto cancel = [&conn] {
      try {
        conn.cancel_query();
      } catch (...) {
        // The statement ends with its own error, or the context's.
      }
    };
    hook_ = ctx.onCancel(cancel);
    if (auto deadline = ctx.deadline()) {
      timer_ = std::thread([this, until = *deadline, cancel] {
        std::unique_lock lock(mu_);
        if (!ended_.wait_until(lock, until, [this] { return done_; })) cancel();
      });
    }
  }
  ~Watch() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    ended_.notify_all();
    if (timer_.joinable()) timer_.join();
    hook_.release();
  }

 private:
  k8s::Context::Hook hook_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread timer_;
};

// An eventfd that becomes readable once the context is cancelled, so that a wait on a socket
// can watch for the cancellation in the same poll.
class CancelSignal {
 public:
  explicit CancelSignal(const k8s::Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    hook_ = ctx.onCancel([fd = fd_] {
      std::uint64_t one = 1;
      // A full counter is still readable, which is all the waiter looks at.
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
  }
  ~CancelSignal() {
    hook_.release();
    ::close(fd_);
  }
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  k8s::Context::Hook hook_;
};

// Thrown out of libpqxx when the context ends while connecting; `connect` reports the
// context's own error in its place.
struct ContextEnded : std::runtime_error {
  ContextEnded() : std::runtime_error("the context ended while connecting") {}
};

// Opens the connection with libpq's non-blocking steps, waiting on the socket no longer than
// the context allows: a server that accepts and never answers would otherwise hold the
// caller for as long as the kernel keeps the connection.
PGconn* connectWithin(const k8s::Context& ctx, const std::string& conninfo) {
  PGconn* conn = ::PQconnectStart(conninfo.c_str());
  if (!conn) throw std::bad_alloc();
  auto failed = [conn]() -> pqxx::broken_connection {
    std::string why = ::PQerrorMessage(conn);
    ::PQfinish(conn);
    return pqxx::broken_connection(why);
  };
  if (::PQstatus(conn) == CONNECTION_BAD) throw failed();
  try {
    CancelSignal cancelled(ctx);
    // libpq's first step after the start is always a wait to write.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
      if (state == PGRES_POLLING_FAILED) throw failed();
      if (!ctx.err()) throw ContextEnded();
      int timeout = -1;
      if (auto deadline = ctx.deadline()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - k8s::Context::Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
      }
      pollfd fds[] = {
          {.fd = ::PQsocket(conn),
           .events = static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT),
           .revents = 0},
          {.fd = cancelled.fd(), .events = POLLIN, .revents = 0},
      };
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
      // Only a ready socket moves the connection on; anything else is checked again above.
      if (n > 0 && fds[0].revents != 0) state = ::PQconnectPoll(conn);
    }
  } catch (const pqxx::broken_connection&) {
    throw;
  } catch (...) {
    ::PQfinish(conn);
    throw;
  }
  return conn;
}

// The connection policy of the client: one connection, opened within the context of the call
// that makes the client. A lost connection is not opened again behind a later statement's back.
class boundedConnect final : public pqxx::connectionpolicy {
 public:
  boundedConnect(const std::string& conninfo, const k8s::Context& ctx)
      : pqxx::connectionpolicy(conninfo), ctx_(&ctx) {}

  handle do_startconnect(handle orig) override {
    if (orig) return orig;
    if (!ctx_) throw pqxx::broken_connection("the connection to the server was lost");
    handle conn = connectWithin(*ctx_, options());
    ctx_ = nullptr;
    return conn;
  }

 private:
  // Only while the connection is being made: the context belongs to the caller.
  const k8s::Context* ctx_;
};

class boundedConnection final : public pqxx::connection_base {
 public:
  boundedConnection(const std::string& conninfo, const k8s::Context& ctx)
      : pqxx::connection_base(policy_), policy_(conninfo, ctx) {
    init();
  }
  ~boundedConnection() { close(); }

 private:
  boundedConnect policy_;
};

class pqxxExecutor final : public Executor {
 public:
  pqxxExecutor(const k8s::Context& ctx, const std::string& conninfo)
      : conn_(conninfo, ctx), quiet_(conn_) {}

  base::Result<void> exec(const k8s::Context& ctx, const std::string& sql) override {
    return run(ctx, [&] {
      // Each statement commits on its own; DROP DATABASE needs that.
      pqxx::nontransaction tx(conn_);
      tx.exec(sql);
      tx.commit();
    });
  }

  base::Result<bool> exists(const k8s::Context& ctx, const std::string& sql,
                            const std::string& param) override {
    bool found = false;
    TRY(run(ctx, [&] {
      pqxx::nontransaction tx(conn_);
      found = !tx.exec_params(sql, param).empty();
      tx.commit();
    }));
    return found;
  }

  void close() override {
    try {
      conn_.disconnect();
    } catch (...) {
      // Closing is best effort; the server ends the session with the socket.
    }
  }

 private:
  template <class F>
  base::Result<void> run(const k8s::Context& ctx, F&& f) {
    Watch watch(ctx, conn_);
    try {
      f();
      return {};
    } catch (const pqxx::sql_error& e) {
      return base::fail(
          base::Error::withDetail(describe(e.what(), e.sqlstate()), SQLState{e.sqlstate()}));
    } catch (const std::exception& e) {
      return base::fail(base::Error(describe(e.what(), "")));
    }
  }

  boundedConnection conn_;
  // Notices ("role does not exist, skipping") are not the program's output.
  pqxx::quiet_errorhandler quiet_;
};

}  // namespace

base::Result<std::unique_ptr<Executor>> connect(const k8s::Context& ctx,
                                                const std::string& conninfo) {
  TRY(ctx.err());
  try {
    return std::unique_ptr<Executor>(std::make_unique<pqxxExecutor>(ctx, conninfo));
  } catch (const std::exception& e) {
    // Once the context has ended its error says why, whatever libpq saw last.
    TRY(ctx.err());
    return base::fail(base::Error(describe(e.what(), "")));
  }
}

}  // namespace tovra::postgres
