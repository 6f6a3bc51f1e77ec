// Runs a function on an event loop's thread from another and waits for it,
// as a test sets up or reads what the loop owns.
#pragma once

#include <functional>
#include <future>

#include "lib/httpserve/loop.h"

namespace testsupport {

// After the work posted before it; never from the loop's own thread, which
// would wait for itself.
inline void RunOnLoop(httpserve::Loop& loop, std::function<void()> f) {
  std::promise<void> ran;
  loop.Post([&] {
    f();
    ran.set_value();
  });
  ran.get_future().get();
}

}  // namespace testsupport
