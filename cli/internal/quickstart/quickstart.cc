#include "cli/internal/quickstart/quickstart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/printer/format.h"
#include "cli/internal/util/deployment.h"
#include "cli/internal/util/json_member.h"
#include "lib/base/depth.h"
#include "lib/http/http.h"

namespace tovra::quickstart {
namespace {

using json = nlohmann::json;

// Samples are small projects: these bound what a wrong or hostile archive can cost.
constexpr size_t kMaxCatalogue = 4 << 20;
constexpr size_t kMaxArchive = 64 << 20;
constexpr uint64_t kMaxUnpacked = 256 << 20;
// Empty entries cost next to nothing in the archive and a file each on the disk.
constexpr zip_int64_t kMaxEntries = 10'000;
constexpr auto kCatalogueTime = std::chrono::seconds(10);
constexpr auto kArchiveTime = std::chrono::minutes(10);

base::Result<std::string> fetch(const std::string& address, const std::string& caFile, size_t limit,
                                std::chrono::milliseconds timeout) {
  http::Reply reply = TRY(http::Fetch(
      {.url = address, .caFile = caFile, .proxy = http::Proxy::FromEnvironment, .timeout = timeout},
      limit));
  if (reply.code != 200) return base::failf("unable to fetch {}: {}", address, reply.status);
  return std::move(reply.body);
}

base::Result<std::string> text(const json& doc, std::string_view key) {
  json v = util::jsonMember(doc, key);
  if (v.is_null()) return std::string();
  if (!v.is_string()) return base::failf("invalid quickstart catalogue: \"{}\" is not a text", key);
  return v.get<std::string>();
}

// Lexically cleaned, without a trailing "/": "a/./b/../c/" is "a/c".
std::string cleanPath(const std::string& path) {
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s.empty() ? "." : s;
}

// Whether the cleaned path `target` lies strictly below the cleaned folder `root`; "." is
// the current folder, whose cleaned children carry no "./" prefix.
bool below(const std::string& root, const std::string& target) {
  if (root == ".")
    return target != "." && target != ".." && !target.starts_with("../") &&
           !target.starts_with('/');
  return target.starts_with(root == "/" ? root : root + "/") && target != root;
}

// The part of `target` below `root`, for a `target` that `below` accepted.
std::string belowPart(const std::string& root, const std::string& target) {
  if (root == ".") return target;
  return target.substr(root == "/" ? 1 : root.size() + 1);
}

// The folder that holds the cleaned path `path`: "" for a name without a folder.
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

struct Entry {
  std::string name{};
  std::string target{};
  bool directory = false;
  mode_t mode = 0;
  std::string content{};
};

std::string zipError(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// The whole content of entry `index`, at most `limit` bytes.
base::Result<std::string> readZipFile(zip_t* za, zip_uint64_t index, uint64_t limit) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(za, index, 0),
                                                          zip_fclose);
  if (!file) return base::failf("{}", zipError(za));
  std::string content;
  char buffer[64 * 1024];
  while (true) {
    zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) return base::failf("{}", zip_error_strerror(zip_file_get_error(file.get())));
    if (n == 0) return content;
    if (content.size() + static_cast<uint64_t>(n) > limit)
      return base::failf("the sample unpacks to more than {} bytes", kMaxUnpacked);
    content.append(buffer, static_cast<size_t>(n));
  }
}

// The first name that two entries share; libzip only says that there is one.
std::string repeatedName(zip_t* za) {
  std::unordered_set<std::string_view> seen;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (name && !seen.insert(name).second) return name;
  }
  return "";
}

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

// The archive in `body` opened with `flags`; on failure `code` holds libzip's error code.
base::Result<Archive> openWith(const std::string& body, int flags, int& code) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(body.data(), body.size(), 0, &error);
  zip_t* opened = source ? zip_open_from_source(source, flags, &error) : nullptr;
  code = opened ? ZIP_ER_OK : error.zip_err;
  std::string why = opened ? "" : zip_error_strerror(&error);
  zip_error_fini(&error);
  if (!opened) {
    if (source) zip_source_free(source);
    return base::failf("{}", why);
  }
  return Archive(opened, zip_discard);
}

// The little-endian number of `size` bytes at `at` of `data`, which holds them.
uint64_t littleEndian(std::string_view data, size_t at, size_t size) {
  uint64_t n = 0;
  for (size_t i = size; i-- > 0;) n = n << 8 | static_cast<unsigned char>(data[at + i]);
  return n;
}

