// The resolution of a document's substitutions, once the whole of it has
// been read, and the joining of a value's pieces that it shares with the
// parser.
#include <algorithm>

#include "lib/hocon/document.h"

namespace hocon::detail {
namespace {

bool startsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return !prefix.empty() && path.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), path.begin());
}

// `newer` merged over `older`: members of both objects merge, newer wins.
Value mergedUnder(Value older, Value newer) {
  for (auto& [k, m] : Access::members(newer)) older.Set(k, std::move(m));
  return older;
}

// Drops what resolved to nothing.
void sweep(Value& v) {
  std::erase_if(Access::items(v), [](const Value& item) { return isAbsent(item); });
  std::erase_if(Access::members(v), [](const auto& m) { return isAbsent(m.second); });
  for (Value& item : Access::items(v)) sweep(item);
  for (auto& [k, m] : Access::members(v)) sweep(m);
}

}  // namespace

Extent extentOf(const Value& v) {
  Extent e{.depth = 0, .size = sizeof(Value) + v.Text().size()};
  auto inner = [&](const Value& child) {
    Extent c = extentOf(child);
    e.depth = std::max(e.depth, c.depth + 1);
    e.size += c.size;
  };
  if (v.kind() == Value::Kind::array || v.kind() == Value::Kind::object) e.depth = 1;
  for (const Value& item : v.Items()) inner(item);
  for (const auto& [k, m] : v.Members()) {
    e.size += k.size();
    inner(m);
  }
  return e;
}

// A value of one piece: an unquoted one may be a keyword or a number.
Value alone(Piece p) {
  if (p.unquoted) {
    const std::string& t = p.value.Text();
    if (t == "true" || t == "false") return Value::Boolean(t == "true");
    if (t == "null") return Value::Null();
    if (isNumber(t)) return Value::Number(t);
  }
  return std::move(p.value);
}

// The pieces of one value joined: objects merge, arrays chain, anything else
// reads as text with the blanks between. Empty when only optional
// substitutions that found nothing were there; the error is a text alone.
std::expected<std::optional<Value>, std::string> concatenate(std::vector<Piece> pieces,
                                                             const std::vector<std::string>& gaps) {
  // A missing optional substitution drops out; alone it leaves the key unset.
  std::vector<Piece> kept;
  std::vector<std::string> keptGaps;
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].missing) continue;
    if (!kept.empty()) keptGaps.push_back(gaps[k - 1]);
    kept.push_back(std::move(pieces[k]));
  }
  if (kept.empty()) return std::optional<Value>();
  if (kept.size() == 1) return std::optional(alone(std::move(kept[0])));
  const std::string mixed = "can't join an object or array with another kind";
  Value::Kind first = kept[0].value.kind();
  if (first == Value::Kind::object || first == Value::Kind::array) {
    Value merged = std::move(kept[0].value);
    for (size_t k = 1; k < kept.size(); ++k) {
      Value& v = kept[k].value;
      if (v.kind() != first) return std::unexpected(mixed);
      if (first == Value::Kind::object) {
        for (auto& [mk, mv] : Access::members(v)) merged.Set(mk, std::move(mv));
      } else {
        for (auto& item : Access::items(v)) merged.Push(std::move(item));
      }
    }
    return std::optional(std::move(merged));
  }
  std::string text;
  for (size_t k = 0; k < kept.size(); ++k) {
    Value::Kind kind = kept[k].value.kind();
    if (kind == Value::Kind::object || kind == Value::Kind::array) return std::unexpected(mixed);
    if (k > 0) text += keptGaps[k - 1];
    text += kind == Value::Kind::null ? "null" : kept[k].value.Text();
  }
  return std::optional(Value::String(std::move(text)));
}

base::Result<void> Document::resolveAll() {
  TRY(settle(root, nullptr));
  sweep(root);
  return {};
}

base::Result<void> Document::settle(Value& top, const Ref* by) {
  std::vector<Value*> stack{&top};
  while (!stack.empty()) {
    Value* v = stack.back();
    stack.pop_back();
    if (waits(*v)) TRY(resolve(*v, by));
    if (isAbsent(*v)) continue;
    auto& items = Access::items(*v);
    for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
    auto& members = Access::members(*v);
    for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(&it->second);
  }
  return {};
}

