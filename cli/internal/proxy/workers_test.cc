#include "cli/internal/proxy/workers.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace tovra::proxy {
namespace {

// The address space this process has mapped, in bytes.
size_t mapped() {
  size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// With the address space bound close to what is mapped, a thread's stack no
// longer fits: the system refuses the thread, which Run reports.
TEST(WorkersDeathTest, AThreadTheSystemRefusesIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Workers workers;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = mapped() + (1 << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        bool ran = false;
        auto started = workers.Run([&] { ran = true; });
        if (started) _exit(3);
        std::fprintf(stderr, "%s\n", started.error().text().c_str());
        _exit(ran ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "unable to start a thread");
}

}  // namespace
}  // namespace tovra::proxy
