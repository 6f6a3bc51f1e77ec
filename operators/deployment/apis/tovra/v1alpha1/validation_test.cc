// The shared validators and secret validation.
#include "operators/deployment/apis/tovra/v1alpha1/validation.h"

#include <gtest/gtest.h>

#include "operators/deployment/apis/tovra/v1alpha1/secret.h"

namespace tovra::deployment::v1alpha1 {
namespace {

// The comparisons are exact, so the two spaces after 'my-name', belong to the expected text.
constexpr const char* kLabelMsg =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
    "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or "
    "'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";

// Flattens a list into one string, empty when there are no errors. As the cases below show, a
// single error stands bare, while several are joined by commas inside brackets.
std::string text(const ErrorList& errs) {
  auto r = k8s::field::toAggregate(errs);
  return r ? "" : r.error().text();
}

TEST(SharedValidators, Texts) {
  Path name = Path("metadata").child("name");
  Path ref = Path("spec").child("tokenSecret");
  // One over the limit of 60 but still under the 63 of the DNS-1035 check, so only the length rule
  // of validateLabelWithLength can refuse it.
  std::string label61(61, 'a');
  // The validators run while the table is built; the loop afterwards only compares texts. Where a
  // value breaks both the length and the pattern, the expected text holds the length error alone.
  struct Case {
    const char* name;
    ErrorList got;
    std::string want;
  } cases[] = {
      {"label", validateLabelWithLength(name, 60, "my-secret"), ""},
      {"empty label", validateLabelWithLength(name, 60, ""), "metadata.name: Required value"},
      {"long label, no pattern message", validateLabelWithLength(name, 60, label61),
       "metadata.name: Too long: must have at most 60 bytes"},
      {"long bad label, still only the length", validateLabelWithLength(name, 50, label61 + "_"),
       "metadata.name: Too long: must have at most 50 bytes"},
      {"upper case", validateLabelWithLength(name, 60, "My-secret"),
       std::string("metadata.name: Invalid value: \"My-secret\": ") + kLabelMsg},
      {"underscore", validateLabelWithLength(name, 60, "my_secret"),
       std::string("metadata.name: Invalid value: \"my_secret\": ") + kLabelMsg},
      {"label beyond 63", validateLabel(name, std::string(64, 'a')),
       "metadata.name: Invalid value: \"" + std::string(64, 'a') +
           "\": must be no more than 63 characters"},
      {"empty plain label", validateLabel(name, ""), "metadata.name: Required value"},
      {"secret key", validateSecretKey(name, "tls.crt"), ""},
      {"two dots", validateSecretKey(name, ".."),
       "metadata.name: Invalid value: \"..\": must not be '..'"},
      {"leading dots", validateSecretKey(name, "..data"),
       "metadata.name: Invalid value: \"..data\": must not start with '..'"},
      {"empty key in a map path", validateSecretKey(Path("spec").child("data").key(""), ""),
       "spec.data[]: Required value"},
      {"key reference", validateTovraSecretKeyRef(ref, "", ".."),
       "[spec.tokenSecret.name: Required value, spec.tokenSecret.key: Invalid value: \"..\": "
       "must not be '..']"},
      {"message list", toErrorList(name, 5, {"a", "b"}),
       "[metadata.name: Invalid value: 5: a, metadata.name: Invalid value: 5: b]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.got), c.want);
  }
}

TEST(SharedValidators, HostOrIPv4) {
  Path p = Path("spec").child("endpoint");
  // The address with leading zeros would pass as a hostname too, since DNS-1123 labels may consist
  // of digits.
  for (const char* ok : {"10.0.0.1", "010.000.000.001", "otel.example.com", "collector"})
    EXPECT_EQ(text(validateHostOrIPv4(p, ok)), "") << ok;
  // An empty host gets the same Invalid message as the others, not Required as the label checks
  // give. A port is not part of a host, so the colon is refused.
  for (const char* bad : {"", "my_host", "Collector", "1.2.3.4:80"})
    EXPECT_EQ(text(validateHostOrIPv4(p, bad)),
              fmt::format("spec.endpoint: Invalid value: \"{}\": Must either be a hostname, or "
                          "IPv4 address",
                          bad))
        << bad;
}

TEST(SharedValidators, URLs) {
  // These pass for different reasons: the query of "/abs?q=%zz" is dropped before escapes are
  // checked, "mailto:a@b" has no slash after its scheme and is left unparsed, and "//host/x" has
  // an authority but no scheme.
  for (const char* ok :
       {"", "https://hec.example.com:8088/services/collector", "relative/path", "/abs?q=%zz",
        "mailto:a@b", "//host/x", "http://[::1]:80/", "*", "http://u:p%20w@h/", "x#frag%41"})
    EXPECT_FALSE(urlParseError(ok)) << ok << ": " << *urlParseError(ok);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"%zz", R"(parse "%zz": invalid URL escape "%zz")"},
      {"http://x/a%4", R"(parse "http://x/a%4": invalid URL escape "%4")"},
      {"http://a b.com", R"(parse "http://a b.com": invalid character " " in host name)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://host:port", R"(parse "http://host:port": invalid port ":port" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://u s@h", R"(parse "http://u s@h": invalid userinfo)"},
      {"a\nb", R"(parse "a\nb": invalid control character in URL)"},
      {"x#%zz", R"(parse "x#%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Stops the test when there is no error, since the next line dereferences the optional.
    ASSERT_TRUE(urlParseError(c.in));
    EXPECT_EQ(*urlParseError(c.in), c.want);
  }
  // validateURL puts the field path and its own prefix before the reason, so the text is quoted
  // twice: once as the field's value, once by the parser.
  EXPECT_EQ(text(validateURL(Path("spec").child("endpoint"), ":x")),
            R"(spec.endpoint: Invalid value: ":x": Unable to parse URL: parse ":x": missing )"
            R"(protocol scheme)");
}

TovraSecret secretWith(std::map<std::string, k8s::Bytes> data) {
  TovraSecret s;
  s.spec.data = std::move(data);
  return s;
}

TEST(SecretValidation, Texts) {
  // A default secret has no data, which is reported on the field itself and not on a key.
  EXPECT_EQ(text(TovraSecret().validateSpec()), "spec.data: Required value");
  // The empty value of "secret.key" is accepted; the failing cases below are all about keys.
  EXPECT_TRUE(secretWith({{"tls.crt", "c"}, {"ca.crt", "a"}, {"secret.key", ""}}).Validate());
  EXPECT_EQ(secretWith({{"a b", "x"}}).Validate().error().text(),
            "spec.data[a b]: Invalid value: \"a b\": a valid config key must consist of "
            "alphanumeric characters, '-', '_' or '.' (e.g. 'key.name',  or 'KEY_NAME',  or "
            "'key-name', regex used for validation is '[-._a-zA-Z0-9]+')");
  // The std::map orders the keys as "", "a/b", "ok", and the indexes below rely on the errors
  // coming in that order. The good key adds none.
  auto errs = secretWith({{"", "x"}, {"a/b", "y"}, {"ok", "z"}}).validateSpec();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].text(), "spec.data[]: Required value");
  EXPECT_EQ(errs[1].field, "spec.data[a/b]");
}

}  // namespace
}  // namespace tovra::deployment::v1alpha1
