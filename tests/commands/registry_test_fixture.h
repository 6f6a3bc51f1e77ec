// The test platform's fixture of the registry commands: a user of one organization, with two
// regions: eu with the platform's registry, us with a registry that no test reaches.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tovra::cmd {

inline constexpr const char* kMe = "users/3f1c2b4a-6d5e-4f70-8a91-b2c3d4e5f601";
// The bare id: the organization's own name puts "organizations/" before it, while the region's
// organizationId takes it as it stands.
inline constexpr const char* kAcme = "7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d";

inline std::string registryFixture(bool withRegions = true) {
  nlohmann::json management = {
      {"users",
       {{{"user", {{"name", kMe}, {"email", "me@example.com"}, {"friendlyName", "me"}}},
         {"refreshTokens", {{{"id", "t"}, {"value", "refresh-u1"}}}}}}},
      {"organizations",
       {{{"organization",
          {{"name", std::string("organizations/") + kAcme}, {"friendlyName", "acme"}}},
         {"members", {{{"principal", kMe}, {"role", "admin"}}}}}}},
  };
  // Without regions the key is absent, not an empty list. Only eu carries an organizationId, and
  // its "${containerRegistry.host}" is a placeholder that leaves this function as written.
  if (withRegions)
    management["userRegions"] = {{{"name", "eu"},
                                  {"organizationId", kAcme},
                                  {"containerRegistry", "${containerRegistry.host}"},
                                  {"provider", "gcp"},
                                  {"dataCenter", "europe-west1"}},
                                 {{"name", "us"},
                                  {"containerRegistry", "us.registry.tovra.test"},
                                  {"provider", "aws"},
                                  {"dataCenter", "us-east-1"}}};
  // Each image path maps to its tags, so web has two and the others one. The last path holds "&"
  // and "=": put unescaped into a URL's query, it would end at "acme/shop" and add a parameter x
  // with the value "1/odd".
  nlohmann::json images = {{"acme/shop/web", {"1.0", "latest"}},
                           {"acme/shop/worker", {"2.1"}},
                           {"acme/cart/api", {"0.1"}},
                           {"acme/shop&x=1/odd", {"1"}}};
  return nlohmann::json{{"management", management}, {"containerRegistry", {{"images", images}}}}
      .dump();
}

}  // namespace tovra::cmd
