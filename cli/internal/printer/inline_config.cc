// Inline tables of the configuration, the lookup caches and JWT settings.
#include <fmt/format.h>

#include "cli/internal/config/config.h"
#include "cli/internal/printer/layouts.h"
#include "cli/internal/printer/records.h"

namespace tovra::printer::internal {
namespace {

// An absent value leaves the list empty, so the table is just its header. The rows are pointers
// into the value's own strings, which is why the loop binds by reference: a copy would leave each
// pointer dangling.
base::Result<void> contexts(TextPrinter& w, const Value& v) {
  std::vector<const std::string*> names;
  if (!v.absent())
    for (const std::string& n : v.as<ConfigContexts>()->Contexts) names.push_back(&n);
  return inlineTable<std::string>(w, names, "CONTEXT\t",
                                  [](const std::string& n) { return textf("{}\t\n", n); });
}

base::Result<void> values(TextPrinter& w, const Value& v) {
  // The key is const in the element type so that it matches the container's own entries and their
  // addresses can be taken directly. No sorting happens here, so rows follow the container's
  // order.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  if (!v.absent())
    for (const auto& e : v.as<ConfigValues>()->Values) entries.push_back(&e);
  // The header ends in a tab but the rows do not, so a value is the free text after the last
  // column and gets no padding.
  return inlineTable<std::pair<const std::string, std::string>>(
      w, entries, "KEY\tVALUE\t",
      [](const auto& e) { return textf("{}\t{}\n", e.first, e.second); });
}

base::Result<void> cachedProject(TextPrinter& w, const Value& v) {
  return inlineTable<config::CachedProject>(
      w, rowsOf<config::CachedProject>(v), "ID\tNAME\tOWNER ID\tOWNER NAME\tOWNER TYPE\t",
      [](const config::CachedProject& p) {
        // The arguments follow the header, not the struct, which declares OwnerID before
        // FriendlyName.
        return textf("{}\t{}\t{}\t{}\t{}\t\n", p.ID, p.FriendlyName, p.OwnerID, p.OwnerFriendlyName,
                     p.OwnerType);
      });
}

base::Result<void> cachedOrganization(TextPrinter& w, const Value& v) {
  return inlineTable<config::CachedOrganization>(w, rowsOf<config::CachedOrganization>(v),
                                                 "NAME\tID\t",
                                                 [](const config::CachedOrganization& o) {
                                                   // Name comes first here, while the cached project
                                                   // table starts with the ID.
                                                   return textf("{}\t{}\t\n", o.FriendlyName, o.ID);
                                                 });
}

base::Result<void> jwtKeys(TextPrinter& w, const Value& v) {
  std::vector<const v1::TovraServiceJWTKey*> keys;
  // An unset key list and an empty one both give a bare header. The second test guards the
  // dereference in the loop.
  if (!v.absent() && v.as<v1::TovraServiceJWTConfig>()->keys)
    for (const auto& k : *v.as<v1::TovraServiceJWTConfig>()->keys) keys.push_back(&k);
  return inlineTable<v1::TovraServiceJWTKey>(
      w, keys, "KEY ID\tALGORITHM\tISSUER\t", [](const v1::TovraServiceJWTKey& k) {
        // Algorithm precedes issuer to match the header, the reverse of their order in the struct.
        return textf("{}\t{}\t{}\t\n", k.keyID, k.algorithm, k.issuer);
      });
}

// A list of texts is a list of JWT algorithms: no other result is a bare list
// of texts.
base::Result<void> jwtAlgorithms(TextPrinter& w, const Value& v) {
  return inlineTable<v1::JWTAlgorithm>(
      w, v.rows<v1::JWTAlgorithm>(), "ALGORITHM\t",
      [](const v1::JWTAlgorithm& a) { return textf("{}\t\n", a); });
}

}  // namespace

// Each entry pairs a type match with the function that prints it. The two must name the same type,
// because the functions read the value as that type without checking it again.
void configLayouts(LayoutTable& t) {
  t.push_back({one<ConfigContexts>(), contexts});
  t.push_back({one<ConfigValues>(), values});
  t.push_back({one<config::CachedProject>(), cachedProject});
  t.push_back({one<config::CachedOrganization>(), cachedOrganization});
  t.push_back({one<v1::TovraServiceJWTConfig>(), jwtKeys});
  t.push_back({listOf<v1::JWTAlgorithm>(), jwtAlgorithms});
}

}  // namespace tovra::printer::internal
