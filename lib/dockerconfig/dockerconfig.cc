#include "lib/dockerconfig/dockerconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/depth.h"
#include "lib/base/read.h"

namespace dockerconfig {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr const char* kHelpersKey = "credHelpers";
// The most the engine's configuration file may take.
constexpr std::size_t kMaxConfigFile = 4 << 20;

base::Result<json> parse(const std::string& filename, const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  if (auto deep = base::CheckJSONDepth(text); !deep)
    return base::failf("{}: {}", filename, deep.error().text());
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) return base::failf("{}: the document is not a JSON object", filename);
    return doc;
  } catch (const json::exception& e) {
    return base::failf("{}: {}", filename, e.what());
  }
}

// The engine's own layout: members on lines of their own, indented by tabs.
constexpr const char* kIndent = "\t";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A member of an object where it stands in the document's text.
struct RawMember {
  std::string key{};  // decoded
  size_t begin = 0, keyEnd = 0, valueBegin = 0, valueEnd = 0;
};

struct RawObject {
  size_t begin = 0, end = 0;  // the "{" and one past the "}"
  std::vector<RawMember> members{};
};

// The reader of the spans below runs on a document the JSON parser has already accepted, so
// it only has to find where each piece ends.
class Spans {
 public:
  explicit Spans(std::string_view text) : text_(text) {}

  size_t skipBlanks(size_t i) const {
    while (i < text_.size() && blank(text_[i])) ++i;
    return i;
  }

  // One past the closing quote of the string that starts at `i`.
  size_t skipString(size_t i) const {
    for (++i; i < text_.size() && text_[i] != '"'; ++i)
      if (text_[i] == '\\') ++i;
    return i + 1;
  }

