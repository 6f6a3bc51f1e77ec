// Linked into every test program with exit_order.cc. When tests were skipped, none failed and
// the program ends with status 0, its last line says so, and ctest shows its entry as skipped
// (the entries' SKIP_REGULAR_EXPRESSION, cmake/test_entries.cmake). GoogleTest's own
// "[  SKIPPED ]" lines would not do: they are printed beside failures too, and a failure must
// stay a failure.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

namespace {

int skipped = 0;

class SkipMarker : public ::testing::Environment {
 public:
  void TearDown() override {
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (run.failed_test_count() != 0 || run.skipped_test_count() == 0) return;
    skipped = run.skipped_test_count();
    // Registered last, so it runs first at exit, before exit_order.cc's handler ends the
    // process; the status is known only there.
    on_exit(
        [](int status, void*) {
          if (status != 0) return;
          std::printf("\nskipped, none failed: %d test(s)\n", skipped);
          std::fflush(stdout);
        },
        nullptr);
  }
};

[[maybe_unused]] ::testing::Environment* const kSkipMarker =
    ::testing::AddGlobalTestEnvironment(new SkipMarker);

}  // namespace
