/*
 * Runs parsed templates: State walks the node lists of a tree, evaluates pipelines and appends the
 * text to the caller's string. Parse fills Impl with trees by name, and Execute starts a State on
 * the tree of the template's own name. Funcs has to come before the Parse of a text that uses the
 * names, because the parser asks which functions exist. During a run the dot is handed down as a
 * parameter, while the variables, the depth and the position for errors are shared in State. An
 * error is thrown as ExecError from any depth and turned into a failed Result by Execute.
 */
#include <nlohmann/json.hpp>

#include "lib/gotemplate/builtins.h"
#include "lib/gotemplate/gofmt.h"
#include "lib/gotemplate/parse.h"
#include "lib/gotemplate/template.h"
#include "lib/strconv/strconv.h"

namespace gotemplate {

struct Template::Impl {
  FuncMap funcs;
  TreeSet trees;
  // When set, looking up an absent map key ends the run with an error; otherwise it gives no
  // value.
  bool missingKeyError = false;
};

namespace {

// Nesting of template calls, control structures and pipelines during a run.
// Far below Go's limit, because every level costs stack and a run may happen
// on a thread with a small one.
constexpr int kMaxDepth = 1000;

enum class Builtin {
  And,
  Or,
  Not,
  Len,
  Index,
  Slice,
  Print,
  Printf,
  Println,
  HTML,
  JS,
  Urlquery,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge
};

// With `variadic`, `fixed` is the least number of arguments, otherwise the exact one. eq has 1 and
// not 2, so eq with a single argument gets the error of eq() itself.
struct BuiltinInfo {
  Builtin id;
  size_t fixed;  // parameters before the variadic part
  bool variadic;
};

const std::map<std::string, BuiltinInfo, std::less<>>& builtins() {
  static const std::map<std::string, BuiltinInfo, std::less<>> table = {
      {"and", {Builtin::And, 1, true}},         {"or", {Builtin::Or, 1, true}},
      {"not", {Builtin::Not, 1, false}},        {"len", {Builtin::Len, 1, false}},
      {"index", {Builtin::Index, 1, true}},     {"slice", {Builtin::Slice, 1, true}},
      {"print", {Builtin::Print, 0, true}},     {"printf", {Builtin::Printf, 1, true}},
      {"println", {Builtin::Println, 0, true}}, {"html", {Builtin::HTML, 0, true}},
      {"js", {Builtin::JS, 0, true}},           {"urlquery", {Builtin::Urlquery, 0, true}},
      {"eq", {Builtin::Eq, 1, true}},           {"ne", {Builtin::Ne, 2, false}},
      {"lt", {Builtin::Lt, 2, false}},          {"le", {Builtin::Le, 2, false}},
      {"gt", {Builtin::Gt, 2, false}},          {"ge", {Builtin::Ge, 2, false}},
  };
  return table;
}

struct ExecError {
  std::string text;
};

// Break and Continue travel up through walk() and walkIfOrWith() to the nearest range, which ends
// its loop or goes on.
enum class Flow { Normal, Break, Continue };

using K = Value::Kind;

std::string_view paramType(Param p) {
  switch (p) {
    case Param::String:
      return "string";
    case Param::Int:
      return "int";
    case Param::Float:
      return "float64";
    case Param::Bool:
      return "bool";
    default:
      return "interface {}";
  }
}

// How a parameter takes its argument. Raw keeps a missing value as it is (the
// builtins that inspect values); Any makes it nil.
enum class Mode { Raw, Typed };

// One run of one template. It holds references to Impl and the output and points into the trees,
// which must all outlive it and not change meanwhile.
class State {
 public:
  State(const Template::Impl& impl, const Tree& tree, std::string& out)
      : impl_(impl), tree_(&tree), out_(out) {}

  void run(const Value& data) {
    vars_.emplace_back("$", data);
    walk(data, tree_->root);
  }

 private:
  // A pointer without its type, so that at() costs little; `kind` tells errorf() which cast is
  // right, so both must be set together.
  struct At {
    enum class Kind { None, Node, Pipe, Command, Arg } kind = Kind::None;
    const void* p = nullptr;
    std::uint32_t pos = 0;
  };
  void at(const Node& n) { at_ = At{At::Kind::Node, &n, n.pos}; }
  void at(const Pipe& n) { at_ = At{At::Kind::Pipe, &n, n.pos}; }
  void at(const Command& n) { at_ = At{At::Kind::Command, &n, n.pos}; }
  void at(const Arg& n) { at_ = At{At::Kind::Arg, &n, n.pos}; }

