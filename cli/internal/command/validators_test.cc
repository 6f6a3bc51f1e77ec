#include "cli/internal/command/validators.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace tovra::command {
namespace {

using Messages = std::vector<std::string>;

TEST(Validators, EnvironmentVariableName) {
  auto pattern = [](const std::string& n) {
    return "Invalid variable name: " + n +
           " (NOTE: It cannot start with a digit, and should contain only alphanumeric and "
           "underscore characters)";
  };
  auto prefix = [](const std::string& n) {
    return "Invalid variable name: " + n +
           " (NOTE: It cannot start with the system reserved prefix \"AS_\" (case insensitive)";
  };
  struct Case {
    std::string name;
    Messages want;
  } cases[] = {
      {"MY_VAR", {}},
      {"_x9", {}},
      {"AS", {}},
      {"1VAR", {pattern("1VAR")}},
      {"", {pattern("")}},
      {"MY-VAR", {pattern("MY-VAR")}},
      {"caf\xc3\xa9", {pattern("caf\xc3\xa9")}},
      {"AS_VAR", {prefix("AS_VAR")}},
      {"as_var", {prefix("as_var")}},
      {"aS_", {prefix("aS_")}},
      {"9as_x", {pattern("9as_x")}},
      {"as_my-var", {pattern("as_my-var"), prefix("as_my-var")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateEnvironmentVariableName(c.name), c.want);
  }
}

TEST(Validators, SecretKeyName) {
  for (const char* ok : {"tls.crt", "a-b_c.D9", "."})
    EXPECT_EQ(ValidateSecretKeyName(ok), Messages{});
  for (std::string bad : {"", "a b", "a/b", "k\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ValidateSecretKeyName(bad),
              Messages{"Invalid secret key name: " + bad +
                       " (Secret keys must only contain alphanumeric characters, _, - and .)"});
  }
}

TEST(Validators, ServiceName) {
  EXPECT_TRUE(validateServiceNameAsDNS1123Label("shopping-cart"));
  auto got = validateServiceNameAsDNS1123Label("Shopping-Cart");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "Tovra service name: label must consist of lower case alphanumeric characters or '-', "
            "and must start and end with an alphanumeric character");
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(validateServiceNameAsDNS1123Label(std::string(64, 'a')).error().text(),
            "Tovra service name: max length of label is 63 characters");
}

TEST(Validators, ImagePath) {
  for (const char* ok :
       {"app", "team/app:1.2", "reg:5000/team/app:1.2", "app@sha256:abc", "  app:latest\t",
        "registry.example.com/a/b/c/app_x.y-z:v1_2.3-rc", "localhost/app", "app:1.0:x"}) {
    SCOPED_TRACE(ok);
    auto got = validateImagePath(ok);
    EXPECT_TRUE(got) << got.error().text();
  }
  struct Case {
    const char* reference;
    const char* shown;
  } bad[] = {
      {"app:", "app:"},
      {":app", ":app"},
      {"http://reg/app", "http://reg/app"},
      {"https://reg/app", "https://reg/app"},
      {"app:1:2:3", "app:1:2:3"},
      {"App", "App"},
      {"app:-x", "app:-x"},
      {"app:.x", "app:.x"},
      {"", ""},
      {" reg/Team/app ", "reg/Team/app"},
      {"app:a b", "app:a b"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.reference);
    auto got = validateImagePath(c.reference);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), std::string("The following Docker image path is not valid:\n\n") +
                                      c.shown +
                                      "\n\nA common error is to prefix the image path with a URI "
                                      "scheme like 'http' or 'https'.");
  }
}

// Keys made here, so that no private key has to live in the repository.
std::string pemOf(EVP_PKEY* key, bool pkcs8) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (pkcs8)
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

std::string keyFile(const std::string& privateKey) {
  return nlohmann::json{
      {"type", "service_account"}, {"project_id", "p"}, {"private_key", privateKey}}
      .dump();
}

TEST(Validators, GcpKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(1024), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(rsa && ec);
  std::string rsa8 = pemOf(rsa.get(), true), rsa1 = pemOf(rsa.get(), false);
  ASSERT_TRUE(rsa8.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  ASSERT_TRUE(rsa1.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));

  for (const std::string& ok :
       {keyFile(rsa8), keyFile(pemOf(ec.get(), true)), keyFile("text before the block\n" + rsa8)}) {
    auto got = validateGcpKey(ok);
    EXPECT_TRUE(got) << got.error().text();
  }
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"numeric member", R"({"private_key": "x", "n": 1})",
       "unable to parse key as JSON: the value of 'n' is not a string"},
      {"not JSON", "private_key=SECRET", "unable to parse key as JSON: invalid JSON at byte 1"},
      {"cut off", R"({"private_key": "SECRET)",
       "unable to parse key as JSON: invalid JSON at byte 24"},
      {"not an object", R"(["SECRET"])", "unable to parse key as JSON: not a JSON object"},
      {"no private key", R"({"type": "service_account"})",
       "key must contain a 'private_key' value"},
      {"no PEM block", keyFile("SECRET"), "no PEM data found for private key"},
      {"PKCS #1", keyFile(rsa1), "private_key value not an actual private key"},
      {"PKCS #8 label on other bytes",
       keyFile("-----BEGIN PRIVATE KEY-----\naGVsbG8gd29ybGQ=\n-----END PRIVATE KEY-----\n"),
       "private_key within broker key not in PKCS #8 format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validateGcpKey(c.content);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tovra::command
