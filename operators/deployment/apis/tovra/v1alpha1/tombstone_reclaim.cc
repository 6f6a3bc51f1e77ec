// Reclaiming the database resources that a deleted service or store held.
#include <algorithm>
#include <limits>

#include "operators/deployment/apis/tovra/v1alpha1/reclaim.h"
#include "operators/deployment/apis/tovra/v1alpha1/tombstone.h"

namespace tovra::deployment::v1alpha1 {
namespace {

// The database's code for an object that does not exist, read from the error's detail: its
// text also holds the names of the statement, which may hold anything.
bool undefinedObject(const base::Error& err) { return postgres::sqlState(err) == "42704"; }

// What a clean-up needs of a store record and its host's settings, checked before anything is
// opened, so that an incomplete tombstone or settings entry drops nothing.
struct Target {
  const PostgresSettings* settings;
  std::uint16_t port;
};

template <class Store>
base::Result<Target> target(const std::string& tombstone, const std::optional<Store>& store,
                            const std::map<std::string, PostgresSettings>& all,
                            std::string_view missingHost) {
  if (!store) return base::failf("tombstone {} has no store record", tombstone);
  auto it = all.find(store->host);
  if (it == all.end()) return base::failf("{}{}", missingHost, store->host);
  const PostgresSettings& s = it->second;
  if (!s.SSLSettings)
    return base::failf("the settings of PG host {} have no SSL settings", store->host);
  // Only a connection without TLS needs no certificates.
  const std::string& mode = s.SSLSettings->SSLMode;
  if (!mode.empty() && mode != "disable" && !s.SSLSettings->SSLCerts)
    return base::failf("the SSL settings of PG host {} have SSL mode {} but no certificates",
                       store->host, s.SSLSettings->SSLMode);
  if (store->port < 0 || store->port > std::numeric_limits<std::uint16_t>::max())
    return base::failf("tombstone {} has an invalid port {} for PG host {}", tombstone, store->port,
                       store->host);
  return Target{&s, static_cast<std::uint16_t>(store->port)};
}

// Closes the client on every way out of a clean-up.
struct Closer {
  postgres::Client& client;
  const k8s::Context& ctx;
  ~Closer() { client.Close(ctx); }
};

}  // namespace

base::Result<void> TovraServiceTombstone::ReclaimResources(
    const k8s::Context& ctx, Logger& log,
    const std::map<std::string, PostgresSettings>& settings) const {
  log.Info("Attempting to reclaim db resources for service", {{"tombstone", Name()}});
  Target t = TRY(target(Name(), spec.store, settings,
                        "Unable to get PG connection information for pg host, "));
  const TovraServiceTombstoneStore& store = *spec.store;
  const postgres::PostgresSSL& ssl = *t.settings->SSLSettings;
  auto opened = postgres::NewClient(ctx, {.Dialect = t.settings->Dialect,
                                          .Host = store.host,
                                          .Port = t.port,
                                          .Database = store.database,
                                          .User = t.settings->UserName,
                                          .Password = t.settings->Password,
                                          .SSLMode = ssl.SSLMode,
                                          .SSLCerts = ssl.SSLCerts});
  if (!opened) {
    log.Error(opened.error(), "Unable to get PG connection");
    return base::fail(std::move(opened).error());
  }
  log.Info("Successfully connected to PG Host and Database",
           {{"host", store.host}, {"database", store.database}});
  postgres::Client& client = **opened;
  Closer closer{client, ctx};

  std::string name = "svc_" + spec.serviceUID;
  std::replace(name.begin(), name.end(), '-', '_');

  // A role that no longer exists was reclaimed by an earlier run: its schema is still
  // dropped, without borrowing the role, and there is no role left to drop.
  bool roleGone = false;
  log.Info("Revoking connection", {{"database", store.database}, {"userName", name}});
  if (auto revoked = client.RevokeUserConnection(ctx, store.database, name); !revoked) {
    if (!undefinedObject(revoked.error())) {
      log.Error(revoked.error(), "Error revoking user connection");
      return base::fail(std::move(revoked).error());
    }
    log.Info("Ignoring error from Postgres. Connection already revoked?",
             {{"error", revoked.error().text()}});
    roleGone = true;
  }

  log.Info("Dropping schema", {{"schema", name}});
  auto dropped = client.DropSchema(ctx, name, roleGone ? "" : name);
  if (!dropped && !roleGone && undefinedObject(dropped.error())) {
    log.Info("Ignoring error from Postgres. Role already dropped?",
             {{"error", dropped.error().text()}});
    roleGone = true;
    dropped = client.DropSchema(ctx, name, "");
  }
  if (!dropped) {
    log.Error(dropped.error(), "Unable to drop schema");
    return base::fail(std::move(dropped).error());
  }

  if (roleGone) {
    log.Info("Role already dropped", {{"role", name}});
  } else {
    log.Info("Dropping role", {{"role", name}});
    if (auto role = client.DropRole(ctx, name); !role) {
      log.Error(role.error(), "Unable to drop role");
      return base::fail(std::move(role).error());
    }
  }
  log.Info("Successfully reclaimed db resources for service", {{"tombstone", Name()}});
  return {};
}

base::Result<void> TovraStoreTombstone::ReclaimResources(
    const k8s::Context& ctx, Logger& log,
    const std::map<std::string, PostgresSettings>& settings) const {
  log.Info("Attempting to reclaim db resources for store", {{"tombstone", Name()}});
  Target t = TRY(target(Name(), spec.store, settings,
                        "Unable to get YB connection information for pg host, "));
  const TovraTombstoneStoreSpec& store = *spec.store;
  const postgres::PostgresSSL& ssl = *t.settings->SSLSettings;
  // No database: the server's default one of the administrator, never the one to drop.
  auto opened = postgres::ClientWithDatabase(ctx, t.settings->Dialect, t.settings->UserName,
                                             t.settings->Password, t.port, store.host, "",
                                             ssl.SSLMode, ssl.SSLCerts);
  if (!opened) {
    log.Error(opened.error(), "Unable to get PG connection");
    return base::fail(std::move(opened).error());
  }
  postgres::Client& client = **opened;
  log.Info("Successfully connected to PG Host", {{"host", client.config().Host}});
  Closer closer{client, ctx};

  log.Info("Dropping DB", {{"database", store.database}});
  if (auto dropped = client.DropDatabase(ctx, store.database); !dropped) {
    log.Error(dropped.error(), "Error dropping DB");
    return base::fail(std::move(dropped).error());
  }
  log.Info("Successfully reclaimed db resources for store", {{"tombstone", Name()}});
  return {};
}

}  // namespace tovra::deployment::v1alpha1