  // Builds the message from the place last noted with at(). Callers rely on the throw: several
  // have no return after it.
  [[noreturn]] void errorf(const std::string& msg) const {
    if (at_.kind == At::Kind::None) {
      throw ExecError{fmt::format("template: {}: {}", tree_->name, msg)};
    }
    std::string context;
    switch (at_.kind) {
      case At::Kind::Node:
        context = toString(*static_cast<const Node*>(at_.p));
        break;
      case At::Kind::Pipe:
        context = toString(*static_cast<const Pipe*>(at_.p));
        break;
      case At::Kind::Command:
        context = toString(*static_cast<const Command*>(at_.p));
        break;
      default:
        context = toString(*static_cast<const Arg*>(at_.p));
    }
    if (strconv::RuneCount(context) > 20) {
      size_t i = 0;
      // Steps over 20 whole characters and leaves their bytes in i, so the cut never splits one:
      // 25 ASCII letters give i = 20.
      for (size_t n = 0, size = 0; n < 20; n++, i += size) strconv::DecodeRune(context, i, size);
      context = context.substr(0, i) + "...";
    }
    int line, col;
    lineAndColumn(*tree_->text, at_.pos, line, col);
    throw ExecError{fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", tree_->parseName,
                                line, col, quote(tree_->name), context, msg)};
  }

  // Each caller lowers depth_ itself on the way out. An error needs no such step, as it ends the
  // run. Level 1001 is the first one refused.
  void enter() {
    if (++depth_ > kMaxDepth)
      errorf(fmt::format("exceeded maximum template depth ({})", kMaxDepth));
  }