base::Result<void> Document::resolve(Value& v, const Ref* by) {
  std::shared_ptr<Pending> p = Access::pending(v);  // kept while `v` is replaced
  int file = by ? by->file : p->file;
  size_t at = by ? by->at : p->at;
  if (p->resolving)
    return error(file, at,
                 by ? "substitution ${" + by->name + "} is part of a cycle"
                    : std::string("a value is part of a cycle"));
  if (chain_ >= limits.maxDepth)
    return limitError(
        file, at,
        fmt::format("substitutions wait on one another more than {} deep", limits.maxDepth));
  ++chain_;
  p->resolving = true;
  auto r = evaluate(*p);
  p->resolving = false;
  --chain_;
  if (!r) return base::fail(std::move(r).error());
  if (!*r) {
    Value gone;
    Access::pending(gone) = std::make_shared<Pending>(Pending{.absent = true});
    v = std::move(gone);
  } else {
    v = std::move(**r);
  }
  return {};
}

base::Result<std::optional<Value>> Document::evaluate(Pending& p) {
  std::optional<Value> own = TRY(evaluateOwn(p));
  if (!own) {
    // Nothing new: the field keeps what it had.
    if (!p.previous) return std::optional<Value>();
    TRY(settle(*p.previous, nullptr));
    if (isAbsent(*p.previous)) return std::optional<Value>();
    return std::optional(std::move(*p.previous));
  }
  if (!own->IsObject() || !p.previous) return own;
  // An object merges into what the field held before, for as long as that
  // was an object too; one value after another rather than one inside
  // another, so that a field set many times costs no depth.
  Value merged = std::move(*own);
  Value* layer = &*p.previous;
  for (;;) {
    if (waits(*layer)) {
      Pending& lp = *Access::pending(*layer);
      lp.resolving = true;
      auto r = evaluateOwn(lp);
      lp.resolving = false;
      std::optional<Value> v = TRY(std::move(r));
      if (v) {
        if (!v->IsObject()) break;
        merged = mergedUnder(std::move(*v), std::move(merged));
      }
      if (!lp.previous) break;
      layer = &*lp.previous;
      continue;
    }
    if (layer->IsObject()) {
      TRY(settle(*layer, nullptr));
      merged = mergedUnder(std::move(*layer), std::move(merged));
    }
    break;
  }
  return std::optional(std::move(merged));
}

base::Result<std::optional<Value>> Document::evaluateOwn(Pending& p) {
  std::vector<Piece> pieces;
  for (Part& part : p.parts) {
    if (part.ref) {
      pieces.push_back(TRY(lookup(*part.ref, p)));
      continue;
    }
    TRY(settle(part.piece.value, nullptr));
    pieces.push_back(std::move(part.piece));
  }
  if (p.append && !pieces[0].missing && pieces[0].value.kind() != Value::Kind::array)
    return error(p.file, p.at, "'+=' needs an array");
  auto joined = concatenate(std::move(pieces), p.gaps);
  if (!joined) return error(p.file, p.at, joined.error());
  return std::move(*joined);
}

base::Result<Piece> Document::lookup(const Ref& r, Pending& p) {
  auto copy = [&](const Value& v) -> base::Result<Piece> {
    TRY(chargeCopy(v, p.depth, r.file, r.at));
    return Piece{.value = v};
  };
  std::vector<std::string> below;
  if (r.base && !r.base->empty()) {
    below = *r.base;
    below.insert(below.end(), r.path.begin(), r.path.end());
  }
  for (const std::vector<std::string>* path :
       std::initializer_list<const std::vector<std::string>*>{&below, &r.path}) {
    if (path->empty()) continue;
    if (startsWith(*path, p.path)) {
      // The field itself or what lies inside it: what the field held before.
      if (!p.previous) continue;
      TRY(settle(*p.previous, &r));
      const Value* v = &*p.previous;
      for (size_t k = p.path.size(); v && k < path->size(); ++k)
        v = v->IsObject() ? v->MemberOrNull((*path)[k]) : nullptr;
      if (v && !isAbsent(*v)) return copy(*v);
      continue;
    }
    Value* v = TRY(find(*path, r));
    if (v) return copy(*v);
  }
  if (!r.own && env)
    if (std::optional<std::string> e = env(r.name)) {
      Value v = Value::String(std::move(*e));
      TRY(chargeCopy(v, p.depth, r.file, r.at));
      return Piece{.value = std::move(v)};
    }
  if (r.optional || r.own) return Piece{.missing = true};
  return error(r.file, r.at, "could not resolve substitution ${" + r.name + "}");
}

base::Result<Value*> Document::find(const std::vector<std::string>& path, const Ref& by) {
  Value* v = &root;
  for (const std::string& element : path) {
    if (waits(*v)) TRY(resolve(*v, &by));
    if (isAbsent(*v) || !v->IsObject()) return nullptr;
    v = v->MemberOrNull(element);
    if (!v) return nullptr;
  }
  TRY(settle(*v, &by));
  return isAbsent(*v) ? nullptr : v;
}

}  // namespace hocon::detail
