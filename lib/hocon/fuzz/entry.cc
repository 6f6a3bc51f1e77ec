/*
 * Splits the input at its NUL bytes and reads the first piece as a document, twice, with the other
 * pieces as the files it can include. Both the file reader and the environment lookup answer from
 * memory, so a difference between the two verdicts comes from the parsing. A parsed value is
 * written out recursively, while an error passes through once its text is seen to name a place.
 */
#include "lib/hocon/fuzz/entry.h"

#include <string>
#include <vector>

#include "lib/hocon/hocon.h"

namespace hocon::fuzzing {
namespace {

constexpr size_t kShown = 512;

// The value in one form, cut at kShown bytes; its depth in `depth`.
void show(const Value& v, int level, int& depth, std::string& out) {
  depth = std::max(depth, level);
  if (out.size() > kShown) return;
  switch (v.kind()) {
    case Value::Kind::null:
      out += "null";
      return;
    case Value::Kind::boolean:
    case Value::Kind::number:
      out += v.Text();
      return;
    case Value::Kind::string:
      out += "\"" + v.Text() + "\"";
      return;
    case Value::Kind::array:
      out += "[";
      for (size_t i = 0; i < v.Items().size(); ++i) {
        if (i) out += ",";
        show(v.Items()[i], level + 1, depth, out);
      }
      out += "]";
      return;
    case Value::Kind::object: {
      out += "{";
      bool first = true;
      for (const auto& [k, m] : v.Members()) {
        out += (first ? "" : ",") + k + ":";
        first = false;
        show(m, level + 1, depth, out);
      }
      out += "}";
      return;
    }
  }
}

std::string once(const std::vector<std::string_view>& files) {
  Reader read = [&](const std::string& path) -> base::Result<std::string> {
    // Starts at 1 because piece 0 is the document itself, so a tenth included piece has no name
    // that reaches it.
    if (path.size() == 2 && path[0] == 'f' && path[1] >= '1' && path[1] <= '9') {
      size_t k = static_cast<size_t>(path[1] - '0');
      if (k < files.size()) return std::string(files[k]);
    }
    // The NotFound detail lets a plain include be skipped; one in required(...) still fails.
    return base::fail(base::Error::withDetail("no such file", NotFound{}));
  };
  Lookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/fuzz";
    return std::nullopt;
  };
  auto v = ParseFile("f0", files[0], read, env);
  if (!v) {
    const std::string& e = v.error().text();
    if (!e.starts_with("line ") && !(e.size() > 3 && e[0] == 'f' && e.substr(2, 7) == ": line "))
      return "broken an error that does not say where: " + e;
    return "error " + e;
  }
  int depth = 0;
  std::string out;
  show(*v, 1, depth, out);
  if (depth > Limits{}.maxDepth) return "broken nested " + std::to_string(depth) + " deep";
  // Separators, keys and closing brackets are still added after the cut, so the text can overrun
  // kShown.
  if (out.size() > kShown) out.resize(kShown);
  return "ok " + out;
}

}  // namespace

std::string Read(std::string_view input) {
  std::vector<std::string_view> files;
  for (;;) {
    size_t nul = input.find('\0');
    // Runs at least once, so files[0] exists even for empty input.
    files.push_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  std::string first = once(files);
  if (first.starts_with("broken")) return first;
  std::string second = once(files);
  if (second != first) return "broken two readings differ: " + first + " / " + second;
  return first;
}

}  // namespace hocon::fuzzing
