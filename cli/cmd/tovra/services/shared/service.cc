/*
 * Validates the service name argument, loads a service while refusing missing and soft-deleted
 * ones, and rewrites container waiting messages. verifyServiceRunning builds on
 * getNonDeletedService, so it reports those refusals before it looks at the status. For the
 * messages, transformContainerStateMsg tries the rules in order, replaceAll finds the matches of a
 * rule, and expand fills in the replacement for each match.
 */
#include "cli/cmd/tovra/services/shared/service.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "cli/cmd/tovra/cmdutil/option_groups.h"
#include "cli/internal/client/k8s.h"
#include "cli/internal/command/validators.h"
#include "lib/k8s/status.h"

namespace tovra::cmd {

namespace {

// The replacement with its references expanded the way users of such rules
// write them: $1 or ${1} for a group, $$ for a dollar sign; a reference to a
// group that does not exist expands to nothing.
std::string expand(std::string_view replacement, const std::vector<re2::StringPiece>& groups) {
  std::string out;
  for (size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    // A "$" at the very end has nothing to refer to and is kept as it is.
    if (c != '$' || i + 1 == replacement.size()) {
      out += c;
      continue;
    }
    if (replacement[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string_view name;
    size_t end = i + 1;
    if (replacement[end] == '{') {
      size_t close = replacement.find('}', end);
      if (close == std::string_view::npos) {
        // Without a closing brace only the "$" is written here; the "{" and what follows come out
        // as plain text in later rounds.
        out += c;
        continue;
      }
      name = replacement.substr(end + 1, close - end - 1);
      end = close + 1;
    } else {
      // Takes the longest run of letters, digits and underscores, so "$1x" asks for a group called
      // "1x" and expands to nothing, while "${1}x" gives group 1 followed by "x".
      while (
          end < replacement.size() &&
          (std::isalnum(static_cast<unsigned char>(replacement[end])) || replacement[end] == '_'))
        ++end;
      name = replacement.substr(i + 1, end - i - 1);
    }
    if (name.empty()) {
      out += c;
      continue;
    }
    size_t group = 0;
    bool numeric = std::all_of(name.begin(), name.end(), [](char d) { return std::isdigit(d); });
    // The limit of three digits keeps the number small; longer ones expand to nothing, like names
    // that aren't numeric.
    if (numeric && name.size() < 4) {
      for (char d : name) group = group * 10 + static_cast<size_t>(d - '0');
      // A group that took no part in the match has a null data pointer and adds nothing.
      if (group < groups.size() && groups[group].data()) out.append(groups[group]);
    }
    // One short of the end, because the loop's own increment moves past the reference.
    i = end - 1;
  }
  return out;
}

// Every match of `re` in `text` replaced, or nothing when none matches.
std::optional<std::string> replaceAll(const re2::RE2& re, std::string_view text,
                                      std::string_view replacement) {
  // One extra slot, as index 0 holds the whole match.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  std::string out;
  // `pos` is where the next search starts and `copied` is how much of `text` has been dealt with;
  // they part ways after an empty match.
  size_t pos = 0, copied = 0;
  bool matched = false;
  while (pos <= text.size() && re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups.data(),
                                        static_cast<int>(groups.size()))) {
    matched = true;
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(copied, start - copied));
    out += expand(replacement, groups);
    copied = end;
    // An empty match must still advance, or the search would find it forever. The character
    // stepped over is copied in the next round: `x*` replaced by "-" in "ab" gives "-a-b-".
    pos = end == start ? end + 1 : end;
  }
  if (!matched) return std::nullopt;
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

}  // namespace

base::Result<void> validateServiceNameArgument(const cmdline::Command& /*cmd*/,
                                               const cmdline::Args& args) {
  if (args.empty()) return base::failf("please specify a service name");
  if (args.size() > 1) return base::failf("unexpected argument after service name: {}", args[1]);
  return command::validateServiceNameAsDNS1123Label(args[0]);
}

base::Result<deployment::v1alpha1::TovraService> getNonDeletedService(
    const client::ConfiguredK8sClient& k8s, std::string_view name) {
  auto service = k8s.GetTovraService(name);
  if (!service) {
    if (k8s::IsNotFound(service.error()))
      return base::failf("unable to find service named '{}'", name);
    return base::fail(base::wrapf(service.error(), "unable to load service '{}': {}", name));
  }
  // A soft-deleted service can still be fetched, so a successful lookup alone doesn't prove it is
  // usable.
  if (service->spec.softDeleted) return base::failf("service '{}' is deleted", name);
  return service;
}

base::Result<void> verifyServiceRunning(const client::ConfiguredK8sClient& k8s,
                                        std::string_view name) {
  auto service = TRY(getNonDeletedService(k8s, name));
  std::string summary = service.status.summary.empty() ? "Unknown" : service.status.summary;
  // A service in the middle of an update passes as running. An empty summary has become "Unknown"
  // by now and is refused.
  if (summary == "Ready" || summary == "UpdateInProgress") return {};
  return base::failf("tovra service '{}' is not running. The current status is {}", name, summary);
}

// Built once, on the first call. With this rule, "couldn't find key TOKEN in Secret ns/as-web"
// becomes "couldn't find key TOKEN in Secret web".
const std::vector<transformRule>& transformRules() {
  static const std::vector<transformRule> rules = {{
      .pattern = fmt::format(R"(couldn't find key (\S+) in Secret [\w-]+/{}(\S+))", "as-"),
      .replacement = "couldn't find key $1 in Secret $2",
  }};
  return rules;
}

void transformContainerStateMsg(k8s::ContainerState& state) {
  if (!state.waiting) return;
  for (const transformRule& rule : transformRules()) {
    re2::RE2 re(rule.pattern, re2::RE2::Quiet);
    // A pattern that doesn't compile is passed over, and the Quiet option keeps RE2 from logging
    // it.
    if (!re.ok()) continue;
    if (auto replaced = replaceAll(re, state.waiting->message, rule.replacement)) {
      state.waiting->message = std::move(*replaced);
      // Stops at the first rule that matched, so later rules never see a rewritten message.
      return;
    }
  }
}

}  // namespace tovra::cmd
