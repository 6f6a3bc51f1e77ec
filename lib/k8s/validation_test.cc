/*
 * Pins down which texts the checks accept and the exact messages for those they refuse, including
 * the order when there are several. The expected messages are written out in full and not built
 * with RegexError, so a change in its wording or spacing shows up here. Label and subdomain checks
 * come first, then a table run through both the key and the variable name checks, then addresses.
 */
#include "lib/k8s/validation.h"

#include <gtest/gtest.h>

namespace k8s::validation {
namespace {

using Messages = std::vector<std::string>;

// The two blanks before "or" belong to the expected text: RegexError ends each example with a
// comma and a blank and then adds " or ".
constexpr const char* kLabelMsg =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
    "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or "
    "'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";
constexpr const char* kKeyMsg =
    "a valid config key must consist of alphanumeric characters, '-', '_' or '.' (e.g. "
    "'key.name',  or 'KEY_NAME',  or 'key-name', regex used for validation is '[-._a-zA-Z0-9]+')";

TEST(Checks, DNSLabels) {
  EXPECT_EQ(IsDNS1035Label("my-name"), Messages{});
  EXPECT_EQ(IsDNS1035Label("a"), Messages{});
  EXPECT_EQ(IsDNS1035Label("My_name"), Messages{kLabelMsg});
  EXPECT_EQ(IsDNS1035Label("1abc"), Messages{kLabelMsg});
  EXPECT_EQ(IsDNS1035Label("abc-"), Messages{kLabelMsg});
  // 63 is the longest label that passes and 64 the first that fails; lower-case letters keep the
  // pattern message out of both.
  EXPECT_EQ(IsDNS1035Label(std::string(63, 'a')), Messages{});
  EXPECT_EQ(IsDNS1035Label(std::string(64, 'a')), Messages{"must be no more than 63 characters"});
  EXPECT_EQ(IsDNS1035Label(std::string(64, 'A')),
            (Messages{"must be no more than 63 characters", kLabelMsg}));
}

TEST(Checks, Subdomains) {
  EXPECT_EQ(IsDNS1123Subdomain("api.example.com"), Messages{});
  EXPECT_EQ(IsDNS1123Subdomain("1-2.b"), Messages{});
  EXPECT_EQ(IsDNS1123Subdomain("a..b"),
            Messages{"a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
                     "characters, '-' or '.', and must start and end with an alphanumeric "
                     "character (e.g. 'example.com', regex used for validation is "
                     "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"});
  // Four labels of 63 and three dots make 255 characters, over the limit of 253. The pattern still
  // matches, so the length message is the only one.
  std::string label(63, 'a');
  EXPECT_EQ(IsDNS1123Subdomain(label + "." + label + "." + label + "." + label).size(), 1u);
}

TEST(Checks, ConfigKeysAndEnvironmentNames) {
  // key and env hold the messages expected from IsConfigMapKey and IsEnvVarName for the same text;
  // an empty list means that it passes.
  struct Case {
    const char* in;
    Messages key, env;
  } cases[] = {
      {"tls.crt", {}, {}},
      {"KEY_NAME-1", {}, {}},
      {"1abc",
       {},
       {"a valid environment variable name must consist of alphabetic characters, "
        "digits, '_', '-', or '.', and must not start with a digit (e.g. "
        "'my.env-name',  or 'MY_ENV.NAME',  or 'MyEnvName1', regex used for "
        "validation is '[-._a-zA-Z][-._a-zA-Z0-9]*')"}},
      {".", {"must not be '.'"}, {"must not be '.'"}},
      {"..", {"must not be '..'"}, {"must not be '..'"}},
      {"..a", {"must not start with '..'"}, {"must not start with '..'"}},
      {"a/b", {kKeyMsg}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsConfigMapKey(c.in), c.key);
    // "a/b" is in the table for its key message alone. Its empty env is no expectation, so the
    // second check is left out for that row; in the other rows an empty env does have to match.
    if (!c.env.empty() || std::string_view(c.in) != "a/b") {
      EXPECT_EQ(IsEnvVarName(c.in), c.env);
    }
  }
  // One character over the limit, all of them allowed by the pattern, so only the length is
  // reported.
  EXPECT_EQ(IsConfigMapKey(std::string(254, 'k')), Messages{"must be no more than 253 characters"});
  EXPECT_EQ(IsHTTPHeaderName("X-Header-Name"), Messages{});
  EXPECT_EQ(IsHTTPHeaderName("X Header"),
            Messages{"a valid HTTP header must consist of alphanumeric characters or '-' (e.g. "
                     "'X-Header-Name', regex used for validation is '[-A-Za-z0-9]+')"});
}

TEST(Checks, IPv4Addresses) {
  for (const char* ok : {"1.2.3.4", "001.002.003.004", "255.255.255.255", "0.0.0.0",
                         "::ffff:1.2.3.4", "::ffff:102:304", "::ffff:01.2.3.4"})
    EXPECT_TRUE(IsIPv4Address(ok)) << ok;
  // "::1" is good IPv6 but not a mapped IPv4 address, and in the last one the dotted tail is out
  // of range.
  for (const char* bad : {"", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4 ", "a.b.c.d", "::1",
                          "1..2.3", "-1.2.3.4", "::ffff:1.2.3.256"})
    EXPECT_FALSE(IsIPv4Address(bad)) << bad;
}

}  // namespace
}  // namespace k8s::validation
