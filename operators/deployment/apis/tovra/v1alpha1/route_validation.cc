/*
 * Checks the spec of a TovraRoute and collects the faults in one list, which Validate turns into a
 * single result. validateSpec goes through host, TLS secret names, routes, basic authentication
 * and client certificates in that order, and its helpers append to the same list or return one to
 * be appended. A password hash is first split into algorithm and digest, then the digest goes to
 * validateHash with the byte length that algorithm demands. Checking goes on after a fault, so the
 * order of the steps is also the order of the errors the user reads.
 */
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/base64/base64.h"
#include "lib/k8s/validation.h"
#include "operators/deployment/apis/tovra/v1alpha1/groupversion.h"
#include "operators/deployment/apis/tovra/v1alpha1/route.h"
#include "operators/deployment/apis/tovra/v1alpha1/validation.h"

namespace tovra::deployment::v1alpha1 {
namespace field = k8s::field;
namespace {

constexpr std::string_view kHashHelp =
    "Password hash should start with the hash algorithm (sha256, sha384 or sha512), followed by "
    "a colon, followed by the base64 encoded hash.";

// Users of the platform read regular-expression errors in the wording of its own tools: the
// problem, then the offending part of the expression.
std::string regexpError(const re2::RE2& re) {
  // Stays a view because each branch assigns a string literal, which outlives the function.
  std::string_view what;
  switch (re.error_code()) {
    case re2::RE2::ErrorBadEscape:
      what = "invalid escape sequence";
      break;
    case re2::RE2::ErrorBadCharClass:
      what = "invalid character class";
      break;
    case re2::RE2::ErrorBadCharRange:
      what = "invalid character class range";
      break;
    case re2::RE2::ErrorMissingBracket:
      what = "missing closing ]";
      break;
    case re2::RE2::ErrorMissingParen:
      what = "missing closing )";
      break;
    case re2::RE2::ErrorUnexpectedParen:
      what = "unexpected )";
      break;
    case re2::RE2::ErrorTrailingBackslash:
      what = "trailing backslash at end of expression";
      break;
    case re2::RE2::ErrorRepeatArgument:
      what = "missing argument to repetition operator";
      break;
    case re2::RE2::ErrorRepeatSize:
      what = "invalid repeat count";
      break;
    case re2::RE2::ErrorRepeatOp:
      what = "invalid nested repetition operator";
      break;
    case re2::RE2::ErrorBadPerlOp:
      what = "invalid or unsupported Perl syntax";
      break;
    case re2::RE2::ErrorBadUTF8:
      what = "invalid UTF-8";
      break;
    case re2::RE2::ErrorBadNamedCapture:
      what = "invalid named capture";
      break;
    case re2::RE2::ErrorPatternTooLarge:
      what = "expression too large";
      break;
    default:
      what = "internal error";
  }
  // The argument is the fragment RE2 objects to. For "a(b" the result ends in "missing closing ):
  // `a(b`"; for a trailing backslash the fragment is empty and the backquotes enclose nothing.
  return fmt::format("error parsing regexp: {}: `{}`", what, re.error_arg());
}

// The compile error of a subject rule's expression, if any.
std::optional<std::string> compileError(const std::string& expr) {
  re2::RE2::Options o;
  // RE2 logs expressions that fail to compile by default. Here a bad expression is user input and
  // is reported through the return value instead.
  o.set_log_errors(false);
  re2::RE2 re(expr, o);
  if (re.ok()) return std::nullopt;
  return regexpError(re);
}

void validatePasswordHashes(const Path& path, const std::map<std::string, std::string>& hashes,
                            ErrorList& errs) {
  // The map is ordered by user name, so errors come in a stable order whatever the order in the
  // manifest.
  for (const auto& [user, hash] : hashes) {
    Path p = path.key(user);
    // Splits at the first colon; any later one stays in the digest part.
    auto colon = hash.find(':');
    if (colon == std::string::npos) {
      errs.push_back(field::Invalid(p, hash, std::string(kHashHelp)));
      continue;
    }
    // Both views point into the map's string, which is unchanged while they are in use.
    std::string_view algorithm = std::string_view(hash).substr(0, colon);
    std::string_view digest = std::string_view(hash).substr(colon + 1);
    // Digest sizes in bytes, for instance 256 bits / 8 = 32. The comparison is case-sensitive, so
    // "SHA256" falls through to 0, which marks an unsupported algorithm.
    int length = algorithm == "sha256"   ? 32
                 : algorithm == "sha384" ? 48
                 : algorithm == "sha512" ? 64
                                         : 0;
    if (length == 0) {
      errs.push_back(
          field::Invalid(p, algorithm, fmt::format("Unsupported hash algorithm. {}", kHashHelp)));
      continue;
    }
    field::append(errs, validateHash(p, algorithm, length, digest));
  }
}

void validateClientCertificate(const Path& path, const TovraRouteSpec& spec,
                               const ClientCertificate& cc, ErrorList& errs) {
  // Does not return, so the subject rules are still checked and the user sees those errors in the
  // same pass.
  if (!spec.tls.clientValidationCA)
    errs.push_back(field::Invalid(path, field::Value::omitted(),
                                  "Client certificate validation cannot be done if no certificate "
                                  "is configured."));
  Path matches = path.child("subjectMatches");
  // Only a missing list is an error. An empty one passes, as the loop below then has nothing to
  // check.
  if (!cc.subjectMatches) {
    errs.push_back(field::Required(matches));
    return;
  }
  for (std::size_t i = 0; i < cc.subjectMatches->size(); ++i) {
    const SubjectMatch& m = (*cc.subjectMatches)[i];
    Path p = matches.index(i);
    // Adds up booleans to count the non-empty fields: exact "a" with hasPrefix "b" gives 2 and is
    // refused below, as is 0. An empty string counts as not set.
    int set = !m.exact.empty() + !m.hasSuffix.empty() + !m.hasPrefix.empty() + !m.regex.empty();
    // Independent of the count, so a rule with a broken regex and a second field gets two errors.
    if (auto err = m.regex.empty() ? std::nullopt : compileError(m.regex))
      errs.push_back(field::Invalid(p.child("regex"), m.regex, "Regex does not compile: " + *err));
    if (set != 1)
      errs.push_back(field::Invalid(p, field::Value::omitted(),
                                    "One of of exact, hasPrefix, hasSuffix or regex must be "
                                    "defined."));
  }
}

}  // namespace

// The hexadecimal check only adds a hint and does not end the function. Hexadecimal digits are
// also base64 characters, so 64 of them decode without error to 48 bytes, and a hex sha256 hash
// gets the length error as well.
ErrorList validateHash(const Path& path, std::string_view algorithm, int length,
                       std::string_view encoded) {
  ErrorList errs;
  // Hexadecimal takes two characters per byte, so a sha256 digest would have 64.
  if (encoded.size() == std::size_t(2 * length) &&
      re2::RE2::FullMatch(re2::StringPiece(encoded.data(), encoded.size()), hexEncoded()))
    errs.push_back(field::Invalid(
        path, encoded,
        fmt::format("Hash appears to be a hex encoded {} hash. {}", algorithm, kHashHelp)));
  auto decoded = base64::Decode(encoded);
  // Decoding and length errors exclude each other, as the length is known only after decoding. An
  // empty digest decodes to 0 bytes and ends in the length branch.
  if (!decoded) {
    errs.push_back(field::Invalid(path, encoded,
                                  fmt::format("Hash is not correctly base64 encoded: {}. {}",
                                              decoded.error().text(), kHashHelp)));
  } else if (decoded->size() != std::size_t(length)) {
    errs.push_back(field::Invalid(
        path, encoded,
        fmt::format("Hashed value is not a {} hash, {} hashes are exactly {} bytes long, but hash "
                    "value is {} bytes long. {}",
                    algorithm, algorithm, length, decoded->size(), kHashHelp)));
  }
  return errs;
}

ErrorList TovraRoute::validateSpec() const {
  ErrorList errs;
  Path path("spec");
  Path host = path.child("host");
  // An empty host gets only the "required" error, not the subdomain rule on top.
  if (spec.host.empty()) {
    errs.push_back(field::Required(host));
  } else {
    field::append(errs,
                  toErrorList(host, spec.host, k8s::validation::IsDNS1123Subdomain(spec.host)));
  }
  // The reference is optional, but once present its name is checked, so an empty name is an error.
  if (spec.tls.clientValidationCA)
    field::append(errs, validateLabelWithLength(path.child("tls", "clientValidationCa", "name"), 60,
                                                spec.tls.clientValidationCA->name));
  if (spec.tls.serverCertificate)
    field::append(errs, validateLabelWithLength(path.child("tls", "serverCertificate", "name"), 60,
                                                spec.tls.serverCertificate->name));
  Path routes = path.child("routes");
  // The list must be present but may be empty; the loop condition below tests for it again before
  // reading its size.
  if (!spec.routes) errs.push_back(field::Required(routes));
  // Holds views into the prefixes of the spec, which this const method does not change, so they
  // stay valid.
  std::set<std::string_view> prefixes;
  for (std::size_t i = 0; spec.routes && i < spec.routes->size(); ++i) {
    const HTTPRoute& r = (*spec.routes)[i];
    Path prefix = routes.index(i).child("prefix");
    // A prefix gets at most one error, and only those that start with a slash enter the set. For
    // "/api", "api", "/api" the second lacks its slash and the third is the duplicate. The
    // comparison is exact, so "/api" and "/api/" count as different.
    if (r.prefix.empty()) {
      errs.push_back(field::Required(prefix));
    } else if (!r.prefix.starts_with("/")) {
      errs.push_back(field::Invalid(prefix, r.prefix, "route prefixes must start with a slash"));
    } else if (!prefixes.insert(r.prefix).second) {
      errs.push_back(field::Duplicate(prefix, r.prefix));
    }
    // Runs whatever the outcome for the prefix, so an empty rule reports both its prefix and its
    // service.
    field::append(errs, validateLabelWithLength(routes.index(i).child("route", "service"), 50,
                                                r.route.service));
  }
  if (spec.validation && spec.validation->httpBasic) {
    const HTTPBasic& basic = *spec.validation->httpBasic;
    Path p = path.child("validation", "httpBasic");
    if (basic.realm.empty())
      errs.push_back(
          field::Required(p.child("realm"), "a realm is needed when using HTTP basic validation"));
    if (basic.passwordHashes.empty()) {
      errs.push_back(
          field::Required(p.child("passwordHashes"),
                          "password hashes are needed when using HTTP basic validation"));
    } else {
      validatePasswordHashes(p.child("passwordHashes"), basic.passwordHashes, errs);
    }
  }
  if (spec.validation && spec.validation->clientCertificate)
    validateClientCertificate(path.child("validation", "clientCertificate"), spec,
                              *spec.validation->clientCertificate, errs);
  return errs;
}

base::Result<void> TovraRoute::Validate() const { return field::toAggregate(validateSpec()); }

}  // namespace tovra::deployment::v1alpha1
