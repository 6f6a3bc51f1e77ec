// Child processes for programs that run several at once and must stop them
// cleanly: each child reads an empty standard input, may lead its own process
// group, starts with default signal handling, and is reaped exactly once
// however many threads wait for it.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace process {

// Where a child's standard output or error goes.
enum class Output {
  discard,  // the null device
  pipe,     // read by the parent (Child::Start's callbacks, Capture); for standard
            // error, the same pipe as standard output
  inherit,  // the parent's own
};

struct Spec {
  std::string program{};            // looked up on PATH unless it holds a '/'
  std::vector<std::string> args{};  // without the program name
  std::string dir{};                // working directory; empty for the parent's
  bool newProcessGroup = false;     // the child leads a new group (its id is the child's pid)
  Output stdoutTo = Output::discard;
  Output stderrTo = Output::discard;
  // Sent to the child, or to the group it leads, when this process ends
  // before the child was reaped, however it ends (SIGKILL included): a
  // watcher process of this one's, which learns of each such child, sends it
  // once this one is gone. 0: the child may outlive this process.
  int signalAtParentEnd = 0;
};

// How a child ended.
struct Exit {
  int code = 0;    // exit status, when it exited
  int signal = 0;  // the signal that ended it, 0 when it exited

  bool Exited() const { return signal == 0; }
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: Terminated".
  std::string Text() const;
};

// What is known of a child at one moment, read whole.
struct Record {
  bool started = false;
  pid_t pid = 0;
  std::optional<Exit> exit;  // set once the child was reaped
};

// One child process. Start runs it once; a second Start is refused and leaves
// the child as it is. Wait may be called from several threads: one of them
// reaps the child, all return the same exit.
class Child {
 public:
  using Chunk = std::function<void(std::string_view)>;

  explicit Child(Spec spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const Spec& spec() const { return spec_; }

  // With stdoutTo == pipe, `onStdout` gets each chunk as the pipe delivers it
  // and `onStdoutEnd` is called once the output has closed, both from a copier
  // thread of the child's own, which has the stop signals blocked. Fails when the child was
  // started before, the program can't be run, or a pipe can't be made.
  base::Result<void> Start(Chunk onStdout = {}, std::function<void()> onStdoutEnd = {});

  // Blocks until the child has ended; fails only when it was never started.
  // By then everything the child wrote to the pipe has been handed to
  // onStdout, so its last words are never missing; but Wait does not wait for
  // the output to close (a grandchild may hold the pipe open).
  base::Result<Exit> Wait();

  // Start, then Wait; an exit other than success is an error with Exit::Text.
  base::Result<void> Run(Chunk onStdout = {}, std::function<void()> onStdoutEnd = {});

  // Sends `sig` to the child, or to the process group it leads. Fails when the
  // child is not running.
  base::Result<void> Signal(int sig);
  base::Result<void> SignalGroup(int sig);

  Record record() const;

 private:
  struct Shared;
  Spec spec_;
  std::shared_ptr<Shared> shared_;
};

// Runs `spec` with its standard output piped and returns what it wrote; an
// exit other than success is an error with Exit::Text.
base::Result<std::string> Capture(Spec spec);

// SIGINT, SIGTERM and SIGHUP for one waiting thread: BlockStopSignals in the main
// thread before any other thread starts (threads inherit the mask), then
// WaitStopSignal in the one thread that takes them. A signal sent while no
// thread waits stays pending until one does; later ones have no effect.
base::Result<void> BlockStopSignals();
int WaitStopSignal();
// Sends SIGINT to this process, as Ctrl+C would.
base::Result<void> Interrupt();

// A hand-off queue between threads. With capacity 0 every Send waits until a
// receiver has taken the value; with capacity n, until there is room.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

  // False when the channel is closed before the value was taken (it is dropped).
  bool Send(T value) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || queue_.size() < std::max<size_t>(capacity_, 1); });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    unsigned long long ticket = ++sent_;
    changed_.notify_all();
    if (capacity_ == 0) {
      changed_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
      return taken_ >= ticket;
    }
    return true;
  }

  // Empty once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.erase(queue_.begin());
    ++taken_;
    changed_.notify_all();
    return value;
  }

  // Values already in a buffered channel can still be received; a value
  // offered to an unbuffered one and not yet taken is dropped (its Send fails).
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (capacity_ == 0) queue_.clear();
    changed_.notify_all();
  }

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<T> queue_;
  unsigned long long sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

// Raised once, seen by every task that looks.
class Cancel {
 public:
  void Raise();
  bool Raised() const;

 private:
  std::atomic<bool> raised_{false};
};

// Counts running tasks; Wait returns once the count is back at zero.
class Latch {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

// Writes `text` whole and flushes, holding the one lock that every write to
// the program's standard output (and its log lines) takes, so texts written
// from several threads never mix.
void WriteLocked(std::ostream& out, std::string_view text);
// Writes `text` as WriteLocked does, from a thread of its own that then keeps
// the lock for the rest of the process: nothing another thread writes lands
// after it. It is the last text of a process whose other threads may still
// write, which is to end next. Returns true once the text is out; false after
// a second in which the output took nothing (the text is then lost), so that
// a reader that stopped reading can't keep the process alive: the standard
// streams are then given up (base::AbandonStandardStreams), since a flush at
// the end would wait as the writer does.
bool WriteLast(std::ostream& out, std::string_view text);

}  // namespace process
