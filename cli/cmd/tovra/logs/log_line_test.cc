// The default format is written out for speed; it must make what its template makes of every
// message, which the same template under another text (so not written out) shows.
#include <gtest/gtest.h>

#include <string>

#include "cli/cmd/tovra/logs/log_line.h"
#include "cli/internal/printer/funcs.h"

namespace tovra::cmd {
namespace {

// Drives two line makers side by side over both colour settings and compares their text and their
// failures. One maker gets the default format's own text. The other gets that text with a template
// comment added, so each difference found is one between the two ways of making a line.
TEST(LogLine, TheDefaultFormatWrittenOutMakesWhatItsTemplateMakes) {
  const std::string messages[] = {
      R"({"severity":"INFO","logger":"com.example.shop.domain.ShoppingCartEntity",)"
      R"("message":"cart created"})",
      R"({"severity":"WARN","logger":"a.b","message":"short logger"})",
      R"({"severity":"INFO","message":"no logger"})",
      R"({"severity":"INFO","logger":"","message":"empty logger","exception":""})",
      R"({"severity":"ERROR","message":"failed","exception":"at x\n\tat y"})",
      R"({"severity":"","message":""})",
      R"({"severity":"\u001b[31mERROR","message":"a\u009bb\u202e","exception":"at x\u001b]0;t\u0000"})",
      R"({"severity":"I","logger":"\u00fcn.\u00efc.\u00f6d\u00e9.l\u00f6gger.with.many.segments.Name",)"
      R"("message":"\ud83d\ude00"})",
      R"({"severity":"I","logger":"x.\u001b[2J.y.zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz","message":"m"})",
      R"({"sev\u0001":"x","severity":"S","message":"m","other":{"a":[1,2.5,null]}})",
      R"({"severity":1,"severity":"last","message":"repeated"})",
      // Each of these the template reads itself.
      R"({"message":"no severity"})",
      R"({"severity":"INFO"})",
      R"({"severity":"INFO","message":42})",
      R"({"severity":"INFO","message":"x","logger":7})",
      R"({"severity":"INFO","message":"x","exception":{"trace":["a"]}})",
      R"({"severity":"INFO","message":1e3})",
      "{\"severity\":\"INFO\",\"message\":\"\xff\"}",
      R"({"severity":"INFO","message":"x"} trailing)",
      R"({"not json)",
  };
  // The function set and the colour field must agree, so both take the same value in each round.
  for (bool colour : {false, true}) {
    gotemplate::Template tmpl("log");
    tmpl.Funcs(printer::templateFuncs(colour));
    ASSERT_TRUE(tmpl.Parse(kDefaultLogFormat));
    // A template comment prints nothing, so the output stays the same while the text no longer
    // equals kDefaultLogFormat.
    const std::string other = std::string(kDefaultLogFormat) + "{{/* read by the template */}}";
    gotemplate::Template slow("log");
    slow.Funcs(printer::templateFuncs(colour));
    ASSERT_TRUE(slow.Parse(other));
    logLineFormat fast{.tmpl = &tmpl, .format = kDefaultLogFormat, .raw = false, .colour = colour};
    logLineFormat full{.tmpl = &slow, .format = other, .raw = false, .colour = colour};
    // Both makers live through the whole list, so something one message left behind in one of them
    // would show as a difference in a later line.
    logLineMaker fastMaker(fast), fullMaker(full);
    for (const std::string& m : messages) {
      SCOPED_TRACE(m);
      std::string got, want;
      auto gotFailure = fastMaker.appendText(got, m);
      auto wantFailure = fullMaker.appendText(want, m);
      EXPECT_EQ(got, want);
      // Asserted, not expected, because the text comparison below reads wantFailure whenever
      // gotFailure is set.
      ASSERT_EQ(gotFailure.has_value(), wantFailure.has_value());
      if (gotFailure) {
        EXPECT_EQ(gotFailure->text(), wantFailure->text());
      }
    }
  }
}

}  // namespace
}  // namespace tovra::cmd
