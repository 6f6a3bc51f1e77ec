// The per-user settings of tovra in two YAML files. The configuration file
// holds named contexts (string settings such as the current project, the
// refresh token and the management host) and the current context's name. The
// cache file holds, per context, what can be fetched again: tokens with their
// expiry, region lists, the project and organization lookup caches, the
// program version that wrote it and the time of the next update check.
//
// Both files are read once, when the store is made; every change writes the
// affected file whole, at once, through a temporary file that replaces the
// old one (mode 0600: the files hold tokens). Nothing is written at exit.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/config/timestamp.h"
#include "cli/internal/names/names.h"
#include "lib/base/error.h"

namespace tovra::projects::v1alpha {
class Region;
}

namespace tovra::config {

// The program's version; a cache file written by another version is dropped.
extern const std::string_view CommandVersion;

// "organization", "user", or empty for a project without owner.
using CachedProjectOwnerType = std::string;
inline constexpr std::string_view CachedProjectOwnerOrganization = "organization";
inline constexpr std::string_view CachedProjectOwnerUser = "user";

struct CachedProject {
  std::string ID;
  std::string OwnerID;
  std::string FriendlyName;
  std::string OwnerFriendlyName;
  CachedProjectOwnerType OwnerType;
  Time ExpireDate{};
  std::string ExpireDateWritten{};  // see CacheData::CheckExpireDateWritten
  bool operator==(const CachedProject&) const = default;
};

struct CachedOrganization {
  std::string ID;
  std::string FriendlyName;
  Time ExpireDate{};
  std::string ExpireDateWritten{};  // see CacheData::CheckExpireDateWritten
  bool operator==(const CachedOrganization&) const = default;
};

// A cached token; an empty `token` (with expiry Time{}) when there is none.
struct CachedToken {
  std::string token;
  Time expiry{};
};

struct GRPCConnectionParams {
  std::string host;
  bool insecure = false;
  bool useGrpcWeb = false;
};

// What the store reads from the world besides its two files. Empty members
// take the system clock and the process environment.
struct Options {
  std::function<Time()> now;
  // The value of an environment variable, empty when unset.
  std::function<std::string(const std::string&)> getenv;
};

// The documents as they are in the files.
using ValueMap = std::map<std::string, std::string>;

struct ContextConfig {
  std::string Name;
  ValueMap Values;
};

struct ConfigData {
  std::string Version = "v1";
  std::vector<ContextConfig> Contexts;
  std::string CurrentContextName = "default";
};

struct ContextCache {
  std::string Name;
  ValueMap Values;
  std::vector<CachedProject> ProjectCache;
  std::vector<CachedOrganization> OrganizationCache;
};

struct CacheData {
  std::string CommandVersion;
  std::vector<ContextCache> Contexts;
  Time CheckExpireDate{};
  // The clock ends in 2262 and begins in 1677: a date beyond is read as the
  // clock's end and is written again as the file had it, while it stays so.
  std::string CheckExpireDateWritten{};
};

class Config {
 public:
  // Makes sure both files exist (creating folders 0755 and files 0600) and
  // loads them for the context `contextOverride`, or for the file's current
  // context when that is empty.
  static base::Result<Config> New(std::string configPath, std::string cachePath,
                                  std::string contextOverride, Options options = {});

  Config(Config&&) = default;
  Config& operator=(Config&&) = default;

  // Loads both files again, exactly as New does.
  base::Result<void> Reload();

  // Why the cache file was not read and will not be written, when it is a regular file that
  // holds no cache; empty otherwise.
  const std::string& CacheLeftAlone() const { return cacheLeftAlone_; }

  const std::string& Version() const;
  std::string CurrentContext() const;
  // In file order, including a context that exists only because it is selected.
  std::vector<std::string> ListContexts() const;
  base::Result<void> UseContext(const std::string& name);
  base::Result<void> RenameCurrentContext(const std::string& newName);
  // Removes the context from both files; deleting the current context leaves
  // it there empty.
  base::Result<void> DeleteContext(const std::string& name);
  base::Result<void> DeleteCurrentContext();

  // The store's clock, which also dates the lookup-cache entries.
  Time Now() const { return options_.now(); }

  Time VersionCheckExpireDate() const;
  // One calendar day from now.
  base::Result<void> UpdateVersionCheckExpireDate();

