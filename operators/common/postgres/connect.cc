#include "operators/common/postgres/connect.h"

#include <condition_variable>
#include <mutex>
#include <pqxx/pqxx>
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
  Watch(const k8s::Context& ctx, pqxx::connection& conn) {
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

class pqxxExecutor final : public Executor {
 public:
  explicit pqxxExecutor(const std::string& conninfo) : conn_(conninfo), quiet_(conn_) {}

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

  pqxx::connection conn_;
  // Notices ("role does not exist, skipping") are not the program's output.
  pqxx::quiet_errorhandler quiet_;
};

}  // namespace

base::Result<std::unique_ptr<Executor>> connect(const k8s::Context& ctx,
                                                const std::string& conninfo) {
  TRY(ctx.err());
  try {
    return std::unique_ptr<Executor>(std::make_unique<pqxxExecutor>(conninfo));
  } catch (const std::exception& e) {
    return base::fail(base::Error(describe(e.what(), "")));
  }
}

}  // namespace tovra::postgres