// The largest number of entries that any end record in the archive's last 64 KiB declares,
// zip64 ones included. libzip sets memory aside for every entry an end record declares while
// it opens the archive, so the limit is checked on these numbers before it does.
uint64_t declaredEntries(std::string_view zip) {
  constexpr size_t kEnd = 22, kLocator = 20, kEnd64 = 56;
  if (zip.size() < kEnd) return 0;
  // The end record is followed by a comment of at most 65535 bytes; libzip looks as far back
  // as a zip64 locator before the earliest such record.
  constexpr size_t kWindow = 0xFFFF + kLocator;
  size_t lowest = zip.size() - kEnd > kWindow ? zip.size() - kEnd - kWindow : 0;
  uint64_t most = 0;
  for (size_t at = zip.size() - kEnd + 1; at-- > lowest;) {
    if (littleEndian(zip, at, 4) != 0x06054b50) continue;
    most = std::max({most, littleEndian(zip, at + 8, 2), littleEndian(zip, at + 10, 2)});
    if (at < kLocator || littleEndian(zip, at - kLocator, 4) != 0x07064b50) continue;
    uint64_t end64 = littleEndian(zip, at - kLocator + 8, 8);
    if (zip.size() < kEnd64 || end64 > zip.size() - kEnd64 ||
        littleEndian(zip, end64, 4) != 0x06064b50)
      continue;
    most = std::max({most, littleEndian(zip, end64 + 24, 8), littleEndian(zip, end64 + 32, 8)});
  }
  return most;
}

base::Result<void> checkCount(uint64_t entries) {
  if (entries > static_cast<uint64_t>(kMaxEntries))
    return base::failf("the sample has more than {} entries", kMaxEntries);
  return {};
}

base::Result<void> checkCount(zip_t* za) {
  return checkCount(static_cast<uint64_t>(zip_get_num_entries(za, 0)));
}

// The archive in `body`, its whole structure and the number of its entries checked.
base::Result<Archive> openArchive(const std::string& body) {
  TRY(checkCount(declaredEntries(body)));
  int code = ZIP_ER_OK;
  auto checked = openWith(body, ZIP_RDONLY | ZIP_CHECKCONS, code);
  if (checked) {
    TRY(checkCount(checked->get()));
    return checked;
  }
  if (code != ZIP_ER_EXISTS) return checked;
  // Two entries of one name: opened again without the check, to say which.
  Archive za = TRY(openWith(body, ZIP_RDONLY, code));
  TRY(checkCount(za.get()));
  return base::failf("the sample holds two entries named {}", repeatedName(za.get()));
}

// No two entries land on one path ("a/x", "a//x" and "a/./x" are one file), and no entry is a
// file where another needs a folder: either would leave one entry's content in place of
// another's, or stop the unpacking half-way.
base::Result<void> checkTargets(const std::vector<Entry>& entries, const std::string& root) {
  std::unordered_map<std::string_view, const Entry*> byTarget;
  for (const Entry& e : entries) {
    auto [seen, fresh] = byTarget.emplace(e.target, &e);
    if (!fresh)
      return base::failf("the sample holds two entries for {}: {} and {}",
                         belowPart(root, e.target), seen->second->name, e.name);
  }
  for (const Entry& e : entries) {
    for (std::string parent = parentOf(e.target); !parent.empty() && below(root, parent);
         parent = parentOf(parent)) {
      auto found = byTarget.find(parent);
      if (found != byTarget.end() && !found->second->directory)
        return base::failf("the sample holds {} both as a file and as a folder",
                           belowPart(root, parent));
    }
  }
  return {};
}

// Every entry of the archive, read and checked; nothing is written yet.
base::Result<std::vector<Entry>> readArchive(zip_t* za, const std::string& root) {
  std::vector<Entry> entries;
  uint64_t unpacked = 0;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(za, index, 0);
    if (!name) return base::failf("{}", zipError(za));
    Entry e{.name = name};
    e.directory = e.name.ends_with('/');
    e.target = cleanPath(root + "/" + e.name);
    if (e.name.starts_with('/') || !below(root, e.target)) return base::failf("invalid file path");
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) != 0)
      return base::failf("{}", zipError(za));
    mode_t mode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if (S_ISLNK(mode)) return base::failf("invalid file path: {} is a symbolic link", e.name);
    // Only the permission bits: no set-id or sticky bit comes from a download.
    e.mode = mode & 0777;
    if (e.mode == 0) e.mode = e.directory ? 0777 : 0666;
    if (!e.directory) {
      auto content = readZipFile(za, index, kMaxUnpacked - unpacked);
      if (!content) return base::failf("{}: {}", e.name, content.error().text());
      e.content = std::move(*content);
      unpacked += e.content.size();
    }
    entries.push_back(std::move(e));
  }
  TRY(checkTargets(entries, root));
  return entries;
}

