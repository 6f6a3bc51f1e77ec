/*
 * Checks times and metadata records through their text forms, from parsing a time to reading and
 * writing whole documents. The Time tests compare normalized output and exact error texts. The
 * record tests go through fromJSON and toJSON, first for round trips and omitted fields, then for
 * the lenient and strict handling of keys, type errors with their field paths, and the bound on
 * the memory that lists and maps may take.
 */
#include "lib/k8s/meta.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/k8s/json.h"

namespace k8s {
namespace {

TEST(Time, ParsesRFC3339AndWritesUTCToTheSecond) {
  // Fractions are cut and not rounded, so .987654321 leaves second 56. The two offset cases cross
  // a date line each: +02:00 moves 1 March back to the leap day, and -00:30 moves New Year's Eve
  // into 2000.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2024-03-01T12:34:56Z", "2024-03-01T12:34:56Z"},
      {"2024-03-01T12:34:56.987654321Z", "2024-03-01T12:34:56Z"},
      {"2024-03-01T01:30:00+02:00", "2024-02-29T23:30:00Z"},
      {"1999-12-31T23:59:59-00:30", "2000-01-01T00:29:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Time::parse(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->rfc3339(), c.want);
  }
  EXPECT_TRUE(Time::parse("0001-01-01T00:00:00Z")->isZero());
  EXPECT_TRUE(Time().isZero());
}

TEST(Time, OnTheSystemClockTimesBeyondItsRangeStayAtItsEnds) {
  using clock = std::chrono::system_clock;
  auto at = [](const char* text) { return Time::parse(text)->clockTime(); };
  // The count is 1709251200 for midnight of that day plus 45296 for 12:34:56.
  EXPECT_EQ(at("2024-03-01T12:34:56Z"), clock::from_time_t(1709296496));
  EXPECT_EQ(at("0001-01-01T00:00:00Z"), clock::time_point::min());
  EXPECT_EQ(at("9999-12-31T23:59:59Z"), clock::time_point::max());
}

TEST(Time, RejectsMalformedTimes) {
  // The form check covers the first 19 characters, so a lower-case "t" fails it while a lower-case
  // "z" gets as far as the zone check. Second 60 is refused, which rules out leap seconds.
  struct Case {
    const char* in;
    const char* why;
  } cases[] = {
      {"", "not of the form 2006-01-02T15:04:05Z07:00"},
      {"2024-03-01 12:34:56Z", "not of the form 2006-01-02T15:04:05Z07:00"},
      {"2024-03-01t12:34:56Z", "not of the form 2006-01-02T15:04:05Z07:00"},
      {"2024-03-01T12:34:56", "missing or invalid time zone"},
      {"2024-03-01T12:34:56z", "missing or invalid time zone"},
      {"2024-03-01T12:34:56.Z", "fractional second without digits"},
      {"2024-03-01T12:34:56+2:00", "missing or invalid time zone"},
      {"2024-03-01T12:34:56+24:00", "invalid time zone offset"},
      {"2024-13-01T12:34:56Z", "month out of range"},
      {"2023-02-29T12:34:56Z", "day out of range"},
      {"2024-03-00T12:34:56Z", "day out of range"},
      {"2024-03-01T24:00:00Z", "hour out of range"},
      {"2024-03-01T23:60:00Z", "minute out of range"},
      {"2024-03-01T23:59:60Z", "second out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Time::parse(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), fmt::format("parsing time \"{}\" as RFC 3339: {}", c.in, c.why));
  }
}

// A document with every standard field of object metadata, as the resource API sends it.
constexpr std::string_view kFullMeta =
    R"({"name":"cart","generateName":"cart-","namespace":"p1","selfLink":"/x","uid":"u-1",)"
    R"("resourceVersion":"42","generation":3,"creationTimestamp":"2024-03-01T12:34:56Z",)"
    R"("deletionTimestamp":"2024-03-02T00:00:00Z","deletionGracePeriodSeconds":0,)"
    R"("labels":{"a":"1","b":""},"annotations":{"note":"\u003cb\u003e"},)"
    R"("ownerReferences":[{"apiVersion":"v1","kind":"Thing","name":"t","uid":"u-2",)"
    R"("controller":false,"blockOwnerDeletion":true}],"finalizers":["f1","f2"],)"
    R"("managedFields":[{"manager":"m","operation":"Update","apiVersion":"tovra.io/v1alpha1",)"
    R"("time":"2024-03-01T12:34:56Z","fieldsType":"FieldsV1",)"
    R"("fieldsV1":{"f:metadata":{"f:labels":{".":{},"f:a":{}}},"f:n":[1.50,true,null]},)"
    R"("subresource":"status"}]})";

TEST(ObjectMeta, ReadModifyWriteKeepsEveryStandardField) {
  auto meta = fromJSON<ObjectMeta>(kFullMeta);
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(toJSON(*meta), kFullMeta);
  // A zero that was present must stay apart from an absent value; otherwise it would be dropped on
  // the way back. The false below tests the same for a bool.
  EXPECT_EQ(meta->deletionGracePeriodSeconds, 0);
  EXPECT_EQ(meta->ownerReferences[0].controller, false);
  EXPECT_EQ(meta->managedFields[0].fieldsV1->text,
            R"({"f:metadata":{"f:labels":{".":{},"f:a":{}}},"f:n":[1.50,true,null]})");

  // Changes one field and checks that the others survive a second trip, the managed fields with
  // their raw JSON among them.
  meta->labels["c"] = "3";
  auto again = fromJSON<ObjectMeta>(toJSON(*meta));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->labels.size(), 3u);
  EXPECT_EQ(again->managedFields, meta->managedFields);
  EXPECT_EQ(again->resourceVersion, "42");
}