  // Values of the selected context: a getter gives "" for an absent key, a
  // setter given "" removes the key. Setters save their file; SetConfig
  // refuses an empty key.
  std::string GetConfig(std::string_view key) const;
  // The environment variable `name` as the program reads it, "" when unset.
  std::string Getenv(const std::string& name) const { return options_.getenv(name); }
  base::Result<void> SetConfig(const std::string& key, const std::string& value);
  std::string GetCache(std::string_view key) const;
  base::Result<void> SetCache(const std::string& key, const std::string& value);
  // The selected context's values themselves; valid until the store changes.
  const ValueMap& ListConfig() const;

  // TOVRA_PROJECT, TOVRA_ORGANIZATION and TOVRA_TOKEN win over the context.
  std::string GetProjectID() const;
  base::Result<void> SetProject(const std::string& project);
  std::string GetOrganization() const;
  base::Result<void> SetOrganization(const std::string& organization);
  std::string GetRefreshToken() const;
  // Stores both as given, drops the context's cache and saves both files.
  base::Result<void> SaveRefreshToken(const std::string& userName, const std::string& refreshToken);
  std::string GetRefreshTokenHash() const;
  base::Result<void> SetRefreshTokenHash(const std::string& hash);
  std::string GetUserName() const;

  GRPCConnectionParams GetGRPCConnectionParams() const;
  // The host is stored as given, also when empty.
  base::Result<void> SaveHost(const std::string& host, bool insecure);
  // Turning off an option that is off writes nothing.
  base::Result<void> SaveUseGRPCWeb(bool useGrpcWeb);

  // A token is given only when both it and a valid expiry are stored. Savers
  // store the token as given and the expiry in whole seconds.
  CachedToken GetAccessToken() const;
  base::Result<void> SaveAccessToken(const std::string& token, Time expiry);
  base::Result<void> ClearAccessToken();
  CachedToken GetContainerRegistryToken() const;
  base::Result<void> SaveContainerRegistryToken(const std::string& token, Time expiry);
  base::Result<void> ClearContainerRegistryToken();
  CachedToken GetSystemRolesToken() const;
  base::Result<void> SaveSystemRolesToken(const std::string& token, Time expiry);

  std::string GetGrafanaHostname() const;
  base::Result<void> SaveGrafanaHostname(const std::string& hostname);

  // The lookup caches of the selected context, replaced whole.
  std::vector<CachedProject> GetProjectCache() const;
  base::Result<void> UpdateProjectCache(std::vector<CachedProject> entries);
  std::vector<CachedOrganization> GetOrganizationCache() const;
  base::Result<void> UpdateOrganizationCache(std::vector<CachedOrganization> entries);

  // A project's regions as last stored, while they are fresh; none otherwise.
  std::optional<std::vector<projects::v1alpha::Region>> GetRegionCache(
      const names::ProjectName& project) const;
  // Stores the list for a day.
  base::Result<void> SetRegionCache(const names::ProjectName& project,
                                    const std::vector<projects::v1alpha::Region>& regions);
  // Drops the lists of every project of the selected context.
  base::Result<void> ClearRegionCache();

 private:
  Config(std::string configPath, std::string cachePath, std::string contextOverride,
         Options options);

  base::Result<void> init();
  base::Result<void> initCurrentContext();
  base::Result<void> saveConfig();
  base::Result<void> saveCache();
  base::Result<void> saveAll();
  base::Result<void> clearCurrentContextCache();
  void eraseContext(const std::string& name);
  void eraseCacheContext(const std::string& name);

  ContextConfig* selectedConfig();
  const ContextConfig* selectedConfig() const;
  ContextCache* selectedCache();
  const ContextCache* selectedCache() const;
  CachedToken getToken(std::string_view tokenKey, std::string_view expiryKey) const;
  base::Result<void> saveToken(const std::string& tokenKey, const std::string& expiryKey,
                               const std::string& token, Time expiry);
  base::Result<void> clearToken(const std::string& tokenKey, const std::string& expiryKey);

  std::string configFilePath_;
  std::string cacheFilePath_;
  std::string contextOverride_;
  Options options_;
  std::optional<ConfigData> config_;
  std::optional<CacheData> cache_;
  // Indices into the documents' context lists; none when no context is selected.
  std::optional<size_t> currentContextConfig_;
  std::optional<size_t> currentContextCache_;
  std::string cacheLeftAlone_;
};

}  // namespace tovra::config