// Creates `path` and its parents below `root`, each folder it makes added to `made` (when
// given); an existing symbolic link is never followed.
base::Result<void> makeDirectories(const std::string& root, const std::string& path,
                                   std::vector<std::string>* made = nullptr) {
  std::filesystem::path at = root;
  for (const auto& part : std::filesystem::path(belowPart(root, path))) {
    at /= part;
    struct stat st;
    if (lstat(at.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode))
        return base::failf("{}: a symbolic link is not followed", at.string());
      if (!S_ISDIR(st.st_mode)) return base::failf("{}: not a directory", at.string());
      continue;
    }
    if (mkdir(at.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return base::failf("mkdir {}: {}", at.string(), std::strerror(errno));
    }
    if (made) made->push_back(at.string());
  }
  return {};
}

// Creates the folder `path` and those above it that are missing, as the user named them (a
// symbolic link on the way is followed), each added to `made`.
base::Result<void> makeParents(const std::string& path, std::vector<std::string>& made) {
  std::vector<std::string> missing;
  struct stat st;
  for (std::string at = path; !at.empty() && stat(at.c_str(), &st) != 0; at = parentOf(at)) {
    if (errno != ENOENT) return base::failf("mkdir {}: {}", at, std::strerror(errno));
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0777) != 0 && errno != EEXIST)
      return base::failf("mkdir {}: {}", *it, std::strerror(errno));
    made.push_back(*it);
  }
  if (missing.empty() && !S_ISDIR(st.st_mode))
    return base::failf("mkdir {}: not a directory", path);
  return {};
}

// What each entry would meet in the existing folder `root`: a folder on its way and nothing or
// its own kind at its place. The messages are those the unpacking would give.
base::Result<void> checkExisting(const std::vector<Entry>& entries, const std::string& root) {
  const std::string top = root == "." ? "" : root == "/" ? "/" : root + "/";
  for (const Entry& e : entries) {
    std::string at = top;
    for (const auto& part : std::filesystem::path(belowPart(root, e.target))) {
      at += part.string();
      struct stat st;
      if (lstat(at.c_str(), &st) != 0) break;  // nothing below it either
      if (S_ISLNK(st.st_mode)) return base::failf("{}: a symbolic link is not followed", at);
      bool last = at == e.target;
      if (last && !e.directory && S_ISDIR(st.st_mode))
        return base::failf("{}: a folder, where the sample has a file", at);
      if (last && !e.directory && !S_ISREG(st.st_mode))
        return base::failf("{}: not a regular file", at);
      if ((!last || e.directory) && !S_ISDIR(st.st_mode))
        return base::failf("{}: not a directory", at);
      at += "/";
    }
  }
  return {};
}

base::Result<void> writeFile(const std::string& path, const Entry& e) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.mode);
  if (fd < 0) return base::failf("open {}: {}", e.target, std::strerror(errno));
  size_t done = 0;
  while (done < e.content.size()) {
    ssize_t n = write(fd, e.content.data() + done, e.content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return base::failf("write {}: {}", e.target, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return base::failf("close {}: {}", e.target, std::strerror(errno));
  return {};
}

// A new folder named `prefix` and six random letters, made 0777 less the file-creation mask.
base::Result<std::string> makeStaging(const std::string& prefix) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[arc4random_uniform(kLetters.size())];
    if (mkdir(name.c_str(), 0777) == 0) return name;
    if (errno != EEXIST) return base::failf("mkdir {}: {}", name, std::strerror(errno));
  }
  return base::failf("mkdir {}: {}", prefix, std::strerror(EEXIST));
}

// What an unpacking made, taken away again when it fails: the folder it unpacked into and the
// folders and files it has moved or made in their places so far.
struct Unpacking {
  ~Unpacking() {
    if (done) return;
    std::error_code ec;
    if (!staging.empty()) std::filesystem::remove_all(staging, ec);
    for (auto it = made.rbegin(); it != made.rend(); ++it) std::filesystem::remove(*it, ec);
  }
  std::string staging;
  // In the order made; folders before what they hold.
  std::vector<std::string> made;
  bool done = false;
};

// The path in the staging folder of `target`, a path below `root`.
std::string staged(const std::string& staging, const std::string& root, const std::string& target) {
  return staging + "/" + belowPart(root, target);
}

}  // namespace

std::string CatalogueURL(const util::Getenv& getenv) {
  return util::DocsURL(getenv) + "/_attachments/quickstart.json";
}