TEST(ObjectMeta, EmptyWritesOnlyTheNullCreationTime) {
  // Empty texts, lists and maps and the zero generation are left out, but the zero creation time
  // is written as null.
  EXPECT_EQ(toJSON(ObjectMeta{}), R"({"creationTimestamp":null})");
  EXPECT_EQ(toJSON(ListMeta{}), "{}");
  // An optional holding 0 is present and therefore written, unlike the empty optional on the line
  // before.
  EXPECT_EQ(toJSON(ListMeta{.remainingItemCount = 0}), R"({"remainingItemCount":0})");
  // Here the empty texts are written; only the zero observedGeneration is left out.
  EXPECT_EQ(toJSON(Condition{}),
            R"({"type":"","status":"","lastTransitionTime":null,"reason":"","message":""})");
  // An empty key is written although the empty name is not.
  EXPECT_EQ(toJSON(SecretKeySelector{}), R"({"key":""})");
}

TEST(ObjectMeta, RawFieldsSetByHandCannotBreakTheDocument) {
  ManagedFieldsEntry e;
  e.fieldsV1 = RawJSON{"{\"a\": [1, 2]}"};
  // The text comes out compact, without the blanks it was set with.
  EXPECT_EQ(toJSON(e), R"({"fieldsV1":{"a":[1,2]}})");
  e.fieldsV1 = RawJSON{"{not json"};
  // Text that does not parse is written as null, so the document around it stays valid JSON.
  EXPECT_EQ(toJSON(e), R"({"fieldsV1":null})");
}

TEST(Decode, KeysAreExactAndUnknownKeysIgnored) {
  // Outside strict reading "Name" is just an unknown key, so it does not count as a repeat of
  // "name".
  auto meta = fromJSON<ObjectMeta>(R"({"Name":"a","name":"b","clusterName":"x","name":"c"})");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "c");  // the last of repeated keys
  EXPECT_EQ(toJSON(*meta), R"({"name":"c","creationTimestamp":null})");
  // null leaves a plain field as it is and makes an optional one absent.
  meta = fromJSON<ObjectMeta>(R"({"name":null,"generation":null,"deletionTimestamp":null})");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "");
  EXPECT_FALSE(meta->deletionTimestamp);
}

TEST(Decode, StrictReadingRefusesUnknownAndRepeatedKeys) {
  DecodeOptions strict{.strict = true};
  auto meta = fromJSON<ObjectMeta>(R"({"NAME":"a","Labels":{"x":"y"}})", strict);
  ASSERT_TRUE(meta) << meta.error().text();
  // Strict reading matches field names without regard to case, so "NAME" fills name.
  EXPECT_EQ(meta->name, "a");
  EXPECT_EQ(meta->labels.at("x"), "y");

  // Because case is ignored, "name" and "Name" are the same field, and the error quotes the second
  // spelling. Map keys are checked for repeats too, and errors inside nested values carry the
  // whole path, with list positions counted from 0.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"nam":"a"})", R"(json: unknown field "nam")"},
      {R"({"name":"a","Name":"b"})", R"(json: duplicate field "Name")"},
      {R"({"labels":{"a":"1","a":"2"}})", R"(json: duplicate field "labels.a")"},
      {R"({"ownerReferences":[{"kind":"k","color":"red"}]})",
       R"(json: unknown field "ownerReferences[0].color")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = fromJSON<ObjectMeta>(c.in, strict);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.want);
  }
}

