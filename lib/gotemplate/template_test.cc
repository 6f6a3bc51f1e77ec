#include "lib/gotemplate/template.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace gotemplate {
namespace {
TEST(Template, Smoke) {
  Template t("t");
  ASSERT_TRUE(t.parse("hello {{.name}} {{printf \"%05.1f|%q\" 3.14159 .name}}").has_value());
  std::string out;
  auto r = t.execute(out, nlohmann::json::parse(R"({"name":"x"})"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(out, "hello x 003.1|\"x\"");
}
}  // namespace
}  // namespace gotemplate
