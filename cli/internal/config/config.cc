#include "cli/internal/config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "cli/internal/config/documents.h"
#include "cli/internal/config/files.h"
#include "lib/strconv/strconv.h"

namespace tovra::config {

constinit const std::string_view CommandVersion = TOVRA_VERSION;

namespace {

// Keys that older files kept in the configuration; they now live in the cache.
constexpr std::string_view kV1alphaMovedKeys[] = {
    "access-token",
    "access-token-expiry",
    "container-registry-access-token",
    "container-registry-access-token-expiry",
    "kubernetes-token",
    "kubernetes-token-expiry",
    "system-roles-token",
    "system-roles-token-expiry",
};

void migrateV1alphaConfig(ConfigData& data) {
  for (ContextConfig& c : data.Contexts) {
    for (std::string_view key : kV1alphaMovedKeys) c.Values.erase(std::string(key));
    std::erase_if(c.Values, [](const auto& kv) { return kv.first.ends_with("-Region"); });
  }
  data.Version = "v1";
}

void setOrRemove(ValueMap& values, const std::string& key, const std::string& value) {
  if (value.empty())
    values.erase(key);
  else
    values[key] = value;
}

std::string lookup(const ValueMap& values, std::string_view key) {
  auto it = values.find(std::string(key));
  return it == values.end() ? std::string() : it->second;
}

template <class Contexts>
std::optional<size_t> findLast(const Contexts& contexts, const std::string& name) {
  for (size_t i = contexts.size(); i-- > 0;)
    if (contexts[i].Name == name) return i;
  return std::nullopt;
}

base::Error contextUnset() { return base::Error("context is unset"); }

}  // namespace

Config::Config(std::string configPath, std::string cachePath, std::string contextOverride,
               Options options)
    : configFilePath_(std::move(configPath)),
      cacheFilePath_(std::move(cachePath)),
      contextOverride_(std::move(contextOverride)),
      options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.getenv) {
    options_.getenv = [](const std::string& name) {
      const char* v = std::getenv(name.c_str());
      return std::string(v ? v : "");
    };
  }
}

base::Result<Config> Config::New(std::string configPath, std::string cachePath,
                                 std::string contextOverride, Options options) {
  Config c(std::move(configPath), std::move(cachePath), std::move(contextOverride),
           std::move(options));
  TRY(c.init());
  return c;
}

base::Result<void> Config::Reload() { return init(); }