TEST(Decode, WrongTypesGiveClearErrors) {
  // Numbers are quoted in the message, strings are not. An integer field takes only a plain
  // integer literal: 1e2 is refused although it equals 100, and 9223372036854775808 is one more
  // than an int64 holds. "yesterday" has the right JSON type, so its error is the one from
  // Time::parse, placed after the field name.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"("meta")", "json: cannot unmarshal string into value of type object"},
      {R"({"name":7})", "json: cannot unmarshal number 7 into field name of type string"},
      {R"({"generation":"3"})",
       "json: cannot unmarshal string into field generation of type int64"},
      {R"({"generation":1.5})",
       "json: cannot unmarshal number 1.5 into field generation of type int64"},
      {R"({"generation":1e2})",
       "json: cannot unmarshal number 1e2 into field generation of type int64"},
      {R"({"generation":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field generation of type int64"},
      {R"({"labels":["a"]})", "json: cannot unmarshal array into field labels of type map"},
      {R"({"labels":{"a":1}})",
       "json: cannot unmarshal number 1 into field labels[a] of type string"},
      {R"({"finalizers":"f"})", "json: cannot unmarshal string into field finalizers of type list"},
      {R"({"ownerReferences":[{},{"controller":"yes"}]})",
       "json: cannot unmarshal string into field ownerReferences[1].controller of type bool"},
      {R"({"creationTimestamp":12})",
       "json: cannot unmarshal number 12 into field creationTimestamp of type time"},
      {R"({"creationTimestamp":"yesterday"})",
       "json: field creationTimestamp: parsing time \"yesterday\" as RFC 3339: not of the form "
       "2006-01-02T15:04:05Z07:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = fromJSON<ObjectMeta>(c.in);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.want);
  }
}

// What a document's lists and maps take is counted across all of them, before each is made.
TEST(Decode, ListsAndMapsTakeNoMoreThanTheBound) {
  const std::size_t text = sizeof(std::string);
  // A map entry is charged as its key and value plus four pointers for the tree node.
  const std::size_t entry = sizeof(std::pair<const std::string, std::string>) + 4 * sizeof(void*);
  // Exactly the cost of the first case, which shows that reaching the bound is allowed. With
  // 32-byte strings and 8-byte pointers an entry is 96 bytes and the bound 4 * 32 + 2 * 96 = 320:
  // ten texts fit, eleven do not, and three labels leave 32 bytes, room for one text.
  DecodeOptions bound{.maxRecordBytes = 4 * text + 2 * entry};
  struct Case {
    const char* in;
    std::string want;  // "" when it is read
  } cases[] = {
      {R"({"finalizers":["","","",""],"labels":{"a":"","b":""}})", ""},
      // The texts alone would fit ten.
      {R"({"finalizers":["","","","","","","","","",""]})", ""},
      {R"({"finalizers":["","","","","","","","","","",""]})",
       fmt::format("json: field finalizers: 11 items of {} bytes take more than the {} bytes a "
                   "document may decode into",
                   text, 4 * text + 2 * entry)},
      // The labels, read first, leave room for one text.
      {R"({"finalizers":["","","",""],"labels":{"a":"","b":"","c":""}})",
       fmt::format("json: field finalizers: 4 items of {} bytes take more than the {} bytes a "
                   "document may decode into",
                   text, 4 * text + 2 * entry)},
      {R"({"labels":{"a":"","b":"","c":"","d":""}})",
       fmt::format("json: field labels: 4 entries of {} bytes take more than the {} bytes a "
                   "document may decode into",
                   entry, 4 * text + 2 * entry)},
      {R"({"ownerReferences":[{},{},{}]})",
       fmt::format("json: field ownerReferences: 3 items of {} bytes take more than the {} bytes "
                   "a document may decode into",
                   sizeof(OwnerReference), 4 * text + 2 * entry)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = fromJSON<ObjectMeta>(c.in, bound);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << m.error().text();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), c.want);
    }
  }
  // The bound a document is read with by default names itself.
  const std::size_t references = (std::size_t(64) << 20) / sizeof(OwnerReference) + 1;
  std::string many = R"({"ownerReferences":[{})";
  // Starts at 1 because the opening text already holds the first reference.
  for (std::size_t i = 1; i < references; ++i) many += ",{}";
  many += "]}";
  auto m = fromJSON<ObjectMeta>(many);
  ASSERT_FALSE(m);
  // The default bound is printed as "64 MiB", while the bound set by hand above is printed in
  // bytes.
  EXPECT_EQ(m.error().text(),
            fmt::format("json: field ownerReferences: {} items of {} bytes take more than the 64 "
                        "MiB a document may decode into",
                        references, sizeof(OwnerReference)));
}

}  // namespace
}  // namespace k8s