  Flow walk(const Value& dot, const std::vector<Node>& list) {
    for (const Node& n : list) {
      Flow f = walkNode(dot, n);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Flow walkNode(const Value& dot, const Node& n) {
    switch (n.type) {
      case Node::Type::Text:
        out_ += n.text;
        return Flow::Normal;
      case Node::Type::Action: {
        Value v = evalPipeline(dot, n.pipe.get());
        // The pipeline runs in either case; one that declares or assigns variables prints nothing.
        if (n.pipe->decl.empty()) {
          at(n);
          if (v.kind() == K::Missing) {
            out_ += "<no value>";
          } else {
            printValue(out_, v);
          }
        }
        return Flow::Normal;
      }
      case Node::Type::If:
      case Node::Type::With:
        return walkIfOrWith(dot, n);
      case Node::Type::Range:
        return walkRange(dot, n);
      case Node::Type::Template:
        walkTemplate(dot, n);
        return Flow::Normal;
      case Node::Type::Break:
        return Flow::Break;
      case Node::Type::Continue:
        return Flow::Continue;
    }
    return Flow::Normal;
  }

  Flow walkIfOrWith(const Value& dot, const Node& n) {
    enter();
    // Taken before the pipeline, so a variable declared in the condition lives through both
    // branches and is dropped after them.
    size_t mark = vars_.size();
    Value v = evalPipeline(dot, n.pipe.get());
    Flow f = Flow::Normal;
    if (truth(v)) {
      // Only `with` moves the dot, and only in its main branch; the else branch keeps the outer
      // one.
      f = walk(n.type == Node::Type::With ? v : dot, n.list);
    } else if (n.hasElse) {
      f = walk(dot, n.elseList);
    }
    vars_.resize(mark);
    depth_--;
    return f;
  }

  Flow walkRange(const Value& dot, const Node& n) {
    enter();
    at(n);
    size_t mark = vars_.size();
    Value v = evalPipeline(dot, n.pipe.get());
    // Two marks: between `mark` and `body` lie the loop variables, which last for the whole range;
    // above `body` lie those of a single round.
    size_t body = vars_.size();
    const Pipe& p = *n.pipe;
    // Starts with vars_ at `body`, so declared loop variables are on top: for $i, $e the element
    // is last and the index before it. A single variable takes the element.
    auto iteration = [&](const Value& index, const Value& elem) {
      if (!p.decl.empty()) {
        if (p.isAssign) {
          setVar(p.decl[0], p.decl.size() > 1 ? index : elem);
        } else {
          vars_[vars_.size() - 1].second = elem;
        }
      }
      if (p.decl.size() > 1) {
        if (p.isAssign) {
          setVar(p.decl[1], elem);
        } else {
          vars_[vars_.size() - 2].second = index;
        }
      }
      Flow f = walk(elem, n.list);
      // Drops the variables of this round, so that the next one finds the loop variables on top
      // again.
      vars_.resize(body);
      return f;
    };
    bool ran = false;
    switch (v.kind()) {
      case K::List: {
        const Data& list = *v.data();
        for (size_t i = 0; i < list.size(); i++) {
          ran = true;
          if (iteration(Value::OfInt(static_cast<std::int64_t>(i)), list.at(i)) == Flow::Break) {
            break;
          }
        }
        break;
      }
      case K::Map:
        v.data()->each([&](std::string_view key, const Value& elem) {
          ran = true;
          return iteration(Value::OfString(std::string(key)), elem) != Flow::Break;
        });
        break;
      case K::Missing:
      case K::Nil:
        break;  // nothing to iterate, as for an empty list
      default: {
        std::string s;
        printValue(s, v);
        errorf(fmt::format("range can't iterate over {}", s));
      }
    }
    Flow f = Flow::Normal;
    // `ran` is set when a round begins, so a break in the first one does not lead to the else
    // list. The flow of the else list goes up and acts on an outer range; that of the body ends
    // here.
    if (!ran && n.hasElse) f = walk(dot, n.elseList);
    vars_.resize(mark);
    depth_--;
    return f;
  }

  void walkTemplate(const Value& dot, const Node& n) {
    at(n);
    auto it = impl_.trees.find(n.text);
    if (it == impl_.trees.end()) errorf(fmt::format("template {} not defined", quote(n.text)));
    enter();
    // Variables declared by the pipeline stay with the caller.
    Value newDot = evalPipeline(dot, n.pipe.get());
    const Tree* savedTree = tree_;
    std::vector<std::pair<std::string_view, Value>> savedVars;
    // The caller's variables are put aside whole and come back after the call; newDot was computed
    // while they were still in place.
    savedVars.swap(vars_);
    // No dynamic scoping: the called template sees only its own dot as $.
    vars_.emplace_back("$", newDot);
    // errorf() takes names, line and column from tree_, so it has to switch along with the nodes.
    tree_ = it->second.get();
    // The flow is dropped: a break does not cross a template call.
    walk(newDot, tree_->root);
    tree_ = savedTree;
    vars_.swap(savedVars);
    depth_--;
  }

  // Searches from the newest, so an assignment changes the innermost variable of that name and
  // leaves those it hides. `i-- > 0` tests before the step, as an unsigned index cannot go below
  // 0.
  void setVar(std::string_view name, const Value& v) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return;
      }
    }
    errorf(fmt::format("undefined variable: {}", name));
  }

