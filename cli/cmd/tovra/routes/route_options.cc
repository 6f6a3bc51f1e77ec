// The flags of `routes create` and `routes update`, their checks and the
// changes they make to a route spec.
#include "cli/cmd/tovra/routes/route_options.h"

#include <openssl/sha.h>

#include <algorithm>
#include <string_view>

#include "lib/base64/base64.h"

namespace tovra::cmd {

namespace v1 = deployment::v1alpha1;

namespace {

// Appends `value` unless an equal entry is there.
void addOnce(std::vector<std::string>& list, const std::string& value) {
  // The comparison is exact, so "GET" and "get" both stay; a new value goes to the end and the
  // order of the others is kept.
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Removes the first entry equal to `value`, if any.
void removeFirst(std::vector<std::string>& list, const std::string& value) {
  if (auto it = std::find(list.begin(), list.end(), value); it != list.end()) list.erase(it);
}

// Splits one --path value at its first '=' and puts the mapping into `rules`. "/a=b=c" gives
// prefix "/a" and service "b=c", since everything after the first '=' belongs to the service. Both
// checks come before the list is touched, so a refused value leaves `rules` as it was.
base::Result<void> applyPath(std::vector<v1::HTTPRoute>& rules, std::string_view value) {
  size_t eq = value.find('=');
  if (eq == std::string_view::npos)
    return base::failf("path mapping must be in format /somepath=some-service");
  std::string prefix(value.substr(0, eq));
  std::string service(value.substr(eq + 1));
  // This also refuses an empty prefix: "=svc" has its '=' at position 0, which leaves nothing that
  // could start with a slash.
  if (!prefix.starts_with('/')) return base::failf("mapped path must begin with /");
  auto same = [&](const v1::HTTPRoute& r) { return r.prefix == prefix; };
  // A known prefix is repointed in place, so its position and the rest of its rule stay. Prefixes
  // are compared as plain text: "/api" and "/api/" are two rules.
  if (auto it = std::find_if(rules.begin(), rules.end(), same); it != rules.end()) {
    it->route.service = service;
    return {};
  }
  rules.push_back({.prefix = prefix, .route = {.service = service}});
  return {};
}

// Turns one subject pattern into a match with a single field set. The leading star is tested first
// and just one star is stripped: "*.example.com" becomes the suffix ".example.com", "CN=shop*" the
// prefix "CN=shop", and "*mid*" the suffix "mid*", whose last star is then an ordinary character.
// "*" alone gives an empty suffix.
v1::SubjectMatch subjectMatch(const std::string& subject) {
  if (subject.starts_with('*')) return {.hasSuffix = subject.substr(1)};
  if (subject.ends_with('*')) return {.hasPrefix = subject.substr(0, subject.size() - 1)};
  return {.exact = subject};
}

}  // namespace

std::string httpBasicPasswordHash(std::string_view password) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  // The view is given its length because the 32 raw digest bytes may include zeros, which would
  // cut a C string short. Base64 makes 44 characters of them, so an entry has 51 with its tag,
  // whatever the password's length.
  return "sha256:" +
         base64::Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

void routeUpdateOptions::addFlags(cmdline::FlagSet& flags) {
  region.addFlags(flags);
  flags.StringVar(filename, "filename", 'f', "", "The name of a file to read the route spec from");
  flags.StringVar(hostname, "hostname", 0, "", "The hostname");
  flags.StringArrayVar(paths, "path", 0, {},
                       "A path mapping. For example, --path /somepath1=some-service1 --path "
                       "/somepath2=some-service2");
  flags.StringArrayVar(
      corsOrigins, "cors-origin", 0, {},
      "A CORS origin to allow. For example, --cors-origin ORIGIN1 --cors-origin ORIGIN2");
  flags.StringArrayVar(corsMethods, "cors-method", 0, {},
                       "A CORS method to allow. For example, --cors-method PUT --cors-method POST");
  flags.StringVar(
      clientCASecret, "client-ca-secret", 0, "",
      "The name of a TLS CA secret that should be used to authenticate client connections");
  flags.StringVar(serverCertificateSecret, "server-certificate-secret", 0, "",
                  "The name of a TLS certificate secret that should be used to serve connections");
  flags.StringVar(httpBasicRealm, "http-basic-realm", 0, "",
                  "The name of the realm to use for HTTP Basic authentication");
  flags.StringArrayVar(httpBasicCredentials, "http-basic-credentials", 0, {},
                       "Add an HTTP basic username and password, separated by =, to allow access "
                       "to the route using HTTP basic authentication. Multiple may be supplied.");
  flags.StringArrayVar(clientCertificateSubject, "client-certificate-subject", 0, {},
                       "Add a client certificate subject name, to be validated when a client CA "
                       "cert is configured. Prefix/suffix matching is supported using *.");
  // The --remove-* flags are not registered for `routes create`, so there their fields keep the
  // empty or false defaults and the set-or-unset conflicts below cannot arise from the command
  // line.
  if (create) return;
  flags.StringArrayVar(removePaths, "remove-path", 0, {},
                       "The path of a path mapping to remove from the url map. For example, "
                       "--remove-path /somepath1 --remove-path /somepath2");
  flags.StringArrayVar(removeCorsOrigins, "remove-cors-origin", 0, {},
                       "A CORS origin to remove from the url map. For example, "
                       "--remove-cors-origin ORIGIN1 --remove-cors-origin ORIGIN2");
  flags.StringArrayVar(removeCorsMethods, "remove-cors-method", 0, {},
                       "A CORS method to remove from the url map. For example, "
                       "--remove-cors-method PUT --remove-cors-method POST");
  flags.BoolVar(removeClientCASecret, "remove-client-ca-secret", 0, false,
                "Remove the configured client CA secret");
  flags.BoolVar(removeServerCertificateSecret, "remove-server-certificate-secret", 0, false,
                "Remove the configured server certificate secret");
  flags.BoolVar(removeHTTPBasic, "remove-http-basic", 0, false,
                "Remove all HTTP basic credentials, disabling HTTP basic authentication.");
  flags.BoolVar(removeClientCertificateSubject, "remove-client-certificate-subject", 0, false,
                "Remove all client certificate subjects, disabling client certificate "
                "authentication.");
}

// Judges by the values, not by whether a flag was typed, so a flag given an empty string counts as
// not given. The region group and --filename are left out on purpose of the caller's test: a
// region may go with a file. A new field flag must be added here, or it could be combined with
// --filename and then be ignored.
bool routeUpdateOptions::fieldsGiven() const {
  return !hostname.empty() || !clientCASecret.empty() || !serverCertificateSecret.empty() ||
         !httpBasicRealm.empty() || !paths.empty() || !removePaths.empty() ||
         !corsOrigins.empty() || !removeCorsOrigins.empty() || !corsMethods.empty() ||
         !removeCorsMethods.empty() || !httpBasicCredentials.empty() ||
         !clientCertificateSubject.empty() || removeClientCASecret ||
         removeServerCertificateSecret || removeHTTPBasic || removeClientCertificateSubject;
}

base::Result<void> routeUpdateOptions::validateOptions() {
  // The region group is resolved first, so its error hides any problem with the route's own flags.
  TRY(region.resolve());
  return checkFieldOptions();
}

base::Result<void> routeUpdateOptions::checkFieldOptions() const {
  bool fields = fieldsGiven();
  // Without a file, create needs a hostname and a path, while update needs at least one change.
  // With a file, no field flag may be given, because applyOptions reads the file and does not look
  // at the field flags.
  if (filename.empty()) {
    if (create) {
      if (hostname.empty()) return base::failf("parameter --hostname <hostname> is required");
      if (paths.empty()) return base::failf("at least one path must be configured");
    } else if (!fields) {
      return base::failf("missing filename or fields to edit");
    }
  } else if (fields) {
    return base::failf("either a filename may be specified, or fields, not both");
  }
  if (!clientCASecret.empty() && removeClientCASecret)
    return base::failf("a client CA secret may either be set, or unset, not both");
  if (!serverCertificateSecret.empty() && removeServerCertificateSecret)
    return base::failf("a server certificate secret may either be set, or unset, not both");
  // Only the separator is required: "u=" passes with an empty password and "=p" with an empty user
  // name. Path mappings are not checked here; applyPath refuses bad ones later, before anything is
  // written.
  for (const std::string& c : httpBasicCredentials)
    if (c.find('=') == std::string::npos)
      return base::failf(
          "--http-basic-credentials must contain an = separated username and password");
  // On update the route may already have a client CA; the route's own
  // validation refuses subjects without one when it is written.
  if (create && !clientCertificateSubject.empty() && clientCASecret.empty())
    return base::failf(
        "a client certificate subject cannot be set if a client CA secret is not set");
  return {};
}

base::Result<void> routeUpdateOptions::applyFieldOptions(v1::TovraRouteSpec& spec) const {
  if (!hostname.empty()) spec.host = hostname;

  if (!paths.empty()) {
    // The list is created only when there is something to add, so an update without --path leaves
    // an absent list absent.
    auto& rules = spec.routes ? *spec.routes : spec.routes.emplace();
    for (const std::string& p : paths) TRY(applyPath(rules, p));
  }
  // Removals come after additions, so a prefix given to both --path and --remove-path ends up
  // gone. An unknown prefix is passed over without an error, and removing the last rule leaves an
  // empty list rather than none.
  if (spec.routes) {
    auto& rules = *spec.routes;
    for (const std::string& p : removePaths) {
      auto same = [&](const v1::HTTPRoute& r) { return r.prefix == p; };
      // One rule goes per --remove-path value. If "/b" is stored twice, a single value takes the
      // first and keeps the second.
      if (auto it = std::find_if(rules.begin(), rules.end(), same); it != rules.end())
        rules.erase(it);
    }
  }

  // Only additions create a policy. Removals alone leave a spec without one unchanged, and a
  // policy they empty stays in the spec with empty lists.
  if (!corsOrigins.empty() || !corsMethods.empty()) {
    if (!spec.corsPolicy) spec.corsPolicy.emplace();
  }
  if (spec.corsPolicy) {
    for (const std::string& o : corsOrigins) addOnce(spec.corsPolicy->allowOrigins, o);
    for (const std::string& o : removeCorsOrigins) removeFirst(spec.corsPolicy->allowOrigins, o);
    for (const std::string& m : corsMethods) addOnce(spec.corsPolicy->allowMethods, m);
    for (const std::string& m : removeCorsMethods) removeFirst(spec.corsPolicy->allowMethods, m);
  }

  if (!clientCASecret.empty())
    spec.tls.clientValidationCA = k8s::LocalObjectReference{clientCASecret};
  // Setting comes before removing, so removal would win if both were given; checkFieldOptions
  // refuses that pair beforehand.
  if (removeClientCASecret) spec.tls.clientValidationCA.reset();
  if (!serverCertificateSecret.empty())
    spec.tls.serverCertificate = k8s::LocalObjectReference{serverCertificateSecret};
  if (removeServerCertificateSecret) spec.tls.serverCertificate.reset();

  // A removal together with new credentials replaces the users and keeps the
  // realm.
  if (removeHTTPBasic && spec.validation) {
    // This has to run before the realm and the credentials are applied, or it would wipe the new
    // values. With --http-basic-realm but no credentials, the whole setting is dropped here and
    // the next step starts a new one holding just the realm.
    if (!httpBasicCredentials.empty() && spec.validation->httpBasic)
      spec.validation->httpBasic->passwordHashes.clear();
    else
      spec.validation->httpBasic.reset();
  }
  if (!httpBasicRealm.empty()) {
    auto& validation = spec.validation ? *spec.validation : spec.validation.emplace();
    // An existing setting gets only a new realm, so its users and their hashes stay.
    if (validation.httpBasic)
      validation.httpBasic->realm = httpBasicRealm;
    else
      validation.httpBasic = v1::HTTPBasic{.realm = httpBasicRealm};
  }
  if (!httpBasicCredentials.empty()) {
    auto& validation = spec.validation ? *spec.validation : spec.validation.emplace();
    auto& basic = validation.httpBasic ? *validation.httpBasic : validation.httpBasic.emplace();
    for (const std::string& c : httpBasicCredentials) {
      size_t eq = c.find('=');
      // Repeats the test in checkFieldOptions because this method can be called without it; with
      // npos, the substr calls below would not split the value.
      if (eq == std::string::npos) return base::failf("Bad HTTP credentials");
      // Assigning by user name replaces the hash of a known user, and the last entry wins: "u=x"
      // followed by "u=p" stores the hash of "p". The password is all after the first '=', so it
      // may contain more of them.
      basic.passwordHashes[c.substr(0, eq)] = httpBasicPasswordHash(c.substr(eq + 1));
    }
  }

  // Removal precedes the additions, so giving both replaces the old subjects with the new ones.
  // The client CA reference is a separate setting and stays.
  if (removeClientCertificateSubject && spec.validation) spec.validation->clientCertificate.reset();
  if (!clientCertificateSubject.empty()) {
    auto& validation = spec.validation ? *spec.validation : spec.validation.emplace();
    auto& cc = validation.clientCertificate ? *validation.clientCertificate
                                            : validation.clientCertificate.emplace();
    auto& rules = cc.subjectMatches ? *cc.subjectMatches : cc.subjectMatches.emplace();
    // Unlike CORS entries, subjects are appended without looking for an equal one, so repeating an
    // update stores the same match again.
    for (const std::string& s : clientCertificateSubject) rules.push_back(subjectMatch(s));
  }
  return {};
}

base::Result<void> routeUpdateOptions::applyOptions(v1::TovraRoute& route) const {
  // A file replaces the whole spec, so settings it leaves out are lost, whereas the field flags
  // change only what they name.
  if (!filename.empty()) return readRouteSpecFromFile(route, filename);
  return applyFieldOptions(route.spec);
}

}  // namespace tovra::cmd
