#include "cli/internal/command/validate.h"

#include <gtest/gtest.h>

namespace tovra::command {
namespace {

const char* kLabelPattern =
    "label must consist of lower case alphanumeric characters or '-', and must start and end with "
    "an alphanumeric character";
const char* kNamePattern =
    "name must consist of lower case alphanumeric characters, '.' or '-', and must start and end "
    "with an alphanumeric character";

std::string errorOf(const base::Result<void>& r) { return r ? "" : r.error().text(); }

TEST(Validate, Label) {
  EXPECT_EQ(errorOf(ValidateDNS1123Label(std::string(63, 'a'))), "");
  EXPECT_EQ(errorOf(ValidateDNS1123Label(std::string(64, 'a'))),
            "max length of label is 63 characters");
  // Length is checked first, so an over-long bad label reports only its length.
  EXPECT_EQ(errorOf(ValidateDNS1123Label(std::string(64, 'A'))),
            "max length of label is 63 characters");
  for (const char* bad : {"My-Service", "-svc", "svc-", "", "a.b", "a_b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorOf(ValidateDNS1123Label(bad)), kLabelPattern);
  }
  for (const char* good : {"a", "my-service", "0x", "a--b"})
    EXPECT_EQ(errorOf(ValidateDNS1123Label(good)), "");
}

TEST(Validate, Subdomain) {
  std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                        std::string(63, 'c') + "." + std::string(61, 'd');
  EXPECT_EQ(longest.size(), 253u);
  EXPECT_EQ(errorOf(ValidateDNS1123Subdomain(longest)), "");
  EXPECT_EQ(errorOf(ValidateDNS1123Subdomain(longest + "d")), "max size of name is 253 characters");
  for (const char* bad : {"", "a..b", ".a", "a.", "A.b", "a.-b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorOf(ValidateDNS1123Subdomain(bad)), kNamePattern);
  }
}

TEST(Validate, HostFlag) {
  struct Case {
    const char* host;
    std::string err;
  } cases[] = {
      {"api.example.com", ""},
      {"api.example.com:443", ""},
      {"localhost:0", ""},
      {"https://host", "port //host invalid: must consist only of digits"},
      {"https://host:443", "host https://host:443 has too many components (leading 'http://'?)"},
      {"API.example.com", std::string("hostname API.example.com: ") + kNamePattern},
      {":443", std::string("hostname : ") + kNamePattern},
      {"host:", "port  invalid: must consist only of digits"},
      {"host:44a", "port 44a invalid: must consist only of digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(errorOf(ValidateHostFlag(c.host)), c.err);
  }
}

}  // namespace
}  // namespace tovra::command
