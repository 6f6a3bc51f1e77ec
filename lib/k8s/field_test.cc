/*
 * Pins the exact texts that field paths, single errors and aggregated lists produce. The expected
 * strings are compared whole, so a change to a separator, a quote or the wording of a message
 * shows up here.
 */
#include "lib/k8s/field.h"

#include <gtest/gtest.h>

namespace k8s::field {
namespace {

TEST(Path, TextFormOfNamesAndIndexes) {
  Path spec("spec");
  // Every step works on a copy, so `spec` is still plain "spec" for the checks that follow. The
  // call with three names takes the variadic overload, which adds them one by one.
  EXPECT_EQ(spec.child("containers")
                .index(0)
                .child("env")
                .index(2)
                .child("valueFrom", "secretKeyRef", "name")
                .String(),
            "spec.containers[0].env[2].valueFrom.secretKeyRef.name");
  // The dot inside a map key stays within the brackets and does not split the path.
  EXPECT_EQ(spec.child("data").key("tls.crt").String(), "spec.data[tls.crt]");
  EXPECT_EQ(spec.child("data").key("").String(), "spec.data[]");
  // A name given with a dot is one element and is printed unchanged.
  EXPECT_EQ(spec.child("jwt", "keys").index(0).child("secret.name").String(),
            "spec.jwt.keys[0].secret.name");
  EXPECT_EQ(Path("metadata").child("name").String(), "metadata.name");
}

TEST(Error, TextsOfEveryKind) {
  Path p = Path("spec").child("x");
  // Only `present` gets a value; `absent` stays empty and has to read as null below.
  std::optional<std::string> absent, present = "v";
  // The table covers each error type, and for Invalid also each kind of value. An omitted value
  // leaves no trace while an empty text shows as "", control and invisible characters come out
  // escaped, and an empty detail adds no trailing colon. The mode 512 is one above 0777, which is
  // 511, and prints in decimal.
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {Required(p), "spec.x: Required value"},
      {Required(p, "a docker image"), "spec.x: Required value: a docker image"},
      {Invalid(p, Value::omitted(), "must be between 0 and 100, inclusive"),
       "spec.x: Invalid value: must be between 0 and 100, inclusive"},
      {Invalid(p, "a\"b\\c\n\x01\xff", "bad"),
       R"(spec.x: Invalid value: "a\"b\\c\n\x01\xff": bad)"},
      {Invalid(p, "日本\u00a0\u200b", "bad"), R"(spec.x: Invalid value: "日本\u00a0\u200b": bad)"},
      {Invalid(p, "", "empty"), R"(spec.x: Invalid value: "": empty)"},
      {Invalid(p, 512, "must be a valid unix file mode, from 0 to 0777"),
       "spec.x: Invalid value: 512: must be a valid unix file mode, from 0 to 0777"},
      {Invalid(p, std::int64_t(-1), ""), "spec.x: Invalid value: -1"},
      {Invalid(p, true, "no"), "spec.x: Invalid value: true: no"},
      {Invalid(p, absent, "gone"), "spec.x: Invalid value: null: gone"},
      {Invalid(p, present, "here"), R"(spec.x: Invalid value: "v": here)"},
      {Duplicate(p, "key-1"), R"(spec.x: Duplicate value: "key-1")"},
      {TooLong(p, "long-name", 50), "spec.x: Too long: must have at most 50 bytes"},
      {TooMany(p, 2, 1), "spec.x: Too many: 2: must have at most 1 items"},
      {NotSupported(p, "", {"none", "replicated-read"}),
       R"(spec.x: Unsupported value: "": supported values: "none", "replicated-read")"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its expected text, since all cases share one assertion.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.err.text(), c.want);
  }
}

TEST(Aggregate, OneErrorForTheWholeList) {
  Path p("spec");
  // An empty list must count as success.
  EXPECT_TRUE(toAggregate({}));
  EXPECT_EQ(toAggregate({Required(p.child("host"))}).error().text(), "spec.host: Required value");
  EXPECT_EQ(toAggregate({Required(p.child("host")), Required(p.child("host"))}).error().text(),
            "spec.host: Required value");
  // Four errors with three distinct texts: the second "spec.host" is dropped although another
  // error stands between the two, and the rest keep their order.
  EXPECT_EQ(
      toAggregate({Required(p.child("host")), Required(p.child("routes")),
                   Required(p.child("host")), Invalid(p.child("a"), 1, "x")})
          .error()
          .text(),
      "[spec.host: Required value, spec.routes: Required value, spec.a: Invalid value: 1: x]");
}

}  // namespace
}  // namespace k8s::field
