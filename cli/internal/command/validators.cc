#include "cli/internal/command/validators.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/internal/command/validate.h"
#include "lib/base/depth.h"
#include "lib/strings/strings.h"

namespace tovra::command {
namespace {

base::Result<void> invalidImage(std::string_view reference) {
  return base::failf(
      "The following Docker image path is not valid:\n\n{}\n\nA common error is to prefix the "
      "image path with a URI scheme like 'http' or 'https'.",
      reference);
}

// The named groups of the image pattern; a group that took no part is empty.
struct ImageParts {
  std::string registry, repository, image, tag;
};

bool matchImage(std::string_view reference, ImageParts& parts) {
  static const RE2 re(
      "^((?P<reg>([a-zA-Z0-9-.:]{0,253}))/)?(?P<repo>(?:[a-z0-9-_./]+/)?)"
      "(?P<image>[a-z0-9-_.]+)(?:[:@](?P<tag>[^.-][a-zA-Z0-9-_.:]{0,127})?)?$");
  std::vector<re2::StringPiece> groups(re.NumberOfCapturingGroups() + 1);
  if (!re.Match(reference, 0, reference.size(), RE2::UNANCHORED, groups.data(), groups.size()))
    return false;
  const std::map<std::string, int>& names = re.NamedCapturingGroups();
  auto group = [&](const char* name) { return std::string(groups[names.at(name)]); };
  parts = {group("reg"), group("repo"), group("image"), group("tag")};
  if (parts.repository.ends_with('/')) parts.repository.pop_back();
  return true;
}

// The first PEM block of a text, as OpenSSL hands it out; the key bytes are
// wiped when it goes.
struct PEMBlock {
  char* type = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PEMBlock() {
    OPENSSL_free(type);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, length);
  }
};

}  // namespace

std::vector<std::string> ValidateEnvironmentVariableName(std::string_view name) {
  static const RE2 re("^[a-zA-Z_]\\w*$");
  std::vector<std::string> problems;
  if (!RE2::FullMatch(name, re))
    problems.push_back(fmt::format(
        "Invalid variable name: {} (NOTE: It cannot start with a digit, and should contain only "
        "alphanumeric and underscore characters)",
        name));
  if (strings::ToLower(name).starts_with("as_"))
    problems.push_back(fmt::format(
        "Invalid variable name: {} (NOTE: It cannot start with the system reserved prefix \"AS_\" "
        "(case insensitive)",
        name));
  return problems;
}

std::vector<std::string> ValidateSecretKeyName(std::string_view key) {
  static const RE2 re("^[a-zA-Z0-9_.-]+$");
  if (RE2::FullMatch(key, re)) return {};
  return {fmt::format(
      "Invalid secret key name: {} (Secret keys must only contain alphanumeric characters, _, - "
      "and .)",
      key)};
}

base::Result<void> validateServiceNameAsDNS1123Label(std::string_view name) {
  auto label = ValidateDNS1123Label(name);
  if (!label) return base::fail(base::wrapf(label.error(), "Tovra service name: {}"));
  return {};
}

base::Result<void> validateImagePath(std::string_view reference) {
  std::string_view ref = strings::TrimSpace(reference);
  if (ref.starts_with(':') || ref.ends_with(':') || ref.starts_with("http://") ||
      ref.starts_with("https://"))
    return invalidImage(ref);
  ImageParts parts;
  if (!matchImage(ref, parts)) return invalidImage(ref);
  const std::string& image = parts.image;
  const std::string& tag = parts.tag;
  if (image.empty() || image.starts_with(':') || image.ends_with(':')) return invalidImage(ref);
  if (tag.starts_with('.') || tag.starts_with('-') || tag.starts_with(':') || tag.ends_with(':') ||
      std::count(tag.begin(), tag.end(), ':') >= 2)
    return invalidImage(ref);
  return {};
}

base::Result<void> validateGcpKey(std::string_view content) {
  if (auto deep = base::CheckJSONDepth(content); !deep)
    return base::failf("unable to parse key as JSON: {}", deep.error().text());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text quotes the input around the fault: not for a key.
    return base::failf("unable to parse key as JSON: invalid JSON at byte {}", e.byte);
  }
  if (!doc.is_object()) return base::failf("unable to parse key as JSON: not a JSON object");
  for (const auto& [name, value] : doc.items())
    if (!value.is_string())
      return base::failf("unable to parse key as JSON: the value of '{}' is not a string", name);
  auto member = doc.find("private_key");
  if (member == doc.end()) return base::failf("key must contain a 'private_key' value");
  std::string pem = member->get<std::string>();

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  PEMBlock block;
  bool found =
      bio && PEM_read_bio(bio.get(), &block.type, &block.header, &block.data, &block.length) == 1;
  ERR_clear_error();
  if (!found) return base::failf("no PEM data found for private key");
  // The label RFC 7468 gives an unencrypted PKCS #8 key.
  if (std::string_view(block.type) != "PRIVATE KEY")
    return base::failf("private_key value not an actual private key");
  const unsigned char* p = block.data;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, block.length);
  EVP_PKEY* key = info && p == block.data + block.length ? EVP_PKCS82PKEY(info) : nullptr;
  bool parsed = key != nullptr;
  EVP_PKEY_free(key);
  PKCS8_PRIV_KEY_INFO_free(info);
  ERR_clear_error();
  if (!parsed) return base::failf("private_key within broker key not in PKCS #8 format");
  return {};
}

}  // namespace tovra::command