  // The reference points into vars_ and may die when a variable is added; evalVariableNode()
  // copies the value before evaluating anything else.
  const Value& varValue(std::string_view name) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) return vars_[i].second;
    }
    errorf(fmt::format("undefined variable: {}", name));
  }

  Value evalPipeline(const Value& dot, const Pipe* pipe) {
    if (!pipe) return Value();
    enter();
    at(*pipe);
    Value value;
    // Tells the first command from one whose predecessor gave no value: that one still gets an
    // argument.
    bool hasFinal = false;
    for (const Command& cmd : pipe->cmds) {
      // The previous result becomes the last argument: in .Name | printf "%s" the second command
      // gets "%s" and then the name.
      Value final = value;
      value = evalCommand(dot, cmd, hasFinal ? &final : nullptr);
      // A JSON null is no value at all once it leaves a command; a typed
      // pointer that points nowhere stays what it is.
      if (value.kind() == K::Nil && !value.isNilPointer()) value = Value();
      hasFinal = true;
    }
    // Declared after the commands have run, so $x := $x reads the outer $x. Each name gets the
    // whole value; walkRange() overwrites them in each round.
    for (const std::string& name : pipe->decl) {
      if (pipe->isAssign) {
        setVar(name, value);
      } else {
        vars_.emplace_back(name, value);
      }
    }
    depth_--;
    return value;
  }

  void notAFunction(const Command* cmd, const Value* final) {
    if ((cmd && cmd->args.size() > 1) || final) {
      errorf(fmt::format("can't give argument to non-function {}", toString(cmd->args[0])));
    }
  }

  Value evalCommand(const Value& dot, const Command& cmd, const Value* final) {
    const Arg& first = cmd.args[0];
    // These kinds note their own position and deal with arguments themselves; what falls through
    // is a constant or the dot, which take none.
    switch (first.type) {
      case Arg::Type::Field:
        return evalFieldNode(dot, first, &cmd, final);
      case Arg::Type::Chain:
        return evalChainNode(dot, first, &cmd, final);
      case Arg::Type::Identifier:
        return evalFunction(dot, first, &cmd, final);
      case Arg::Type::Pipe:
        notAFunction(&cmd, final);
        return evalPipeline(dot, first.pipe.get());
      case Arg::Type::Variable:
        return evalVariableNode(dot, first, &cmd, final);
      default:
        break;
    }
    at(first);
    notAFunction(&cmd, final);
    switch (first.type) {
      case Arg::Type::Bool:
        return Value::OfBool(first.boolean);
      case Arg::Type::Dot:
        return dot;
      case Arg::Type::Nil:
        errorf("nil is not a command");
      case Arg::Type::Number:
        return idealConstant(first);
      default:
        return Value::OfString(first.text);
    }
  }

  Value idealConstant(const Arg& a) {
    at(a);
    switch (a.num.use) {
      case Number::Use::Float:
        return Value::OfFloat(a.num.f);
      case Number::Use::Int:
        return Value::OfInt(a.num.i);
      default:
        errorf(fmt::format("{} overflows int", a.text));
    }
  }

  static bool hasArgs(const Command* cmd, const Value* final) {
    return (cmd && cmd->args.size() > 1) || final;
  }

  Value evalFieldNode(const Value& dot, const Arg& field, const Command* cmd, const Value* final) {
    at(field);
    return evalFieldChain(dot, field, field.ident, 0, hasArgs(cmd, final));
  }

  Value evalChainNode(const Value& dot, const Arg& chain, const Command* cmd, const Value* final) {
    at(chain);
    if (chain.base->type == Arg::Type::Nil) {
      errorf(fmt::format("indirection through explicit nil in {}", toString(chain)));
    }
    Value receiver = evalArg(dot, *chain.base);
    // Evaluating the base moved the position, so it is set again for the errors of the fields.
    at(chain);
    return evalFieldChain(receiver, chain, chain.ident, 0, hasArgs(cmd, final));
  }

  Value evalVariableNode(const Value& dot, const Arg& var, const Command* cmd, const Value* final) {
    (void)dot;
    at(var);
    const Value& value = varValue(var.ident[0]);
    if (var.ident.size() == 1) {
      notAFunction(cmd, final);
      return value;
    }
    // ident[0] is the variable, so the fields start at 1: $x.Name is {"$x", "Name"}.
    return evalFieldChain(value, var, var.ident, 1, hasArgs(cmd, final));
  }

  Value evalFieldChain(Value receiver, const Arg& node, const std::vector<std::string>& ident,
                       size_t from, bool args) {
    (void)node;
    // For .A.B.C, A and B are looked up here without arguments, and only C is told of them. The
    // list must hold a name at or beyond `from`.
    for (size_t i = from; i + 1 < ident.size(); i++)
      receiver = evalField(ident[i], false, receiver);
    return evalField(ident.back(), args, receiver);
  }

  Value evalField(const std::string& name, bool args, const Value& receiver) {
    switch (receiver.kind()) {
      // No value has no fields, yet by default asking for one is no error: with .a absent, .a.b.c
      // is no value too. Nil fails in either mode.
      case K::Missing:
        if (impl_.missingKeyError)
          errorf(fmt::format("nil data; no entry for key {}", quote(name)));
        return Value();
      case K::Nil:
        errorf(fmt::format("nil pointer evaluating interface {{}}.{}", name));
      case K::Map: {
        if (args) errorf(fmt::format("{} is not a method but has arguments", name));
        std::optional<Value> entry = receiver.data()->field(name);
        if (!entry) {
          if (impl_.missingKeyError)
            errorf(fmt::format("map has no entry for key {}", quote(name)));
          return Value();
        }
        return std::move(*entry);
      }
      case K::Struct: {
        std::optional<Value> field = receiver.data()->field(name);
        if (!field) {
          errorf(fmt::format("can't evaluate field {} in type {}", name, receiver.typeName()));
        }
        if (args) errorf(fmt::format("{} has arguments but cannot be invoked as function", name));
        return std::move(*field);
      }
      default:
        errorf(fmt::format("can't evaluate field {} in type {}", name, receiver.typeName()));
    }
  }

  // An argument as it is, for the builtins that look at values themselves.
  Value evalArg(const Value& dot, const Arg& a) {
    at(a);
    switch (a.type) {
      case Arg::Type::Dot:
        return dot;
      case Arg::Type::Nil:
        return Value::Nil();
      case Arg::Type::Field:
        return evalFieldNode(dot, a, nullptr, nullptr);
      case Arg::Type::Variable:
        return evalVariableNode(dot, a, nullptr, nullptr);
      case Arg::Type::Pipe:
        return evalPipeline(dot, a.pipe.get());
      case Arg::Type::Identifier:
        return evalFunction(dot, a, nullptr, nullptr);
      case Arg::Type::Chain:
        return evalChainNode(dot, a, nullptr, nullptr);
      case Arg::Type::Bool:
        return Value::OfBool(a.boolean);
      case Arg::Type::Number:
        return idealConstant(a);
      case Arg::Type::String:
        return Value::OfString(a.text);
    }
    return Value();
  }

  // The check of a computed value against a parameter.
  Value validate(const Value& v, Param p) {
    // No value and nil are the same here: Any takes both as nil, and every other type refuses
    // them.
    if (isNil(v)) {
      if (p == Param::Any) return Value::Nil();
      errorf(fmt::format("invalid value; expected {}", paramType(p)));
    }
    bool ok = true;
    switch (p) {
      case Param::Any:
        break;
      case Param::String:
        ok = v.kind() == K::String;
        break;
      case Param::Int:
        ok = v.kind() == K::Int;
        break;
      case Param::Float:
        // Integral JSON numbers are integers here; a float parameter takes them.
        if (v.kind() == K::Int) return Value::OfFloat(static_cast<double>(v.asInt()));
        if (v.kind() == K::Uint) return Value::OfFloat(static_cast<double>(v.asUint()));
        ok = v.kind() == K::Float;
        break;
      case Param::Bool:
        ok = v.kind() == K::Bool;
        break;
    }
    if (!ok) {
      errorf(fmt::format("wrong type for value; expected {}; got {}", paramType(p), v.typeName()));
    }
    return v;
  }

  // An argument for a parameter of type `p`: constants must fit it, computed
  // values are checked.
  Value typedArg(const Value& dot, const Arg& a, Param p) {
    if (p == Param::Any) {
      Value v = evalArg(dot, a);
      return isNil(v) ? Value::Nil() : v;
    }
    at(a);
    auto mismatch = [&](std::string_view want) -> Value {
      errorf(fmt::format("expected {}; found {}", want, toString(a)));
    };
    switch (a.type) {
      case Arg::Type::Nil:
        errorf(fmt::format("cannot assign nil to {}", paramType(p)));
      case Arg::Type::Bool:
        if (p == Param::Bool) return Value::OfBool(a.boolean);
        break;
      case Arg::Type::String:
        if (p == Param::String) return Value::OfString(a.text);
        break;
      case Arg::Type::Number:
        if (p == Param::Int) {
          if (!a.num.isInt) return mismatch("integer");
          return Value::OfInt(a.num.i);
        }
        if (p == Param::Float) {
          if (!a.num.isFloat) return mismatch("float");
          return Value::OfFloat(a.num.f);
        }
        break;
      default:
        return validate(evalArg(dot, a), p);
    }
    // Reached by a constant of the wrong sort, such as a string for an int, which gives "expected
    // integer; found" and the constant.
    switch (p) {
      case Param::Int:
        return mismatch("integer");
      case Param::Float:
        return mismatch("float");
      default:
        return mismatch(paramType(p));
    }
  }

  void checkArity(const std::string& name, size_t numIn, size_t fixed, bool variadic) {
    if (variadic) {
      if (numIn < fixed) {
        errorf(fmt::format("wrong number of args for {}: want at least {} got {}", name, fixed,
                           numIn));
      }
    } else if (numIn != fixed) {
      errorf(fmt::format("wrong number of args for {}: want {} got {}", name, fixed, numIn));
    }
  }

  Value evalFunction(const Value& dot, const Arg& ident, const Command* cmd, const Value* final) {
    at(ident);
    const std::string& name = ident.ident[0];
    std::span<const Arg> args;
    // Skips the function's own name. Without a command the name stands as an argument itself and
    // is called with none.
    if (cmd) args = std::span<const Arg>(cmd->args).subspan(1);
    // Evaluating arguments moves the position; errors about the call itself have to name the
    // command, or the bare name.
    auto restoreAt = [&] {
      if (cmd) {
        at(*cmd);
      } else {
        at(ident);
      }
    };
    // Looked up before the builtins, so a function added with Funcs can replace one of them.
    if (auto it = impl_.funcs.find(name); it != impl_.funcs.end()) {
      const Function& fn = it->second;
      size_t numIn = args.size() + (final ? 1 : 0);
      bool variadic = fn.variadic;
      // The last parameter of a variadic function stands for the open end: {String, Any} needs one
      // argument.
      size_t fixed =
          fn.variadic ? (fn.params.empty() ? 0 : fn.params.size() - 1) : fn.params.size();
      checkArity(name, numIn, fixed, variadic);
      auto param = [&](size_t i) {
        if (fn.params.empty()) return Param::Any;
        // Past the end the last type repeats: with {String, Any}, arguments 1, 2 and 3 are all
        // Any.
        return i < fn.params.size() ? fn.params[i] : fn.params.back();
      };
      std::vector<Value> argv;
      argv.reserve(numIn);
      for (size_t i = 0; i < args.size(); i++) argv.push_back(typedArg(dot, args[i], param(i)));
      if (final) {
        restoreAt();
        argv.push_back(validate(*final, param(numIn - 1)));
      }
      restoreAt();
      // An entry without a callable satisfies Parse, which only asks for the name, and fails here
      // when used.
      if (!fn.call) errorf(fmt::format("{} is not a defined function", quote(name)));
      auto r = fn.call(argv);
      restoreAt();
      if (!r) errorf(fmt::format("error calling {}: {}", name, r.error().text()));
      return std::move(*r);
    }
    auto bit = builtins().find(name);
    if (bit == builtins().end()) errorf(fmt::format("{} is not a defined function", quote(name)));
    const BuiltinInfo& b = bit->second;
    size_t numIn = args.size() + (final ? 1 : 0);
    checkArity(name, numIn, b.fixed, b.variadic);

    // Has to come before the loop that evaluates all arguments, since an argument after the
    // deciding one must not run. or "" "x" gives "x" itself, not true.
    if (b.id == Builtin::And || b.id == Builtin::Or) {
      // Stops at the first argument that decides the result and returns it.
      bool isOr = b.id == Builtin::Or;
      Value v;
      for (const Arg& a : args) {
        v = evalArg(dot, a);
        if (truth(v) == isOr) return v;
      }
      // The piped value was computed before the call and counts as the last argument; it is used
      // only when no earlier one decides.
      if (final) v = *final;
      return v;
    }

    std::vector<Value> argv;
    argv.reserve(numIn);
    // The printing and escaping functions take no value as nil, while the others get it as it is.
    bool anyParams = b.id == Builtin::Print || b.id == Builtin::Printf ||
                     b.id == Builtin::Println || b.id == Builtin::HTML || b.id == Builtin::JS ||
                     b.id == Builtin::Urlquery;
    for (size_t i = 0; i < args.size(); i++) {
      if (b.id == Builtin::Printf && i == 0) {
        argv.push_back(typedArg(dot, args[i], Param::String));
      } else if (anyParams) {
        argv.push_back(typedArg(dot, args[i], Param::Any));
      } else {
        argv.push_back(evalArg(dot, args[i]));
      }
    }
    if (final) {
      restoreAt();
      if (b.id == Builtin::Printf && argv.empty()) {
        argv.push_back(validate(*final, Param::String));
      } else {
        argv.push_back(anyParams && isNil(*final) ? Value::Nil() : *final);
      }
    }
    restoreAt();
    auto r = callBuiltin(b.id, argv);
    if (!r) errorf(fmt::format("error calling {}: {}", name, r.error().text()));
    return std::move(*r);
  }

  static base::Result<Value> callBuiltin(Builtin id, std::span<const Value> argv) {
    // checkArity() has run, so argv[0] and argv[1] exist wherever they are read below. Only for
    // functions without fixed parameters can argv be empty.
    auto rest = argv.empty() ? argv : argv.subspan(1);
    switch (id) {
      case Builtin::Not:
        return Value::OfBool(!truth(argv[0]));
      case Builtin::Len:
        return length(argv[0]);
      case Builtin::Index:
        return index(argv[0], rest);
      case Builtin::Slice:
        return slice(argv[0], rest);
      case Builtin::Eq:
        return Value::OfBool(TRY(eq(argv[0], rest)));
      case Builtin::Ne:
        return Value::OfBool(!TRY(eq(argv[0], rest)));
      case Builtin::Lt:
        return Value::OfBool(TRY(lt(argv[0], argv[1])));
      case Builtin::Le:
        return Value::OfBool(TRY(le(argv[0], argv[1])));
      case Builtin::Gt:
        // TRY hands an error on before the negation. For gt 3 3, le is true, so the result is
        // false.
        return Value::OfBool(!TRY(le(argv[0], argv[1])));
      case Builtin::Ge:
        return Value::OfBool(!TRY(lt(argv[0], argv[1])));
      case Builtin::Print: {
        std::string s;
        sprint(s, argv);
        return Value::OfString(std::move(s));
      }
      case Builtin::Println: {
        std::string s;
        sprintln(s, argv);
        return Value::OfString(std::move(s));
      }
      case Builtin::Printf: {
        std::string s;
        sprintf(s, argv[0].asString(), rest);
        return Value::OfString(std::move(s));
      }
      case Builtin::HTML:
      case Builtin::JS:
      case Builtin::Urlquery: {
        std::string s;
        // A lone string is escaped as it is; anything else is first printed as by print.
        if (argv.size() == 1 && argv[0].kind() == K::String) {
          s = argv[0].asString();
        } else {
          sprint(s, argv);
        }
        if (id == Builtin::HTML) return Value::OfString(htmlEscape(s));
        if (id == Builtin::JS) return Value::OfString(jsEscape(s));
        return Value::OfString(urlQueryEscape(s));
      }
      default:
        return Value();
    }
  }

  const Template::Impl& impl_;
  const Tree* tree_;
  std::string& out_;
  // Innermost variable last. The names are views of strings in the trees or of the literal "$".
  std::vector<std::pair<std::string_view, Value>> vars_;
  int depth_ = 0;
  At at_;
};

}  // namespace

