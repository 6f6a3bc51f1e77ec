#include "tests/platform/server_limits.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_server.h"

namespace tests::platform {
namespace {

constexpr auto kPeerLimit = std::chrono::seconds(60);

bool sameLocalAddress(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b,
                      socklen_t blen) {
  return alen == blen && std::memcmp(&a, &b, alen) == 0;
}

constexpr size_t kMostThreads = 64;

class GrowingThreadPool final : public httplib::TaskQueue {
 public:
  ~GrowingThreadPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
    // Every waiting thread takes one task: a task beyond them gets a thread of its own, so
    // that no connection waits behind another that stays open.
    if (tasks_.size() > waiting_ && threads_.size() < kMostThreads && !stopping_)
      threads_.emplace_back([this] { work(); });
    else
      wake_.notify_one();
  }

  // As the library's pool does: the tasks already given still run, then the threads end.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++waiting_;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --waiting_;
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;
  bool stopping_ = false;
};

struct OpenStreamSocket {
  int fd;
  sockaddr_storage local;
  socklen_t len;
  bool listening;
};

}  // namespace

void setPeerLimits(httplib::Server& server) {
  testsupport::ListenAlone(server);
  server.set_read_timeout(kPeerLimit);
  server.set_write_timeout(kPeerLimit);
  server.set_keep_alive_timeout(kPeerLimit.count());
  server.new_task_queue = [] { return new GrowingThreadPool; };
}

void endAcceptedConnections() {
  // The stream sockets of this process and their local addresses. An accepted connection has
  // the address of the listener that took it; this process's own outgoing connections have
  // addresses of their own and are left alone.
  std::vector<OpenStreamSocket> sockets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0, accepting = 0;
    socklen_t n = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_STREAM) continue;
    n = sizeof accepting;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &n) != 0) continue;
    OpenStreamSocket s{fd, {}, sizeof(sockaddr_storage), accepting != 0};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&s.local), &s.len) != 0) continue;
    sockets.push_back(s);
  }
  for (const OpenStreamSocket& peer : sockets) {
    if (peer.listening) continue;
    for (const OpenStreamSocket& listener : sockets) {
      if (!listener.listening ||
          !sameLocalAddress(peer.local, peer.len, listener.local, listener.len))
        continue;
      shutdown(peer.fd, SHUT_RDWR);
      break;
    }
  }
}

}  // namespace tests::platform