base::Result<ListQuickstartResp> ListQuickstart(const std::string& address,
                                                const std::string& caFile) {
  std::string body = TRY(fetch(address, caFile, kMaxCatalogue, kCatalogueTime));
  if (auto deep = base::CheckJSONDepth(body); !deep)
    return base::failf("invalid quickstart catalogue at {}: {}", address, deep.error().text());
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return base::failf("invalid quickstart catalogue at {}", address);
  ListQuickstartResp out{.BaseURL = TRY(text(doc, "base-url"))};
  json list = util::jsonMember(doc, "quickstarts");
  if (!list.is_null() && !list.is_array())
    return base::failf("invalid quickstart catalogue: \"quickstarts\" is not a list");
  for (const json& q : list.is_array() ? list : json::array()) {
    if (!q.is_object())
      return base::failf("invalid quickstart catalogue: a sample is not an object");
    out.Quickstarts.push_back({.ID = TRY(text(q, "id")),
                               .Language = TRY(text(q, "language")),
                               .Title = TRY(text(q, "title")),
                               .URL = TRY(text(q, "url")),
                               .Dir = TRY(text(q, "dir"))});
  }
  return out;
}

base::Result<Quickstart> Get(const std::string& id, const std::string& address,
                             const std::string& caFile) {
  ListQuickstartResp list = TRY(ListQuickstart(address, caFile));
  for (Quickstart q : list.Quickstarts) {
    if (q.ID != id) continue;
    q.URL = list.BaseURL + q.URL;
    return q;
  }
  return base::failf("quickstart not found: {}", id);
}

base::Result<void> UnzipFromURL(const std::string& address, const std::string& directory,
                                const std::string& caFile, std::ostream& out) {
  std::string body = TRY(fetch(address, caFile, kMaxArchive, kArchiveTime));
  Archive za = TRY(openArchive(body));
  const std::string root = cleanPath(directory);
  std::vector<Entry> entries = TRY(readArchive(za.get(), root));

  // The sample is unpacked into a folder of its own and then moved into place, so that a
  // failure leaves nothing of it: beside the output folder when that is new, so that one
  // rename puts it there; inside it when it exists, so that each file moves within one file
  // system.
  struct stat st;
  bool exists = lstat(root.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode) && stat(root.c_str(), &st) != 0)
    return base::failf("mkdir {}: {}", root, std::strerror(errno));
  if (exists && !S_ISDIR(st.st_mode)) return base::failf("mkdir {}: not a directory", root);
  if (exists) TRY(checkExisting(entries, root));
  Unpacking unpacking;
  std::string parent = parentOf(root);
  if (!exists && !parent.empty()) TRY(makeParents(parent, unpacking.made));
  std::string name = root.substr(parent.empty() ? 0 : parent == "/" ? 1 : parent.size() + 1);
  unpacking.staging = TRY(makeStaging(exists ? (root == "/" ? "/" : root + "/") + ".tovra-unpack-"
                                             : (parent.empty()  ? ""
                                                : parent == "/" ? "/"
                                                                : parent + "/") +
                                                   "." + name + ".tmp-"));
  const std::string& staging = unpacking.staging;

  for (const Entry& e : entries) {
    out << "unzipping file  " << printer::escapeAllControls(e.target) << "\n";
    std::string at = staged(staging, root, e.target);
    if (e.directory) {
      TRY(makeDirectories(staging, at));
      continue;
    }
    std::string folder = parentOf(at);
    if (folder != staging) TRY(makeDirectories(staging, folder));
    TRY(writeFile(at, e));
  }

  if (!exists) {
    if (rename(staging.c_str(), root.c_str()) != 0)
      return base::failf("rename {} {}: {}", staging, root, std::strerror(errno));
    unpacking.done = true;
    return {};
  }
  // Over an existing folder, which was checked to take every entry: each folder is made
  // where it is missing and each file put in its place.
  for (const Entry& e : entries) {
    if (e.directory) {
      TRY(makeDirectories(root, e.target, &unpacking.made));
      continue;
    }
    std::string folder = parentOf(e.target);
    if (!folder.empty() && folder != root) TRY(makeDirectories(root, folder, &unpacking.made));
    bool fresh = lstat(e.target.c_str(), &st) != 0;
    std::string from = staged(staging, root, e.target);
    if (rename(from.c_str(), e.target.c_str()) != 0)
      return base::failf("rename {} {}: {}", from, e.target, std::strerror(errno));
    if (fresh) unpacking.made.push_back(e.target);
  }
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  unpacking.done = true;
  return {};
}

}  // namespace tovra::quickstart
