// Documents from a server or a file that are wrong give a clear error and nothing else.
#include <gtest/gtest.h>

#include "lib/k8s/json.h"
#include "lib/k8s/scheme.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"
#include "operators/deployment/apis/tovra/v1alpha1/observability.h"
#include "operators/deployment/apis/tovra/v1alpha1/secret.h"
#include "operators/deployment/apis/tovra/v1alpha1/service.h"

namespace tovra::deployment::v1alpha1 {
namespace {

using k8s::fromJSON;

constexpr std::string_view kService =
    R"({"kind":"TovraService","apiVersion":"tovra.io/v1alpha1","metadata":{"name":"cart",)"
    R"("labels":{"a":"b"}},"spec":{"containers":[{"name":"","image":"img","env":[{"name":"A",)"
    R"("value":"\u00e91"}]}],"replicas":1,"softDeleted":"2024-01-02T03:04:05Z"},)"
    R"("status":{"replicas":1,"selector":"s"}})";

// Each message gives the path to the wrong value, with list positions and map keys in brackets,
// and the type expected there. 2147483648 is one more than an int32 can hold. In the labels case
// the null under "a" passes and the error names "b".
TEST(BadInput, WrongTypes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"spec":{"containers":{}}})",
       "json: cannot unmarshal object into field spec.containers of type list"},
      {R"({"spec":{"containers":[{"image":["x"]}]}})",
       "json: cannot unmarshal array into field spec.containers[0].image of type string"},
      {R"({"spec":{"replicas":"2"}})",
       "json: cannot unmarshal string into field spec.replicas of type int32"},
      {R"({"spec":{"replicas":2147483648}})",
       "json: cannot unmarshal number 2147483648 into field spec.replicas of type int32"},
      {R"({"spec":{"paused":"true"}})",
       "json: cannot unmarshal string into field spec.paused of type bool"},
      {R"({"spec":{"softDeleted":true}})",
       "json: cannot unmarshal bool into field spec.softDeleted of type time"},
      {R"({"status":[]})", "json: cannot unmarshal array into field status of type object"},
      {R"({"metadata":{"labels":{"a":null,"b":false}}})",
       "json: cannot unmarshal bool into field metadata.labels[b] of type string"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto s = fromJSON<TovraService>(c.in);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
  }
  // The duration parser takes 5 as the number and everything after it as the unit, so the unit in
  // the message starts with a space.
  auto o =
      fromJSON<TovraObservability>(R"({"spec":{"heapDump":{"inotifyScanInterval":"5 minutes"}}})");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(),
            "json: field spec.heapDump.inotifyScanInterval: time: unknown unit \" minutes\" in "
            "duration \"5 minutes\"");
}

TEST(BadInput, EveryTruncationFails) {
  // The whole text must read first; otherwise the failures in the loop would prove nothing about
  // truncation.
  ASSERT_TRUE(fromJSON<TovraService>(kService));
  k8s::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  // Runs from the empty text to the one that lacks only the final brace. Decoding goes through the
  // scheme, so finding the kind is tested on cut text as well.
  for (std::size_t n = 0; n < kService.size(); ++n) {
    auto s = scheme.Decode(kService.substr(0, n));
    ASSERT_FALSE(s) << n;
    EXPECT_FALSE(s.error().text().empty());
  }
  // The first 40 characters end inside the apiVersion string, right after "tov".
  EXPECT_EQ(fromJSON<TovraService>(kService.substr(0, 40)).error().text(),
            "unexpected end of JSON input");
}

TEST(BadInput, InvalidTextAndBytes) {
  // The byte c3 opens a two-byte sequence, but 28 cannot continue one. The offset counts from zero
  // and points at c3: 23 bytes come before it.
  auto s = fromJSON<TovraService>("{\"metadata\":{\"name\":\"ca\xc3\x28t\"}}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "invalid UTF-8 in string literal at offset 23");
  // The entry "ok" decodes, so the error has to name "k"; its '*' is at position 3, counted from
  // zero.
  auto secret = fromJSON<TovraSecret>(R"({"spec":{"data":{"ok":"YQ==","k":"YWJ*"}}})");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text(), "json: field spec.data[k]: illegal base64 data at input byte 3");
  secret = fromJSON<TovraSecret>(R"({"spec":{"data":{"k":7}}})");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text(),
            "json: cannot unmarshal number 7 into field spec.data[k] of type bytes");
}

// Texts of 100 MiB must either be read in full or fail with a short message that does not carry
// the whole value.
TEST(BadInput, HugeValues) {
  const std::string huge(100 << 20, 'x');
  auto s = fromJSON<TovraService>(R"({"metadata":{"name":")" + huge + R"("}})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->objectMeta.name.size(), huge.size());

  s = fromJSON<TovraService>(R"({"spec":{"replicas":")" + huge + R"("}})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "json: cannot unmarshal string into field spec.replicas of type int32");

  // A huge number is named only by its beginning.
  s = fromJSON<TovraService>(R"({"spec":{"replicas":)" + std::string(100 << 20, '9') + "}}");
  ASSERT_FALSE(s);
  // The message keeps the first 40 digits and puts "..." in place of the rest.
  EXPECT_EQ(s.error().text(), "json: cannot unmarshal number " + std::string(40, '9') +
                                  "... into field spec.replicas of type int32");

  auto secret =
      fromJSON<TovraSecret>(R"({"spec":{"data":{"k":")" + std::string(100 << 20, 'A') + R"("}}})");
  ASSERT_TRUE(secret);
  // Base64 turns four characters into three bytes, so 100 MiB of text gives 75 MiB of data; the
  // length divides by four and needs no padding.
  EXPECT_EQ(secret->spec.data.at("k").size(), std::size_t(75 << 20));
}

}  // namespace
}  // namespace tovra::deployment::v1alpha1
