// Replays what the fuzz runs of the server kept (crashes, differences,
// inputs that reached new code) through the same entry as the fuzz targets:
// none may crash or hang, and a case with a NAME.want beside it must come to
// the verdict written there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/httpserve/fuzz/entry.h"

namespace fs = std::filesystem;
namespace fz = httpserve::fuzzing;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void replay(const char* folder, fz::Outcome (*serve)(std::string_view)) {
  const char* src = std::getenv("TOVRA_TEST_SRCDIR");
  ASSERT_NE(src, nullptr);
  fs::path dir = fs::path(src) / "lib/httpserve/fuzz/seeds" / folder;
  int cases = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".want") continue;
    SCOPED_TRACE(e.path().filename().string());
    auto out = serve(slurp(e.path()));
    cases++;
    fs::path want = e.path();
    want += ".want";
    if (fs::exists(want)) {
      EXPECT_EQ(fz::Verdict(out), slurp(want));
    }
  }
  EXPECT_GT(cases, 0);
}

TEST(FuzzReplay, Http1) { replay("http1", fz::ServeHttp1); }
TEST(FuzzReplay, Http2) { replay("http2", fz::ServeHttp2); }

}  // namespace
