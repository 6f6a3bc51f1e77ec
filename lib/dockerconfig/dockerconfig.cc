#include "lib/dockerconfig/dockerconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace dockerconfig {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* kHelpersKey = "credHelpers";

base::Result<json> parse(const std::string& filename, const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) return base::failf("{}: the document is not a JSON object", filename);
    return doc;
  } catch (const json::exception& e) {
    return base::failf("{}: {}", filename, e.what());
  }
}

base::Result<void> writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::failf("write {}: {}", path, std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string Dir(const std::string& dockerConfigVariable, const std::string& home) {
  if (!dockerConfigVariable.empty()) return dockerConfigVariable;
  return (fs::path(home) / ".docker").string();
}

base::Result<ConfigFile> Load(const std::string& dir) {
  ConfigFile file{.Filename = (fs::path(dir) / "config.json").string()};
  struct stat st;
  if (stat(file.Filename.c_str(), &st) != 0 && errno == ENOENT) return file;
  std::ifstream in(file.Filename, std::ios::binary);
  if (!in) return base::failf("open {}: {}", file.Filename, std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::failf("read {}: {}", file.Filename, std::strerror(errno));
  json doc = TRY(parse(file.Filename, text.str()));
  if (doc.contains(kHelpersKey) && !doc[kHelpersKey].is_null()) {
    const json& helpers = doc[kHelpersKey];
    if (!helpers.is_object())
      return base::failf("{}: \"{}\" is not an object", file.Filename, kHelpersKey);
    for (const auto& [host, helper] : helpers.items()) {
      if (!helper.is_string())
        return base::failf("{}: the helper of \"{}\" is not a text", file.Filename, host);
      file.CredentialHelpers[host] = helper.get<std::string>();
    }
  }
  file.document = doc.dump();
  return file;
}

base::Result<void> Save(const ConfigFile& file) {
  json doc = TRY(parse(file.Filename, file.document));
  json helpers = json::object();
  for (const auto& [host, helper] : file.CredentialHelpers) helpers[host] = helper;
  doc[kHelpersKey] = std::move(helpers);
  std::string text = doc.dump(1, '\t') + "\n";

  fs::path target = file.Filename;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    target = fs::weakly_canonical(target, ec);
    if (ec) return base::failf("resolve {}: {}", file.Filename, ec.message());
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::path made;
  for (const fs::path& part : dir) {
    made /= part;
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      return base::failf("mkdir {}: {}", made.string(), std::strerror(errno));
  }

  std::string temporary = (dir / (target.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(temporary.data());
  if (fd < 0) return base::failf("create a file in {}: {}", dir.string(), std::strerror(errno));
  auto result = [&]() -> base::Result<void> {
    if (fchmod(fd, 0600) != 0) return base::failf("chmod {}: {}", temporary, std::strerror(errno));
    TRY(writeAll(fd, temporary, text));
    if (fsync(fd) != 0) return base::failf("sync {}: {}", temporary, std::strerror(errno));
    return {};
  }();
  if (close(fd) != 0 && result)
    result = base::failf("close {}: {}", temporary, std::strerror(errno));
  if (result && rename(temporary.c_str(), target.c_str()) != 0)
    result = base::failf("rename {} {}: {}", temporary, target.string(), std::strerror(errno));
  if (!result) unlink(temporary.c_str());
  return result;
}

}  // namespace dockerconfig
