#include "cli/internal/config/documents.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <ostream>

namespace tovra::config {
namespace {

// Reads nodes into the documents, keeping the first problem it meets and
// skipping the node that has it.
class Decoder {
 public:
  std::optional<std::string> problem;

  void text(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) return;  // a null leaves the default
    if (n.IsScalar()) {
      out = n.Scalar();
      return;
    }
    expected(n, "text");
  }

  void time(const YAML::Node& n, Time& out, std::string& written) {
    if (n.IsNull()) return;
    if (n.IsScalar()) {
      if (auto t = parseTimestamp(n.Scalar())) {
        out = *t;
        if (*t == Time::max() || *t == Time::min()) written = n.Scalar();
        return;
      }
    }
    expected(n, "a timestamp");
  }

  void values(const YAML::Node& n, ValueMap& out) {
    mapping(n, [&](const std::string& key, const YAML::Node& v) {
      if (v.IsNull()) {
        out[key] = "";
      } else if (v.IsScalar()) {
        out[key] = v.Scalar();
      } else {
        expected(v, "text");
      }
    });
  }

  template <class F>
  void mapping(const YAML::Node& n, F&& each) {
    if (n.IsNull()) return;
    if (!n.IsMap()) return expected(n, "a mapping");
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) {
        expected(it->first, "a text key");
        continue;
      }
      each(it->first.Scalar(), it->second);
    }
  }

  // Entries that are null are skipped.
  template <class T, class F>
  void sequence(const YAML::Node& n, std::vector<T>& out, F&& decodeEntry) {
    if (n.IsNull()) return;
    if (!n.IsSequence()) return expected(n, "a sequence");
    out.clear();
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (it->IsNull()) continue;
      if (!it->IsMap()) {
        expected(*it, "a mapping");
        continue;
      }
      T entry;
      decodeEntry(*it, entry);
      out.push_back(std::move(entry));
    }
  }

 private:
  void expected(const YAML::Node& n, std::string_view what) {
    if (problem) return;
    std::string_view found = n.IsMap() ? "a mapping" : n.IsSequence() ? "a sequence" : "text";
    YAML::Mark m = n.Mark();
    problem = fmt::format("line {}, column {}: expected {}, found {}", m.line + 1, m.column + 1,
                          what, found);
  }
};

void decodeContextConfig(Decoder& d, const YAML::Node& n, ContextConfig& c) {
  d.mapping(n, [&](const std::string& key, const YAML::Node& v) {
    if (key == "name") d.text(v, c.Name);
    if (key == "values") d.values(v, c.Values);
  });
}

void decodeProject(Decoder& d, const YAML::Node& n, CachedProject& p) {
  d.mapping(n, [&](const std::string& key, const YAML::Node& v) {
    if (key == "id") d.text(v, p.ID);
    if (key == "owner-id") d.text(v, p.OwnerID);
    if (key == "friendly-name") d.text(v, p.FriendlyName);
    if (key == "owner-friendly-name") d.text(v, p.OwnerFriendlyName);
    if (key == "owner-type") d.text(v, p.OwnerType);
    if (key == "expire-date") d.time(v, p.ExpireDate, p.ExpireDateWritten);
  });
}

void decodeOrganization(Decoder& d, const YAML::Node& n, CachedOrganization& o) {
  d.mapping(n, [&](const std::string& key, const YAML::Node& v) {
    if (key == "id") d.text(v, o.ID);
    if (key == "friendly-name") d.text(v, o.FriendlyName);
    if (key == "expire-date") d.time(v, o.ExpireDate, o.ExpireDateWritten);
  });
}

void decodeContextCache(Decoder& d, const YAML::Node& n, ContextCache& c) {
  d.mapping(n, [&](const std::string& key, const YAML::Node& v) {
    if (key == "name") d.text(v, c.Name);
    if (key == "values") d.values(v, c.Values);
    if (key == "project-cache")
      d.sequence(v, c.ProjectCache,
                 [&](const YAML::Node& e, CachedProject& p) { decodeProject(d, e, p); });
    if (key == "organization-cache")
      d.sequence(v, c.OrganizationCache,
                 [&](const YAML::Node& e, CachedOrganization& o) { decodeOrganization(d, e, o); });
  });
}

base::Result<YAML::Node> load(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    // The parser's message is only "bad file".
    return base::failf(
        "line {}, column {}: nesting deeper than the YAML parser reads (about 500 "
        "levels)",
        e.mark.line + 1, e.mark.column + 1);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::failf("{}", e.msg);
    return base::failf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  }
}

}  // namespace