  // One past the value that starts at `i`; nesting is counted, not recursed into.
  size_t skipValue(size_t i) const {
    if (text_[i] == '"') return skipString(i);
    if (text_[i] != '{' && text_[i] != '[') {
      while (i < text_.size() && !blank(text_[i]) && text_[i] != ',' && text_[i] != '}' &&
             text_[i] != ']')
        ++i;
      return i;
    }
    size_t depth = 0;
    while (i < text_.size()) {
      char c = text_[i];
      if (c == '"') {
        i = skipString(i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) break;
    }
    return i;
  }

  // The object that starts at `i`, with its members in document order.
  RawObject object(size_t i) const {
    RawObject out{.begin = i};
    i = skipBlanks(i + 1);
    while (text_[i] != '}') {
      RawMember m{.begin = i, .keyEnd = skipString(i)};
      m.key = json::parse(text_.substr(m.begin, m.keyEnd - m.begin)).get<std::string>();
      m.valueBegin = skipBlanks(skipBlanks(m.keyEnd) + 1);  // past the ":"
      m.valueEnd = skipValue(m.valueBegin);
      out.members.push_back(std::move(m));
      i = skipBlanks(out.members.back().valueEnd);
      if (text_[i] == ',') i = skipBlanks(i + 1);
    }
    out.end = i + 1;
    return out;
  }

  std::string_view text(size_t begin, size_t end) const { return text_.substr(begin, end - begin); }

  // The blanks that open the line on which `i` stands.
  std::string_view indentOf(size_t i) const {
    size_t start = text_.rfind('\n', i);
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t end = start;
    while (end < i && (text_[end] == ' ' || text_[end] == '\t')) ++end;
    return text(start, end);
  }

 private:
  std::string_view text_;
};

// The member that takes effect for `key`: the last one, as the engine reads it.
const RawMember* effective(const RawObject& o, std::string_view key) {
  const RawMember* found = nullptr;
  for (const RawMember& m : o.members)
    if (m.key == key) found = &m;
  return found;
}

// `s` as a JSON string; bytes that are not UTF-8 become U+FFFD rather than an exception.
std::string jsonString(std::string_view s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member written by this program: the key as a JSON string, then its value's text.
std::string member(std::string_view key, std::string_view colon, std::string_view value) {
  return jsonString(key) + std::string(colon) + std::string(value);
}

// A new object of `members` (each one "key": value), laid out on lines one level below
// `indent`, or on one line.
std::string freshObject(const std::vector<std::string>& members, bool lines,
                        std::string_view indent) {
  if (members.empty()) return "{}";
  // One level is the indent itself when it is made of spaces, else a tab.
  std::string unit = !indent.empty() && indent.find('\t') == std::string_view::npos
                         ? std::string(indent)
                         : std::string(kIndent);
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    if (lines) out += "\n" + std::string(indent) + unit;
    out += members[i];
  }
  if (lines) out += "\n" + std::string(indent);
  return out + "}";
}

// The text of object `o` with each key of `set` given its value text: a member that is there
// keeps its key, place and layout and gets the new value; a new one follows the last member,
// set apart from it as that one is from what stands before it.
std::string setMembers(const Spans& spans, const RawObject& o,
                       const std::vector<std::pair<std::string, std::string>>& set, bool lines,
                       std::string_view indent) {
  struct Splice {
    size_t begin, end;
    std::string text;
  };
  std::vector<Splice> splices;
  std::vector<std::pair<std::string, std::string>> added;
  for (const auto& [key, value] : set) {
    if (const RawMember* m = effective(o, key))
      splices.push_back({m->valueBegin, m->valueEnd, value});
    else
      added.emplace_back(key, value);
  }
  if (!added.empty() && o.members.empty()) {
    std::vector<std::string> members;
    for (const auto& [key, value] : added)
      members.push_back(member(key, lines ? ": " : ":", value));
    return freshObject(members, lines, indent);
  }
  if (!added.empty()) {
    const RawMember& last = o.members.back();
    size_t before = last.begin;
    while (blank(spans.text(before - 1, before)[0])) --before;
    std::string gap(spans.text(before, last.begin));
    std::string_view colon = spans.text(last.keyEnd, last.valueBegin);
    // A lone member has no separator to copy; a blank after its colon says how airy it is.
    if (o.members.size() == 1 && gap.empty() && colon.find(' ') != std::string_view::npos)
      gap = " ";
    std::string text;
    for (const auto& [key, value] : added) text += "," + gap + member(key, colon, value);
    splices.push_back({last.valueEnd, last.valueEnd, std::move(text)});
  }
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
  std::string out;
  size_t at = o.begin;
  for (const Splice& sp : splices) {
    out += spans.text(at, sp.begin);
    out += sp.text;
    at = sp.end;
  }
  return out + std::string(spans.text(at, o.end));
}

// The text of the credential helpers' object that `old` (when there is one) becomes. Helpers
// that stay as they were keep their text as written.
std::string helpersValue(const Spans& spans, const RawMember* old,
                         const std::map<std::string, std::string>& wanted, bool lines,
                         std::string_view indent) {
  std::string colon = lines ? ": " : ":";
  if (!old || !spans.text(old->valueBegin, old->valueEnd).starts_with('{')) {
    std::vector<std::string> members;
    for (const auto& [host, helper] : wanted)
      members.push_back(member(host, colon, jsonString(helper)));
    return freshObject(members, lines, indent);
  }
  RawObject inner = spans.object(old->valueBegin);
  auto same = [&](const RawMember& m) {
    auto want = wanted.find(m.key);
    return want != wanted.end() &&
           json::parse(spans.text(m.valueBegin, m.valueEnd)) == json(want->second);
  };
  bool removed = false;
  for (const RawMember& m : inner.members) removed = removed || !wanted.contains(m.key);
  if (!removed) {
    std::vector<std::pair<std::string, std::string>> set;
    for (const auto& [host, helper] : wanted) {
      const RawMember* m = effective(inner, host);
      if (!m || !same(*m)) set.emplace_back(host, jsonString(helper));
    }
    return setMembers(spans, inner, set, lines, indent);
  }
  // Some host loses its helper: the object is written anew from the members that stay.
  std::vector<std::string> members;
  std::set<std::string> written;
  for (const RawMember& m : inner.members) {
    if (!wanted.contains(m.key) || &m != effective(inner, m.key)) continue;
    members.push_back(
        same(m) ? std::string(spans.text(m.begin, m.valueEnd))
                : member(m.key, spans.text(m.keyEnd, m.valueBegin), jsonString(wanted.at(m.key))));
    written.insert(m.key);
  }
  for (const auto& [host, helper] : wanted)
    if (!written.contains(host)) members.push_back(member(host, colon, jsonString(helper)));
  return freshObject(members, lines, indent);
}

// `text` with its credential helpers set to `wanted`. Everything outside the helpers' object
// stays byte for byte: keys this program does not own keep their numbers, escapes and order.
std::string withHelpers(const std::string& text, const std::map<std::string, std::string>& wanted) {
  Spans spans(text);
  // The parser passes over a byte order mark at the start, and so does this reader.
  size_t start = std::string_view(text).starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  RawObject top = spans.object(spans.skipBlanks(start));
  const RawMember* old = effective(top, kHelpersKey);
  bool lines = text.find('\n') != std::string::npos || top.members.empty();
  // The helpers' members go one level below the line of their key.
  std::string_view indent = old                   ? spans.indentOf(old->begin)
                            : top.members.empty() ? std::string_view(kIndent)
                                                  : spans.indentOf(top.members.back().begin);
  std::string helpers = helpersValue(spans, old, wanted, lines, indent);
  return text.substr(0, top.begin) + setMembers(spans, top, {{kHelpersKey, helpers}}, lines, "") +
         text.substr(top.end);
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

// The file's text; none when it is missing.
base::Result<std::optional<std::string>> readText(const std::string& filename) {
  struct stat st;
  if (stat(filename.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::failf("open {}: {}", filename, std::strerror(errno));
  auto text = base::ReadAtMost(fd, kMaxConfigFile);
  close(fd);
  if (!text) return base::fail(base::wrapf(text.error(), "read {}: {}", filename));
  return std::move(*text);
}

}  // namespace

std::string Dir(const std::string& dockerConfigVariable, const std::string& home) {
  if (!dockerConfigVariable.empty()) return dockerConfigVariable;
  return (fs::path(home) / ".docker").string();
}

base::Result<ConfigFile> Load(const std::string& dir) {
  ConfigFile file{.Filename = (fs::path(dir) / "config.json").string()};
  auto text = TRY(readText(file.Filename));
  if (!text) return file;
  file.found = true;
  json doc = TRY(parse(file.Filename, *text));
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
  file.document = std::move(*text);
  return file;
}

base::Result<void> Save(const ConfigFile& file) {
  TRY(parse(file.Filename, file.document));
  bool empty = file.document.find_first_not_of(" \t\r\n") == std::string::npos;
  std::string text;
  try {
    text = empty ? withHelpers("{}", file.CredentialHelpers) + "\n"
                 : withHelpers(file.document, file.CredentialHelpers);
  } catch (const json::exception& e) {
    // The reader of the text goes by what the parser accepted; should the two ever differ,
    // the file is left alone.
    return base::failf("{}: {}", file.Filename, e.what());
  }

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
  // Another program (the engine's own login) may have written the file since it was read: its
  // change is not written over.
  if (result) {
    auto now = readText(file.Filename);
    if (!now)
      result = base::fail(now.error());
    else if (now->has_value() != file.found || (file.found && **now != file.document))
      result = base::failf("{} changed since it was read: nothing was written", file.Filename);
  }
  if (result && rename(temporary.c_str(), target.c_str()) != 0)
    result = base::failf("rename {} {}: {}", temporary, target.string(), std::strerror(errno));
  if (!result) unlink(temporary.c_str());
  return result;
}

}  // namespace dockerconfig
