/*
 * Holds the parts of the JSON codec that need no template: error texts that name the field path,
 * the bound on decoded size, key matching for objects, and the writing of raw JSON. The reader
 * keeps only the first error, so later reports while reading unwinds do not replace it. Path steps
 * hold views of keys, which must outlive the step, and each enter call needs its leave.
 */
#include "lib/k8s/codec.h"

namespace k8s::json {
namespace {

// Folds ASCII letters only; all other bytes must be equal.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Error texts quote what they found; a huge number literal is cut short.
std::string describe(const Value& v) {
  if (v.kind != Value::Kind::Number) return kindName(v);
  constexpr std::size_t kMax = 40;
  if (v.text.size() <= kMax) return "number " + v.text;
  return "number " + v.text.substr(0, kMax) + "...";
}

}  // namespace

// Field "env", index 2, field "name" gives "env[2].name".
std::string Reader::pathText() const {
  std::string out;
  for (const Step& s : path_) {
    switch (s.kind) {
      case Step::kField:
        if (!out.empty()) out += '.';
        out += s.key;
        break;
      case Step::kIndex:
        fmt::format_to(std::back_inserter(out), "[{}]", s.index);
        break;
      case Step::kKey:
        out += '[';
        out += s.key;
        out += ']';
        break;
    }
  }
  return out;
}

void Reader::typeError(const Value& v, std::string_view type) {
  if (path_.empty())
    return set(fmt::format("json: cannot unmarshal {} into value of type {}", describe(v), type));
  set(fmt::format("json: cannot unmarshal {} into field {} of type {}", describe(v), pathText(),
                  type));
}

void Reader::fail(std::string_view problem) {
  if (path_.empty()) return set(fmt::format("json: {}", problem));
  set(fmt::format("json: field {}: {}", pathText(), problem));
}

// Dividing avoids the overflow that count * each could have; `each` must not be zero. The total
// never passes the limit, so the subtraction cannot wrap. With a limit of 100, 40 used and 16
// each, three items fit and a fourth fails. A refused charge adds nothing.
bool Reader::charge(std::size_t count, std::size_t each, std::string_view items) {
  std::size_t limit = options_.maxRecordBytes;
  if (count <= (limit - recordBytes_) / each) {
    recordBytes_ += count * each;
    return true;
  }
  std::string bound =
      limit % (1 << 20) == 0 ? fmt::format("{} MiB", limit >> 20) : fmt::format("{} bytes", limit);
  fail(fmt::format("{} {} of {} bytes take more than the {} a document may decode into", count,
                   items, each, bound));
  return false;
}

// The key has no step on the path yet, so it is appended here: "spec" and "foo" give "spec.foo".
void Reader::keyError(std::string_view problem, std::string_view key) {
  std::string at = pathText();
  set(fmt::format("json: {} \"{}{}{}\"", problem, at, at.empty() ? "" : ".", key));
}

// `out` points into `object`, whose members must stay in place while it is used. Without `keys`,
// repeats are kept in order for the field reader to choose from.
bool resolveMembers(Reader& r, Value& object, const std::vector<std::string_view>* keys,
                    Members& out) {
  out.reserve(object.members.size());
  if (!keys) {
    for (auto& [k, m] : object.members) out.emplace_back(k, &m);
    return true;
  }
  for (auto& [k, m] : object.members) {
    std::string_view field;
    for (std::string_view key : *keys)
      if (key == k) field = key;
    // Folding is tried only once no key matches exactly, so an exact spelling takes precedence.
    if (field.empty())
      for (std::string_view key : *keys)
        if (equalFold(key, k)) {
          field = key;
          break;
        }
    if (field.empty()) {
      r.keyError("unknown field", k);
      return false;
    }
    // Compares resolved names, so "Name" and "name" count as duplicates when both resolve to the
    // same field.
    for (const auto& seen : out)
      if (seen.first == field) {
        r.keyError("duplicate field", k);
        return false;
      }
    out.emplace_back(field, &m);
  }
  return true;
}

void Codec<RawJSON>::write(Writer& w, const RawJSON& raw) {
  // Raw text set by hand is checked, so that a bad value cannot break the document around it.
  auto v = parse(raw.text);
  // Text that does not parse is written as null.
  if (!v) return w.null();
  w.value(*v);
}

}  // namespace k8s::json
