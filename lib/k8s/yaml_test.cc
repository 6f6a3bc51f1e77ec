/*
 * Takes ObjectMeta records to YAML and back and checks the exact text, the values and the errors.
 * The first test covers the round trip and the matching of keys; the second shows what strict and
 * lenient mode treat differently and what they both refuse.
 */
#include "lib/k8s/yaml.h"

#include <gtest/gtest.h>

namespace k8s {
namespace {

TEST(YAML, RecordsWriteTheirJSONFormAndReadBackByTheirFieldTable) {
  ObjectMeta m;
  m.name = "cart";
  m.generation = 3;
  m.labels = {{"b", "2"}, {"a", "x"}};
  auto text = toYAML(m);
  ASSERT_TRUE(text) << text.error().what();
  // The fields come out sorted by key and not in the order they were set. The unset
  // creationTimestamp is still written, as null, and the label "2" is quoted so that it reads back
  // as a string.
  EXPECT_EQ(*text,
            "creationTimestamp: null\n"
            "generation: 3\n"
            "labels:\n"
            "  a: x\n"
            "  b: \"2\"\n"
            "name: cart\n");
  auto back = fromYAML<ObjectMeta>(*text, yamljson::Mode::strict);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(back->name, "cart");
  EXPECT_EQ(back->generation, 3);
  EXPECT_EQ(back->labels, m.labels);

  // Keys in another case find their fields; the labels' own keys stay as written.
  back = fromYAML<ObjectMeta>("NAME: cart\nlabels: {A: x}\n", yamljson::Mode::strict);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(back->name, "cart");
  EXPECT_EQ(back->labels, (std::map<std::string, std::string>{{"A", "x"}}));
}

TEST(YAML, StrictAndLenientReading) {
  const char* text = "name: cart\nownerReferences:\n- name: o\n  kind: K\n  colour: red\n";
  auto strict = fromYAML<ObjectMeta>(text, yamljson::Mode::strict);
  ASSERT_FALSE(strict);
  // The path names the list index as well as the key, and the line is that of the key itself.
  EXPECT_EQ(strict.error().text(), "line 5: unknown key \"ownerReferences[0].colour\"");
  auto lenient = fromYAML<ObjectMeta>(text, yamljson::Mode::lenient);
  ASSERT_TRUE(lenient) << lenient.error().what();
  ASSERT_EQ(lenient->ownerReferences.size(), 1u);
  EXPECT_EQ(lenient->ownerReferences[0].kind, "K");

  // Lenient mode forgives unknown keys but not values of the wrong kind.
  for (auto mode : {yamljson::Mode::strict, yamljson::Mode::lenient}) {
    auto bad = fromYAML<ObjectMeta>("generation: many\n", mode);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "line 1: \"generation\" needs an integer, not a string");
  }
  // What only the record's own reader knows has no line, but names the field.
  auto time = fromYAML<ObjectMeta>("creationTimestamp: yesterday\n", yamljson::Mode::strict);
  ASSERT_FALSE(time);
  EXPECT_NE(time.error().text().find("creationTimestamp"), std::string::npos)
      << time.error().text();
}

}  // namespace
}  // namespace k8s
