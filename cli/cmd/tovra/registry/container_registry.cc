/*
 * Provides the `container-registry` commands, which list images and tags, delete images and show
 * the regions with their registry hosts. Each image command takes a host from a flag or argument
 * and compares it with the hosts of the user's regions before it sends a request there, because
 * the requests carry credentials. Replies pass through shared helpers that bound, parse and
 * type-check them, and are then printed as records. Listing tags takes two requests, one for a
 * token and one that presents it.
 */
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/cmd/tovra/cmdutil/command_options.h"
#include "cli/cmd/tovra/regions/region.h"
#include "cli/cmd/tovra/registry/container_registry.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/http.h"
#include "cli/internal/client/users.h"
#include "cli/internal/names/names.h"
#include "cli/internal/printer/printer.h"
#include "cli/internal/printer/records.h"
#include "cli/internal/util/json_member.h"
#include "lib/base/depth.h"
#include "lib/http/http.h"
#include "lib/strconv/strconv.h"
#include "tovra/users/v1alpha/users.pb.h"

namespace tovra::cmd {
namespace {

using json = nlohmann::json;

// The registry hosts of the user's regions.
base::Result<std::set<std::string>> knownHosts(App& app) {
  // The empty organization name sets no filter, so the hosts of all regions returned for the user
  // count.
  return registryHosts(
      TRY(client::Users(*TRY(app.managementClient())).ListRegions(names::OrganizationName{})));
}

std::string joinHosts(const std::set<std::string>& hosts) {
  return fmt::format("{}", fmt::join(hosts, ", "));
}

// The most values a reply of the registry may hold: a parsed value costs many times its text,
// and a list of this many images or tags is far longer than any registry keeps.
constexpr std::size_t kMaxReplyValues = std::size_t(1) << 20;

// Returns a JSON object or an error and lets no parser exception out. textMember and textsMember
// can therefore look up members without checking the document first.
base::Result<json> decodeReply(const std::string& body) {
  // The values are counted before the parse, since json::parse builds the whole tree in memory and
  // a check after it would come too late.
  if (auto size = base::CheckJSONSize(body, kMaxReplyValues); !size)
    return base::failf("invalid reply from the registry: {}", size.error().text());
  try {
    json doc = json::parse(body);
    // Valid JSON of another kind, such as [] or "ok", is refused as well.
    if (!doc.is_object())
      return base::failf("invalid reply from the registry: {}", strconv::Snippet(body));
    return doc;
  } catch (const json::exception& e) {
    // The parser's message ends with the token it last read, which may be most of the reply.
    return base::failf("{}", strconv::Shorten(e.what(), strconv::kSnippetSize));
  }
}

// A null member gives an empty string and a value of another type an error. A caller that cannot
// do without the text has to test for empty itself, as delete-image does.
base::Result<std::string> textMember(const json& doc, std::string_view key) {
  json v = util::jsonMember(doc, key);
  if (v.is_null()) return std::string();
  if (!v.is_string()) return base::failf("invalid reply from the registry: \"{}\"", key);
  return v.get<std::string>();
}

// A null member gives an empty list. One item that is not a string rejects the whole reply, so the
// user is never shown a list that was silently shortened.
base::Result<std::vector<std::string>> textsMember(const json& doc, std::string_view key) {
  json v = util::jsonMember(doc, key);
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::failf("invalid reply from the registry: \"{}\"", key);
  for (const json& item : v) {
    if (!item.is_string()) return base::failf("invalid reply from the registry: \"{}\"", key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Each "/"-separated segment of `path` escaped, the separators kept.
std::string escapePath(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // For "org/app" the rounds take 3 characters from 0, then the rest from 4. In the last round
    // `slash` is npos, and the length npos - start is cut by substr to what is left.
    out += http::Escape(path.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

// Exactly one of the two flags must be given: a whole host, or one repository path on a host.
struct listImagesOptions : commandOptions {
  using commandOptions::commandOptions;
  std::string hostname, repository;

  void addFlags(cmdline::FlagSet& flags) {
    flags.StringVar(hostname, "hostname", 0, "",
                    "list all images in a specific container registry host. e.g. "
                    "'gcp-us-east1.registry.tovra.io'");
    flags.StringVar(repository, "repository", 0, "",
                    "list all images in a specific repository, no recursion down. e.g. "
                    "'gcp-us-east1.registry.tovra.io/my-org/my-project'");
  }

  base::Result<void> run(Command&, const Args&) {
    // Fetched before the flags are checked because the messages below list the hosts. Without any
    // region, that error comes ahead of a complaint about the flags.
    std::set<std::string> hosts = TRY(knownHosts(app));
    if (hostname.empty() && repository.empty())
      return base::failf(
          "please input the parameter '--hostname <hostname>' from the following host list "
          "[{}], or input the parameter '--repository <repository>'",
          joinHosts(hosts));
    if (!hostname.empty() && !repository.empty())
      return base::failf(
          "the parameter '--hostname <hostname>' cannot work with the parameter "
          "'--repository <repository>'");
    std::string host = hostname, path;
    if (!repository.empty()) {
      std::string trimmed = repository;
      if (trimmed.ends_with('/')) trimmed.pop_back();
      // Parts are one more than slashes: host/org has 2 and host/org/project has 3. One '/' at the
      // end is not counted, so host/org/ has 2 as well.
      size_t parts = 1 + std::count(trimmed.begin(), trimmed.end(), '/');
      if (parts != 2 && parts != 3)
        return base::failf(
            "repository should be in syntax '<hostname>/<org>/<project>' or "
            "'<hostname>/<user>/<project>' or '<hostname>/<org>'");
      host = trimmed.substr(0, trimmed.find('/'));
      // The path is cut from the flag as given and starts with its slash: "h.test/org" gives
      // "/org", and "h.test/org/" gives "/org/".
      path = repository.substr(host.size());
    }
    // The comparison is exact and has to stay ahead of the request below, which sends the registry
    // credentials to this host.
    if (!hosts.contains(host)) {
      if (!repository.empty())
        return base::failf("the repository '{}' is invalid. It needs to start with the host [{}]",
                           repository, joinHosts(hosts));
      return base::failf("the host '{}' is invalid. Please try [{}]", host, joinHosts(hosts));
    }
    std::string url = "https://" + host + "/management/list";
    // The path is a query value here, so it is escaped in one piece and not segment by segment as
    // in escapePath.
    if (!repository.empty()) url += "?path=" + http::Escape(path);
    json reply = TRY(decodeReply(TRY(TRY(app.httpClient())->TCRBasicAuthRequest("GET", url))));
    return app.print().Object(printer::ListImagesResp{TRY(textsMember(reply, "images"))});
  }
};

// The one argument of list-tags and delete-image: "host/owner/project/...".
base::Result<void> validateImageArgs(const Args& args) {
  if (args.empty()) return base::failf("please specify an image name");
  if (args.size() > 1) return base::failf("unexpected argument: {}", args[1]);
  // host/owner/project has the two slashes required, host/project only one. The run methods rely
  // on this: they cut the argument at its first slash and would have nothing to cut without one.
  if (std::count(args[0].begin(), args[0].end(), '/') < 2)
    return base::failf(
        "invalid image path: {}. Please check available image paths with 'tovra "
        "container-registry list --hostname <hostname>'",
        args[0]);
  return {};
}

// The registry credentials go only to a registry of the user's regions.
base::Result<void> checkImageHost(App& app, const std::string& host) {
  std::set<std::string> hosts = TRY(knownHosts(app));
  // Hosts are compared as exact text, so a host written with a port or in another letter case than
  // the region's is unknown.
  if (!hosts.contains(host))
    return base::failf(
        "the image hostname '{}' is unknown. The following is a list of known TCR hostnames, [{}]",
        host, joinHosts(hosts));
  return {};
}

// Basic authentication is used only to obtain a token, whose scope is pulling from this one
// repository. The tag request then presents that token instead of the credentials.
struct listTagsOptions : commandOptions {
  using commandOptions::commandOptions;

  base::Result<void> validate(Command&, const Args& args) { return validateImageArgs(args); }
  base::Result<void> run(Command&, const Args& args) {
    const std::string& image = args[0];
    std::string host = image.substr(0, image.find('/'));
    // Skips the slash after the host: "h.test/org/app" gives the host "h.test" and the repository
    // "org/app".
    std::string repository = image.substr(host.size() + 1);
    // Must stay ahead of both requests, since the first carries the credentials and the second the
    // token.
    TRY(checkImageHost(app, host));
    std::string authURL = "https://" + host +
                          "/auth?service=tovra-container-registry-authorization&scope=" +
                          http::Escape("repository:" + repository + ":pull");
    json auth = TRY(decodeReply(TRY(TRY(app.httpClient())->TCRBasicAuthRequest("GET", authURL))));
    std::string token = TRY(textMember(auth, "Token"));
    // Here the repository is part of the URL's path, so its slashes have to remain separators; in
    // the scope above it is a query value and is escaped whole.
    std::string url = "https://" + host + "/v2/" + escapePath(repository) + "/tags/list";
    json reply = TRY(decodeReply(TRY(TRY(app.httpClient())->BearerAuthRequest(url, token))));
    // A null tag list is printed as an empty one and is no error.
    return app.print().Object(printer::ListTagsResp{.Name = TRY(textMember(reply, "name")),
                                                    .Tags = TRY(textsMember(reply, "tags"))});
  }
};

struct deleteImageOptions : commandOptions {
  using commandOptions::commandOptions;

  base::Result<void> validate(Command&, const Args& args) { return validateImageArgs(args); }
  base::Result<void> run(Command&, const Args& args) {
    const std::string& image = args[0];
    std::string host = image.substr(0, image.find('/'));
    // Unlike in list-tags the leading slash stays, and so does a tag: "h.test/org/app:v1" gives
    // "/org/app:v1".
    std::string path = image.substr(host.size());
    // Comes before the URL is built and sent, so an unknown host receives neither the credentials
    // nor a delete request.
    TRY(checkImageHost(app, host));
    // Without a tag the registry deletes every tag of the image, unasked.
    std::string url = "https://" + host + "/management/delete?path=" + http::Escape(path);
    json reply = TRY(decodeReply(TRY(TRY(app.httpClient())->TCRBasicAuthRequest("DELETE", url))));
    std::string deleted = TRY(textMember(reply, "image"));
    // A reply that names no image confirms no deletion.
    if (deleted.empty()) return base::failf("invalid reply from the registry: no \"image\"");
    return app.print().Object(printer::DeleteImageResp{std::move(deleted)});
  }
};

// Serves both `list` and `print`, which therefore give the same output. No heading is passed, so
// the table stands alone.
base::Result<void> printContainerRegistryPath(App& app, const Args&) {
  auto regions =
      TRY(client::Users(*TRY(app.managementClient())).ListRegions(names::OrganizationName{}));
  return printRegions(app, regions);
}

}  // namespace

Command containerRegistryCommand(App& app) {
  Command cmd({
      .use = "container-registry",
      .aliases = {"cr"},
      .shortHelp = "Manage the Tovra Container Registry.",
      .longHelp = "The Tovra Container Registry (TCR) can be used by all Tovra users to deploy "
                  "services and is available in all Tovra regions.",
  });
  cmd.AddCommand(newCommand<listImagesOptions>(
      app, {.use = "list-images",
            .aliases = {"list-image"},
            .shortHelp = "list images from the Tovra Container Registry."}));
  // The usage text promises one IMAGE and validateImageArgs enforces it, so a change to one needs
  // a change to the other.
  cmd.AddCommand(newCommand<listTagsOptions>(
      app, {.use = "list-tags IMAGE",
            .aliases = {"list-tag"},
            .shortHelp = "list all images tags.",
            .longHelp = "Display all tags of the image IMAGE. List the images first with "
                        "'tovra container-registry list-images'."}));
  cmd.AddCommand(newCommand<deleteImageOptions>(
      app, {.use = "delete-image <image>[:<tag>]",
            .shortHelp = "delete image from the Tovra Container Registry. If no tag is provided, "
                         "it deletes all tags"}));
  cmd.AddCommand(plainCommand(
      app, {.use = "list", .shortHelp = "List the Tovra Container Registry and region."},
      printContainerRegistryPath));
  cmd.AddCommand(plainCommand(
      app, {.use = "print", .shortHelp = "Print the path of the Tovra Container Registry."},
      printContainerRegistryPath));
  return cmd;
}

}  // namespace tovra::cmd