Template::Template(std::string name) : name_(std::move(name)), impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr needs it for deletion. A moved-from
// Template has no Impl and may only be assigned to or destroyed.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

Template& Template::Funcs(const FuncMap& fns) {
  for (const auto& [name, fn] : fns) impl_->funcs[name] = fn;
  return *this;
}

base::Result<void> Template::Option(std::string_view opt) {
  // The first three are alike here: no error for absent keys. An unknown option changes nothing.
  if (opt == "missingkey=default" || opt == "missingkey=invalid" || opt == "missingkey=zero") {
    impl_->missingKeyError = false;
  } else if (opt == "missingkey=error") {
    impl_->missingKeyError = true;
  } else {
    return base::failf("unrecognized option: {}", opt);
  }
  return {};
}

base::Result<void> Template::Parse(std::string_view text) {
  // Parsed into a set of its own, so a failed Parse leaves the templates as they were.
  TreeSet trees;
  auto hasFunction = [this](std::string_view name) {
    return impl_->funcs.contains(name) || builtins().contains(name);
  };
  TRY(parseTemplate(name_, text, hasFunction, trees));
  for (auto& [name, tree] : trees) {
    auto it = impl_->trees.find(name);
    // An empty definition does not replace a template that has a body.
    if (it != impl_->trees.end() && isEmptyTree(tree->root)) continue;
    impl_->trees[name] = std::move(tree);
  }
  return {};
}

base::Result<void> Template::Execute(std::string& out, const nlohmann::json& data) const {
  return Execute(out, Value::RefJSON(data));
}

// Appends to `out`, and text written before an error stays there. Each call has its own State.
base::Result<void> Template::Execute(std::string& out, const Value& data) const {
  auto it = impl_->trees.find(name_);
  if (it == impl_->trees.end()) {
    return base::failf("template: {}: {} is an incomplete or empty template", name_, quote(name_));
  }
  try {
    State(*impl_, *it->second, out).run(data);
  } catch (const ExecError& e) {
    return base::fail(base::Error(e.text));
  }
  return {};
}

}  // namespace gotemplate