// Matched by hand: compiling the equivalent pattern cost more than the rest
// of a cache save, which `version` makes on every run.
bool looksLikeNumberOrTime(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto digitOr_ = [&](char c) { return digit(c) || c == '_'; };
  auto hex = [&](char c) {
    return digitOr_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // The index past the run of `pred` from `i`.
  auto run = [&](size_t i, auto pred) {
    while (i < s.size() && pred(s[i])) ++i;
    return i;
  };
  auto allFrom = [&](size_t i, auto pred) { return i < s.size() && run(i, pred) == s.size(); };
  auto oneOf = [](std::string_view t, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
      if (t == w) return true;
    return false;
  };

  // Times: a date, then anything on the same line.
  if (s.size() >= 8 && run(0, digit) >= 4 && s[4] == '-') {
    size_t i = 5, j = run(i, digit);
    if ((j == i + 1 || j == i + 2) && j < s.size() && s[j] == '-' && j + 1 < s.size() &&
        digit(s[j + 1]) && s.find('\n', j + 1) == std::string_view::npos)
      return true;
  }
  if (oneOf(s, {".nan", ".NaN", ".NAN"})) return true;

  size_t b = s.empty() || (s[0] != '-' && s[0] != '+') ? 0 : 1;
  std::string_view r = s.substr(b);
  if (oneOf(r, {".inf", ".Inf", ".INF"})) return true;
  if (r.size() > 2 && r[0] == '0') {
    if (r[1] == 'x' || r[1] == 'X') return allFrom(b + 2, hex);
    if (std::string_view("oObB").find(r[1]) != std::string_view::npos)
      return allFrom(b + 2, digitOr_);
  }
  if (r.empty() || !(digit(r[0]) || r[0] == '.')) return false;

  // Decimal: digits with a fraction, or a fraction alone, then an exponent.
  size_t i = b;
  if (s[i] == '.') {
    i = run(i + 1, digitOr_);
    if (i == b + 1) return false;
  } else {
    i = run(i, digitOr_);
    size_t whole = i;
    // Base 60: groups of ":" and one or two digits (the first of two at most 5).
    while (i < s.size() && s[i] == ':') {
      size_t j = run(i + 1, digit);
      if (j == i + 2 || (j == i + 3 && s[i + 1] <= '5'))
        i = j;
      else
        return false;
    }
    if (i != whole) {
      if (i < s.size() && s[i] == '.') i = run(i + 1, digitOr_);
      return i == s.size();
    }
    if (i < s.size() && s[i] == '.') i = run(i + 1, digitOr_);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    return allFrom(j, digit);
  }
  return i == s.size();
}

namespace {

// Text that a YAML reader would take for a null, a boolean, a number or a
// time is quoted, so that it reads back as text in any reader.
bool needsQuotes(std::string_view s) {
  static constexpr std::array<std::string_view, 26> words = {
      "~",     "null", "Null", "NULL", "true", "True", "TRUE", "false", "False",
      "FALSE", "yes",  "Yes",  "YES",  "no",   "No",   "NO",   "on",    "On",
      "ON",    "off",  "Off",  "OFF",  "y",    "Y",    "n",    "N"};
  if (s.empty()) return true;
  for (std::string_view w : words)
    if (s == w) return true;
  return looksLikeNumberOrTime(s);
}

// Text that the emitter would write plain anyway, found without its scan of
// every character through composed patterns, which cost thousands of
// instructions a byte: a save of the cache on every `version` run spent most
// of its time there, on tokens and dates. Letters, digits and "._/+=@-~:"
// only, led by a letter, a digit, "_", "/" or ".", not ending in ":" and not
// one of the emitter's null words; anything else takes the emitter's own way.
bool plainAsIs(std::string_view s) {
  if (s.empty() || s == "null" || s == "Null" || s == "NULL") return false;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (!word(s.front()) && s.front() != '/' && s.front() != '.') return false;
  if (s.back() == ':') return false;
  for (char c : s)
    if (!word(c) && std::string_view("./+=@-~:").find(c) == std::string_view::npos) return false;
  return true;
}

// Written by the emitter as it stands: its writer for numbers puts what it is
// given through an output stream without looking at it.
struct Verbatim {
  std::string_view text;
  friend std::ostream& operator<<(std::ostream& os, const Verbatim& v) { return os << v.text; }
};

void emitScalar(YAML::Emitter& out, std::string_view s) {
  if (plainAsIs(s))
    out.WriteIntegralType(Verbatim{s});
  else
    out << std::string(s);
}

void emitText(YAML::Emitter& out, const std::string& s) {
  if (needsQuotes(s)) {
    out << YAML::DoubleQuoted << s;
    return;
  }
  emitScalar(out, s);
}

void emitKey(YAML::Emitter& out, std::string_view key) {
  out << YAML::Key;
  emitScalar(out, key);
  out << YAML::Value;
}

void emitField(YAML::Emitter& out, const char* key, const std::string& value) {
  emitKey(out, key);
  emitText(out, value);
}

// `written`: the text the time was read from, kept while it still reads as `t`.
void emitTime(YAML::Emitter& out, const char* key, Time t, const std::string& written) {
  emitKey(out, key);
  if (!written.empty() && parseTimestamp(written) == t)
    emitScalar(out, written);
  else
    emitScalar(out, formatTimestamp(t));
}

void emitValues(YAML::Emitter& out, const ValueMap& values) {
  emitKey(out, "values");
  if (values.empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  out << YAML::BeginMap;
  for (const auto& [key, value] : values) {
    out << YAML::Key;
    emitText(out, key);
    out << YAML::Value;
    emitText(out, value);
  }
  out << YAML::EndMap;
}

template <class T, class F>
void emitSequence(YAML::Emitter& out, const char* key, const std::vector<T>& items, F&& emitItem) {
  emitKey(out, key);
  if (items.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const T& item : items) {
    out << YAML::BeginMap;
    emitItem(item);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

base::Result<std::string> finish(const YAML::Emitter& out) {
  if (!out.good()) return base::failf("unable to encode yaml: {}", out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace

base::Result<ConfigData> parseConfigData(std::string_view text, ConfigData data) {
  YAML::Node root = TRY(load(text));
  Decoder d;
  d.mapping(root, [&](const std::string& key, const YAML::Node& v) {
    if (key == "version") d.text(v, data.Version);
    if (key == "contexts")
      d.sequence(v, data.Contexts,
                 [&](const YAML::Node& e, ContextConfig& c) { decodeContextConfig(d, e, c); });
    if (key == "current-context") d.text(v, data.CurrentContextName);
  });
  if (d.problem) return base::fail(base::Error(*d.problem));
  return data;
}

base::Result<CacheData> parseCacheData(std::string_view text, CacheData data) {
  YAML::Node root = TRY(load(text));
  if (!root.IsNull() && !root.IsMap())
    return base::failf("line {}: {}, not a mapping", root.Mark().line + 1,
                       root.IsSequence() ? "a sequence" : "text");
  if (root.IsMap()) {
    bool versioned = false;
    std::optional<YAML::Mark> otherKey;
    for (auto it = root.begin(); it != root.end(); ++it) {
      std::string_view key = it->first.IsScalar() ? it->first.Scalar() : std::string_view();
      if (key == "command-version") versioned = true;
      if (key != "command-version" && key != "contexts" && key != "check-expiration-date" &&
          !otherKey)
        otherKey = it->first.Mark();
    }
    // A file of ours names the version that wrote it; one that does not may still be an older
    // cache, when it holds nothing a cache does not.
    if (!versioned && otherKey)
      return base::failf("line {}: a key that no cache has", otherKey->line + 1);
  }
  Decoder d;
  d.mapping(root, [&](const std::string& key, const YAML::Node& v) {
    if (key == "command-version") d.text(v, data.CommandVersion);
    if (key == "contexts")
      d.sequence(v, data.Contexts,
                 [&](const YAML::Node& e, ContextCache& c) { decodeContextCache(d, e, c); });
    if (key == "check-expiration-date")
      d.time(v, data.CheckExpireDate, data.CheckExpireDateWritten);
  });
  return data;
}

base::Result<std::string> encodeConfigData(const ConfigData& data) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  emitField(out, "version", data.Version);
  emitSequence(out, "contexts", data.Contexts, [&](const ContextConfig& c) {
    emitField(out, "name", c.Name);
    emitValues(out, c.Values);
  });
  emitField(out, "current-context", data.CurrentContextName);
  out << YAML::EndMap;
  return finish(out);
}

base::Result<std::string> encodeCacheData(const CacheData& data) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  emitField(out, "command-version", data.CommandVersion);
  emitSequence(out, "contexts", data.Contexts, [&](const ContextCache& c) {
    emitField(out, "name", c.Name);
    emitValues(out, c.Values);
    emitSequence(out, "project-cache", c.ProjectCache, [&](const CachedProject& p) {
      emitField(out, "id", p.ID);
      emitField(out, "owner-id", p.OwnerID);
      emitField(out, "friendly-name", p.FriendlyName);
      emitField(out, "owner-friendly-name", p.OwnerFriendlyName);
      emitField(out, "owner-type", p.OwnerType);
      emitTime(out, "expire-date", p.ExpireDate, p.ExpireDateWritten);
    });
    emitSequence(out, "organization-cache", c.OrganizationCache, [&](const CachedOrganization& o) {
      emitField(out, "id", o.ID);
      emitField(out, "friendly-name", o.FriendlyName);
      emitTime(out, "expire-date", o.ExpireDate, o.ExpireDateWritten);
    });
  });
  emitTime(out, "check-expiration-date", data.CheckExpireDate, data.CheckExpireDateWritten);
  out << YAML::EndMap;
  return finish(out);
}

}  // namespace tovra::config