base::Result<void> Config::init() {
  config_.reset();
  cache_.reset();
  currentContextConfig_.reset();
  currentContextCache_.reset();

  TRY(initConfigFile(configFilePath_));
  auto text = readStoreFile(configFilePath_, kMaxConfigFile);
  if (!text)
    return base::fail(
        base::wrapf(std::move(text).error(), "unable to read config file {}: {}", configFilePath_));
  auto parsed = parseConfigData(*text, ConfigData{});
  if (!parsed)
    return base::fail(base::wrap("unable to parse config",
                                 base::wrap(configFilePath_, std::move(parsed).error())));
  if (parsed->Version == "v1alpha") {
    migrateV1alphaConfig(*parsed);
    config_ = std::move(*parsed);
    auto encoded = encodeConfigData(*config_);
    auto written = encoded ? replaceFile(configFilePath_, *encoded) : base::fail(encoded.error());
    if (!written) return base::fail(base::wrap("unable to save migrated config", written.error()));
  } else if (parsed->Version != "v1") {
    return base::failf("unsupported config version {}", strconv::Quote(parsed->Version));
  } else {
    config_ = std::move(*parsed);
  }

  CacheData fresh{std::string(CommandVersion), {}, Now()};
  TRY(initConfigFile(cacheFilePath_));
  CacheData cache = fresh;
  cacheLeftAlone_.clear();
  auto cacheText = readStoreFile(cacheFilePath_, kMaxConfigFile);
  auto parsedCache = cacheText ? parseCacheData(*cacheText, fresh) : base::fail(cacheText.error());
  if (parsedCache) {
    cache = std::move(*parsedCache);
  } else {
    // A file that is no cache is the user's (a path mistyped, a file named by mistake): this
    // run keeps its cache in memory and leaves the file as it is. What is no regular file at
    // all is refused by the save, which says so.
    struct stat st;
    if (stat(cacheFilePath_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      cacheLeftAlone_ = fmt::format(
          "the cache file {} does not read as a cache ({}): it is left as it is, and this run "
          "keeps its cache in memory",
          cacheFilePath_, parsedCache.error().text());
  }
  // Another version's cache may mean other things; it is dropped with the next save.
  if (cache.CommandVersion != CommandVersion) cache = std::move(fresh);
  cache_ = std::move(cache);
  return initCurrentContext();
}

base::Result<void> Config::initCurrentContext() {
  currentContextConfig_.reset();
  currentContextCache_.reset();
  const std::string& name =
      contextOverride_.empty() ? config_->CurrentContextName : contextOverride_;
  if (name.empty()) return base::fail(contextUnset());

  currentContextConfig_ = findLast(config_->Contexts, name);
  if (!currentContextConfig_) {
    config_->Contexts.push_back(ContextConfig{name, {}});
    currentContextConfig_ = config_->Contexts.size() - 1;
  }
  currentContextCache_ = findLast(cache_->Contexts, name);
  if (!currentContextCache_) {
    cache_->Contexts.push_back(ContextCache{name, {}, {}, {}});
    currentContextCache_ = cache_->Contexts.size() - 1;
  }
  return {};
}

ContextConfig* Config::selectedConfig() {
  return currentContextConfig_ ? &config_->Contexts[*currentContextConfig_] : nullptr;
}
const ContextConfig* Config::selectedConfig() const {
  return currentContextConfig_ ? &config_->Contexts[*currentContextConfig_] : nullptr;
}
ContextCache* Config::selectedCache() {
  return currentContextCache_ ? &cache_->Contexts[*currentContextCache_] : nullptr;
}
const ContextCache* Config::selectedCache() const {
  return currentContextCache_ ? &cache_->Contexts[*currentContextCache_] : nullptr;
}

base::Result<void> Config::saveConfig() {
  if (!config_) return base::failf("data cannot be saved until it has been read");
  auto encoded = encodeConfigData(*config_);
  auto written = encoded ? replaceFile(configFilePath_, *encoded) : base::fail(encoded.error());
  if (!written) return base::fail(base::wrap("unable to save config", written.error()));
  return {};
}

base::Result<void> Config::saveCache() {
  if (!cache_) return base::failf("cache cannot be saved until it has been read");
  if (!cacheLeftAlone_.empty()) return {};
  auto encoded = encodeCacheData(*cache_);
  // The cache holds only what can be fetched again, and one that cannot be
  // read is read as empty: a power cut that spoils its last save costs a
  // fetch, not a login, so it is not worth a wait for the disk on every run
  // (`version` saves it every time). The configuration file is flushed.
  auto written =
      encoded ? replaceFile(cacheFilePath_, *encoded, Flush::kNo) : base::fail(encoded.error());
  if (!written) return base::fail(base::wrap("unable to save config", written.error()));
  return {};
}

base::Result<void> Config::saveAll() {
  TRY(saveCache());
  return saveConfig();
}

// Contexts.

const std::string& Config::Version() const {
  static const std::string none;
  return config_ ? config_->Version : none;
}

std::string Config::CurrentContext() const {
  const ContextConfig* c = selectedConfig();
  return c ? c->Name : std::string();
}

std::vector<std::string> Config::ListContexts() const {
  std::vector<std::string> names;
  if (config_)
    for (const ContextConfig& c : config_->Contexts) names.push_back(c.Name);
  return names;
}

base::Result<void> Config::UseContext(const std::string& name) {
  // An empty current context would make every later run fail to start.
  if (name.empty()) return base::failf("context name must not be empty");
  if (!config_) return base::failf("data cannot be saved until it has been read");
  config_->CurrentContextName = name;
  TRY(saveConfig());
  return initCurrentContext();
}

void Config::eraseContext(const std::string& name) {
  std::erase_if(config_->Contexts, [&](const ContextConfig& c) { return c.Name == name; });
  eraseCacheContext(name);
}

void Config::eraseCacheContext(const std::string& name) {
  std::erase_if(cache_->Contexts, [&](const ContextCache& c) { return c.Name == name; });
}

base::Result<void> Config::DeleteContext(const std::string& name) {
  if (!config_ || !cache_) return base::failf("data cannot be saved until it has been read");
  eraseContext(name);
  TRY(initCurrentContext());
  return saveAll();
}

base::Result<void> Config::DeleteCurrentContext() {
  const ContextConfig* c = selectedConfig();
  if (!c) return base::fail(contextUnset());
  return DeleteContext(std::string(c->Name));
}

base::Result<void> Config::RenameCurrentContext(const std::string& newName) {
  if (!selectedConfig() || !selectedCache()) return base::fail(contextUnset());
  for (const ContextConfig& c : config_->Contexts)
    if (c.Name == newName) return base::failf("context {} already exists", newName);
  std::string oldName = selectedConfig()->Name;
  eraseCacheContext(newName);  // stale entries of a context removed earlier
  currentContextCache_ = findLast(cache_->Contexts, oldName);
  if (oldName == config_->CurrentContextName) config_->CurrentContextName = newName;
  selectedConfig()->Name = newName;
  if (ContextCache* cache = selectedCache()) cache->Name = newName;
  TRY(initCurrentContext());
  return saveAll();
}

base::Result<void> Config::clearCurrentContextCache() {
  const ContextConfig* c = selectedConfig();
  if (!c) return base::fail(contextUnset());
  eraseCacheContext(std::string(c->Name));
  return initCurrentContext();
}

Time Config::VersionCheckExpireDate() const { return cache_ ? cache_->CheckExpireDate : Time{}; }

base::Result<void> Config::UpdateVersionCheckExpireDate() {
  if (!cache_) return base::failf("cache cannot be saved until it has been read");
  if (!cacheLeftAlone_.empty()) return {};
  cache_->CheckExpireDate = addCalendarDays(Now(), 1);
  return saveCache();
}

// Values.

std::string Config::GetConfig(std::string_view key) const {
  const ContextConfig* c = selectedConfig();
  return c ? lookup(c->Values, key) : std::string();
}

base::Result<void> Config::SetConfig(const std::string& key, const std::string& value) {
  if (key.empty()) return base::failf("the key must not be empty");
  ContextConfig* c = selectedConfig();
  if (!c) return base::fail(contextUnset());
  setOrRemove(c->Values, key, value);
  return saveConfig();
}

std::string Config::GetCache(std::string_view key) const {
  const ContextCache* c = selectedCache();
  return c ? lookup(c->Values, key) : std::string();
}

base::Result<void> Config::SetCache(const std::string& key, const std::string& value) {
  ContextCache* c = selectedCache();
  if (!c) return base::fail(contextUnset());
  setOrRemove(c->Values, key, value);
  return saveCache();
}

const ValueMap& Config::ListConfig() const {
  static const ValueMap none;
  const ContextConfig* c = selectedConfig();
  return c ? c->Values : none;
}

std::string Config::GetProjectID() const {
  std::string fromEnv = Getenv("TOVRA_PROJECT");
  return fromEnv.empty() ? GetConfig("project") : fromEnv;
}

base::Result<void> Config::SetProject(const std::string& project) {
  return SetConfig("project", project);
}

std::string Config::GetOrganization() const {
  std::string fromEnv = Getenv("TOVRA_ORGANIZATION");
  return fromEnv.empty() ? GetConfig("organization") : fromEnv;
}

base::Result<void> Config::SetOrganization(const std::string& organization) {
  return SetConfig("organization", organization);
}

std::string Config::GetRefreshToken() const {
  std::string fromEnv = Getenv("TOVRA_TOKEN");
  return fromEnv.empty() ? GetConfig("refresh-token") : fromEnv;
}

base::Result<void> Config::SaveRefreshToken(const std::string& userName,
                                            const std::string& refreshToken) {
  ContextConfig* c = selectedConfig();
  if (!c) return base::fail(contextUnset());
  c->Values["user-name"] = userName;
  c->Values["refresh-token"] = refreshToken;
  // Tokens and caches of the previous login must not outlive it.
  TRY(clearCurrentContextCache());
  return saveAll();
}

std::string Config::GetRefreshTokenHash() const { return GetConfig("refresh-token-hash"); }

base::Result<void> Config::SetRefreshTokenHash(const std::string& hash) {
  return SetConfig("refresh-token-hash", hash);
}

std::string Config::GetUserName() const { return GetConfig("user-name"); }

GRPCConnectionParams Config::GetGRPCConnectionParams() const {
  return {GetConfig("api-server-host"), GetConfig("api-server-insecure") == "true",
          GetConfig("api-server-use-grpc-web") == "true"};
}

base::Result<void> Config::SaveHost(const std::string& host, bool insecure) {
  ContextConfig* c = selectedConfig();
  if (!c) return base::fail(contextUnset());
  c->Values["api-server-host"] = host;
  setOrRemove(c->Values, "api-server-insecure", insecure ? "true" : "");
  return saveConfig();
}

base::Result<void> Config::SaveUseGRPCWeb(bool useGrpcWeb) {
  ContextConfig* c = selectedConfig();
  if (!c) return base::fail(contextUnset());
  if (!useGrpcWeb && !c->Values.contains("api-server-use-grpc-web")) return {};
  setOrRemove(c->Values, "api-server-use-grpc-web", useGrpcWeb ? "true" : "");
  return saveConfig();
}

// Tokens.

CachedToken Config::getToken(std::string_view tokenKey, std::string_view expiryKey) const {
  std::string token = GetCache(tokenKey);
  std::string expiry = GetCache(expiryKey);
  if (token.empty() || expiry.empty()) return {};
  auto t = parseTimestamp(expiry);
  if (!t) return {};
  return {std::move(token), *t};
}

base::Result<void> Config::saveToken(const std::string& tokenKey, const std::string& expiryKey,
                                     const std::string& token, Time expiry) {
  ContextCache* c = selectedCache();
  if (!c) return base::fail(contextUnset());
  c->Values[tokenKey] = token;
  c->Values[expiryKey] = formatTimestampSeconds(expiry);
  return saveCache();
}

base::Result<void> Config::clearToken(const std::string& tokenKey, const std::string& expiryKey) {
  ContextCache* c = selectedCache();
  if (!c) return base::fail(contextUnset());
  c->Values.erase(tokenKey);
  c->Values.erase(expiryKey);
  return saveCache();
}

CachedToken Config::GetAccessToken() const {
  return getToken("access-token", "access-token-expiry");
}
base::Result<void> Config::SaveAccessToken(const std::string& token, Time expiry) {
  return saveToken("access-token", "access-token-expiry", token, expiry);
}
base::Result<void> Config::ClearAccessToken() {
  return clearToken("access-token", "access-token-expiry");
}

CachedToken Config::GetContainerRegistryToken() const {
  return getToken("container-registry-access-token", "container-registry-access-token-expiry");
}
base::Result<void> Config::SaveContainerRegistryToken(const std::string& token, Time expiry) {
  return saveToken("container-registry-access-token", "container-registry-access-token-expiry",
                   token, expiry);
}
base::Result<void> Config::ClearContainerRegistryToken() {
  return clearToken("container-registry-access-token", "container-registry-access-token-expiry");
}

CachedToken Config::GetSystemRolesToken() const {
  return getToken("system-roles-token", "system-roles-token-expiry");
}
base::Result<void> Config::SaveSystemRolesToken(const std::string& token, Time expiry) {
  return saveToken("system-roles-token", "system-roles-token-expiry", token, expiry);
}

// Other cache data.

std::string Config::GetGrafanaHostname() const { return GetCache("grafana-hostname"); }

base::Result<void> Config::SaveGrafanaHostname(const std::string& hostname) {
  return SetCache("grafana-hostname", hostname);
}

std::vector<CachedProject> Config::GetProjectCache() const {
  const ContextCache* c = selectedCache();
  return c ? c->ProjectCache : std::vector<CachedProject>();
}

base::Result<void> Config::UpdateProjectCache(std::vector<CachedProject> entries) {
  ContextCache* c = selectedCache();
  if (!c) return base::fail(contextUnset());
  c->ProjectCache = std::move(entries);
  return saveCache();
}

std::vector<CachedOrganization> Config::GetOrganizationCache() const {
  const ContextCache* c = selectedCache();
  return c ? c->OrganizationCache : std::vector<CachedOrganization>();
}

base::Result<void> Config::UpdateOrganizationCache(std::vector<CachedOrganization> entries) {
  ContextCache* c = selectedCache();
  if (!c) return base::fail(contextUnset());
  c->OrganizationCache = std::move(entries);
  return saveCache();
}

base::Result<void> Config::ClearRegionCache() {
  ContextCache* c = selectedCache();
  if (!c) return base::fail(contextUnset());
  std::erase_if(c->Values, [](const auto& kv) {
    return kv.first.ends_with("-regions") || kv.first.ends_with("-regions-expiry");
  });
  return saveCache();
}

}  // namespace tovra::config
