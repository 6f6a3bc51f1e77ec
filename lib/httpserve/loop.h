// An event loop on a thread of its own: what it watches, its timers and the
// work posted to it all run on that thread, one at a time, so that what a
// loop owns (its connections and their sessions) needs no lock. A loop that
// has work never sleeps: a busy loop serves every ready descriptor of a turn
// before it waits again, which is what spares a thread's wake-up for each
// request. Work posted from another thread wakes it only while it sleeps.
// A turn serves the ready descriptors, then runs the timers due, then the
// work posted before that step (loop.cc says why in that order).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "lib/base/error.h"

namespace httpserve {

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  // What a watched descriptor is waited for, and what came: a set of these.
  enum Events : uint32_t { kReadable = 1, kWritable = 2, kHangUp = 4, kError = 8 };
  using OnEvents = std::function<void(uint32_t events)>;
  using TimerID = uint64_t;

  // Makes the loop's descriptors and starts its thread, which `name` names.
  static base::Result<std::unique_ptr<Loop>> Start(const std::string& name);
  // Stops the thread and waits for it; from any thread but the loop's.
  // Work still posted is dropped, unrun, and what it holds let go, as are
  // the timers and watches; a Post from a destructor that this runs drops
  // its task at once.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Any thread: runs `task` on the loop's thread, after the work posted
  // before it.
  void Post(Task task);
  // Whether this thread is the loop's.
  bool InLoop() const;

  // The rest only on the loop's thread.

  // The time read at the start of this turn.
  Clock::time_point Now() const;
  // Runs `task` once, at the first turn at `when` or after. Timers of one
  // time run in the order they were set. No timer's id is 0.
  TimerID At(Clock::time_point when, Task task);
  TimerID After(std::chrono::milliseconds delay, Task task) {
    return At(Now() + delay, std::move(task));
  }
  // A timer that has not run never runs; nothing for one that has.
  void Cancel(TimerID id);

  // Calls `onEvents` at each turn that finds `fd` ready for one of
  // `events` (level-triggered), or hung up or failed, which always count.
  // One watch per descriptor; an error for one watched already, an invalid
  // one or one epoll cannot wait on. A peer that has ended its writing
  // shows as readable (a read gives 0); kHangUp is both ways closed.
  base::Result<void> Watch(int fd, uint32_t events, OnEvents onEvents);
  // What a watched descriptor is waited for from now on.
  base::Result<void> Modify(int fd, uint32_t events);
  // Before `fd` is closed: its function is never called again, even for
  // events read in this turn, and is let go once it no longer runs (it
  // may unwatch its own descriptor).
  void Unwatch(int fd);

  struct State;

 private:
  explicit Loop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace httpserve
