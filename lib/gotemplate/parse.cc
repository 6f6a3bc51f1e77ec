/*
 * Turns template text into trees by recursive descent over the finished item vector. parse()
 * handles the top level and {{define}}; nested lists go through itemList(), textOrAction() and
 * action(), and the inside of an action through pipeline(), command(), operand() and term(), which
 * come back to pipeline() for parentheses. The routines share the read position idx_, the visible
 * variables vars_ and the counters rangeDepth_ and depth_, which each block must put back when it
 * closes. Finished trees enter the caller's set through add(). An error is thrown from wherever it
 * is found and becomes a failed result in parseTemplate().
 */
#include "lib/gotemplate/parse.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include "lib/gotemplate/gofmt.h"
#include "lib/gotemplate/lexer.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"

namespace gotemplate {
namespace {

// Deeper nesting of blocks or parentheses than this is refused, so that
// neither parsing nor execution can run out of stack.
constexpr int kMaxNesting = 500;

// Carries the finished message out of the nested calls. errorf() throws it and parseTemplate()
// catches it, so it does not reach their callers.
struct ParseError {
  std::string text;
};

// Records each form in which the constant can be held exactly as integer, unsigned or float, and
// then the form to prefer. The flags are only ever set here, so n must come in with all of them
// false. "1e3" ends up with all three flags and the preference Float. On false, err holds the
// message.
bool parseNumberText(std::string_view text, Number& n, std::string& err) {
  bool hasUnderscore = text.find('_') != std::string_view::npos;
  if (hasUnderscore && !strconv::UnderscoreOK(text)) {
    err = "illegal number syntax: " + quote(text);
    return false;
  }
  std::string_view body = text;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::uint64_t u;
  // Only text without a sign counts as unsigned here: "7" sets both integer flags, "+7" only
  // isInt.
  if (!body.empty() && text[0] != '+' && text[0] != '-' && strconv::ParseUint(body, u)) {
    n.isUint = true;
    n.u = u;
  }
  if (strconv::ParseUint(body, u)) {
    if (!neg && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      n.isInt = true;
      n.i = static_cast<std::int64_t>(u);
    } else if (neg &&
               u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.isInt = true;
      // Subtracting in unsigned arithmetic wraps around, so the magnitude 9223372036854775808
      // yields the smallest int64 without a signed overflow.
      n.i = static_cast<std::int64_t>(0 - u);
      if (n.i == 0) {
        n.isUint = true;  // -0
        n.u = 0;
      }
    }
  }
  if (n.isInt) {
    n.isFloat = true;
    n.f = static_cast<double>(n.i);
  } else if (n.isUint) {
    // Reached by values above the int64 range, such as 18446744073709551615. With isInt unset they
    // get the preference Overflow at the end.
    n.isFloat = true;
    n.f = static_cast<double>(n.u);
  } else {
    // strtod does not know underscores, so they are taken out; their placement was checked above.
    std::string clean;
    for (char c : text) {
      if (c != '_') clean += c;
    }
    bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
    bool hexExp = clean.find_first_of("pP") != std::string::npos;
    // strtod would also read "0x1.8", but a hexadecimal number with a fraction needs a p exponent
    // here, so that text falls through to the syntax error.
    if (!clean.empty() && (!hex || hexExp)) {
      errno = 0;
      char* end = nullptr;
      double f = std::strtod(clean.c_str(), &end);
      // The whole text must be consumed. ERANGE counts as a failure only with an infinite result;
      // a number too small for a normal double is kept as strtod returns it.
      bool ok = end == clean.c_str() + clean.size() &&
                !(errno == ERANGE && (f == HUGE_VAL || f == -HUGE_VAL));
      if (ok) {
        // Digits alone that get this far fit neither integer type: 18446744073709551616 is refused
        // here and not silently turned into a float.
        if (text.find_first_of(".eEpP") == std::string_view::npos) {
          err = "integer overflow: " + std::string(text);
          return false;
        }
        n.isFloat = true;
        n.f = f;
        // The range is tested before the cast, which is undefined for values that do not fit. The
        // upper bound is excluded because 2^63 itself is too large. Casting back then exposes a
        // fraction: 2.5 becomes 2 and differs.
        if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 &&
            static_cast<double>(static_cast<std::int64_t>(f)) == f) {
          n.isInt = true;
          n.i = static_cast<std::int64_t>(f);
        }
        if (f >= 0 && f < 18446744073709551616.0 &&
            static_cast<double>(static_cast<std::uint64_t>(f)) == f) {
          n.isUint = true;
          n.u = static_cast<std::uint64_t>(f);
        }
      }
    }
  }
  if (!n.isInt && !n.isUint && !n.isFloat) {
    err = "illegal number syntax: " + quote(text);
    return false;
  }
  // Hexadecimal digits include e, so "0xE" must not be taken for a number with an exponent.
  bool hexInt = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                text.find_first_of("pP") == std::string_view::npos;
  if (n.isFloat && !hexInt && text.find_first_of(".eEpP") != std::string_view::npos) {
    n.use = Number::Use::Float;
  } else if (n.isInt) {
    n.use = Number::Use::Int;
  } else {
    n.use = Number::Use::Overflow;
  }
  return true;
}

// Parses one text, once. The name, the predicate and the tree set are borrowed for that time,
// while text_ is a copy whose ownership is shared with the trees.
class Parser {
 public:
  Parser(const std::string& name, std::string_view text,
         const std::function<bool(std::string_view)>& hasFunction, TreeSet& trees)
      : name_(name),
        text_(std::make_shared<const std::string>(text)),
        hasFunction_(hasFunction),
        trees_(trees) {}

  void parse() {
    items_ = lex(*text_, hasFunction_);
    auto main = newTree(name_);
    vars_ = {"$"};
    while (peek().type != Tok::Eof) {
      if (peek().type == Tok::LeftDelim) {
        // Looks past "{{" for the word define. If something else follows, the position goes back
        // so that textOrAction() sees the delimiter. This is the one place that accepts define, so
        // inside another block it is an unexpected item.
        size_t mark = idx_;
        next();
        if (nextNonSpace().type == Tok::Define) {
          parseDefinition();
          continue;
        }
        idx_ = mark;
      }
      Node n = textOrAction();
      // At the top level no list is open that {{end}} or {{else}} could close.
      if (isEnd(n) || isElse(n)) errorf(fmt::format("unexpected {}", endOrElse(n)));
      main->root.push_back(std::move(n));
    }
    add(std::move(main));
  }

 private:
  // Pseudo nodes for {{end}} and {{else}}, which close lists.
  static constexpr auto kEnd = static_cast<Node::Type>(100);
  // Both values must differ from the real node types. itemList() and parse() intercept such nodes,
  // so they do not enter a tree.
  static constexpr auto kElse = static_cast<Node::Type>(101);
  static bool isEnd(const Node& n) { return n.type == kEnd; }
  static bool isElse(const Node& n) { return n.type == kElse; }
  static std::string endOrElse(const Node& n) { return isEnd(n) ? "{{end}}" : "{{else}}"; }

  // parseName is the name of the text being parsed, also for trees made by define and block, so
  // that it can differ from the tree's own name.
  std::shared_ptr<Tree> newTree(std::string name) {
    auto t = std::make_shared<Tree>();
    t->name = std::move(name);
    t->parseName = name_;
    t->text = text_;
    return t;
  }

  // An entry that is missing or empty is replaced, and an empty newcomer leaves a filled entry as
  // it is. Only two trees with content under one name are an error.
  void add(std::shared_ptr<Tree> t) {
    auto it = trees_.find(t->name);
    if (it == trees_.end() || isEmptyTree(it->second->root)) {
      std::string name = t->name;
      trees_[name] = std::move(t);
      return;
    }
    if (!isEmptyTree(t->root)) {
      errorf(fmt::format("template: multiple definition of template {}", quote(t->name)));
    }
  }

  // The line comes from the item last read by next(). backup() does not rewind lastPos_, so an
  // item that was read and given back still determines the line.
  [[noreturn]] void errorf(const std::string& msg) {
    int line, col;
    lineAndColumn(*text_, lastPos_, line, col);
    throw ParseError{fmt::format("template: {}:{}: {}", name_, line, msg)};
  }

  int lineOf(std::uint32_t pos) const {
    int line, col;
    lineAndColumn(*text_, pos, line, col);
    return line;
  }

  // Reading past the last item (the end or an error) yields it again.
  const Item& next() {
    // items_ is never empty, as lex() ends with an Eof or Error item. It is not changed after
    // lexing, so callers may keep the returned reference while reading on.
    const Item& it = items_[std::min(idx_, items_.size() - 1)];
    // Counts on even past the last item, so that one backup() undoes exactly one next() there too.
    idx_++;
    lastPos_ = it.pos;
    return it;
  }
  const Item& peek() const { return items_[std::min(idx_, items_.size() - 1)]; }
  void backup() { idx_--; }
  const Item& nextNonSpace() {
    while (true) {
      const Item& it = next();
      if (it.type != Tok::Space) return it;
    }
  }
  // Gives back only the item found; blanks before it stay consumed.
  const Item& peekNonSpace() {
    const Item& it = nextNonSpace();
    backup();
    return it;
  }

  static std::string describe(const Item& it) {
    if (it.type == Tok::Eof) return "EOF";
    if (it.type == Tok::Error) return it.val;
    // Relies on the order of Tok: Block and everything after it print as <word>, so a new kind
    // that is not a keyword belongs before Block.
    if (it.type >= Tok::Block) return "<" + it.val + ">";
    // Cuts after ten code points and not bytes, so that no character is split: "abcdefghijkl" is
    // shown as its first ten letters and three dots.
    if (strconv::RuneCount(it.val) > 10) {
      std::string head;
      size_t n = 0;
      for (size_t i = 0, size = 0; i < it.val.size() && n < 10; i += size, n++) {
        strconv::DecodeRune(it.val, i, size);
        head.append(it.val, i, size);
      }
      return quote(head) + "...";
    }
    return quote(it.val);
  }

  // Reports an item that does not fit. A lexer error keeps its own message, extended by the
  // starting line when the action began on an earlier one. For "unclosed action" the doubled words
  // are cut, giving "unclosed action started at" and the place.
  [[noreturn]] void unexpected(const Item& it, std::string_view context) {
    if (it.type == Tok::Error) {
      std::string extra;
      int actionLine = inAction_ ? lineOf(actionPos_) : 0;
      if (actionLine != 0 && actionLine != lineOf(it.pos)) {
        extra = fmt::format(" in action started at {}:{}", name_, actionLine);
        if (it.val.ends_with(" action"))
          extra = extra.substr(std::string_view(" in action").size());
      }
      errorf(it.val + extra);
    }
    errorf(fmt::format("unexpected {} in {}", describe(it), context));
  }

  const Item& expect(Tok t, std::string_view context) {
    const Item& it = nextNonSpace();
    if (it.type != t) unexpected(it, context);
    return it;
  }

  // Pairs with a depth_-- at the normal exit of each caller. Errors need no such step, because
  // they end the parse.
  void enter() {
    if (++depth_ > kMaxNesting) errorf("max expression depth exceeded");
  }

  void parseDefinition() {
    const Item& it = nextNonSpace();
    if (it.type != Tok::String && it.type != Tok::RawString) unexpected(it, "define clause");
    std::string name;
    if (!strconv::Unquote(it.val, name)) errorf("invalid syntax");
    expect(Tok::RightDelim, "define clause");
    auto t = newTree(name);
    // The body sees only its own "$", not the variables of the text around it. rangeDepth_ needs
    // no saving, since define occurs only at the top level, where it is 0.
    auto saved = std::move(vars_);
    vars_ = {"$"};
    Node end;
    t->root = itemList(end);
    if (!isEnd(end)) errorf(fmt::format("unexpected {} in define clause", endOrElse(end)));
    vars_ = std::move(saved);
    add(std::move(t));
  }

  // Collects nodes up to the {{end}} or {{else}} that closes the list and hands that closer back
  // in end. The caller decides which of the two it accepts. Input that ends first is an error,
  // because some block is still open.
  std::vector<Node> itemList(Node& end) {
    std::vector<Node> list;
    while (peekNonSpace().type != Tok::Eof) {
      Node n = textOrAction();
      if (isEnd(n) || isElse(n)) {
        end = std::move(n);
        return list;
      }
      list.push_back(std::move(n));
    }
    errorf("unexpected EOF");
  }

  Node textOrAction() {
    const Item& it = nextNonSpace();
    if (it.type == Tok::Text) {
      Node n(Node::Type::Text);
      n.pos = it.pos;
      n.text = it.val;
      return n;
    }
    if (it.type == Tok::LeftDelim) {
      // Remembered for unexpected(), which names the starting line of an action that spans
      // several.
      actionPos_ = it.pos;
      inAction_ = true;
      Node n = action();
      inAction_ = false;
      return n;
    }
    unexpected(it, "input");
  }

  Node action() {
    const Item& it = nextNonSpace();
    switch (it.type) {
      case Tok::Block:
        return blockControl();
      case Tok::Break:
      case Tok::Continue:
        return breakControl(it);
      case Tok::Else:
        return elseControl();
      case Tok::End: {
        Node n(kEnd);
        n.pos = expect(Tok::RightDelim, "end").pos;
        return n;
      }
      case Tok::If:
        return control(Node::Type::If, "if");
      case Tok::Range:
        return control(Node::Type::Range, "range");
      case Tok::Template:
        return templateControl();
      case Tok::With:
        return control(Node::Type::With, "with");
      default:
        break;
    }
    // No keyword: the item is the first of a pipeline and is given back for it.
    backup();
    Node n(Node::Type::Action);
    n.pos = peek().pos;
    n.pipe = pipeline("command", Tok::RightDelim);
    return n;
  }

  Node breakControl(const Item& kw) {
    bool isBreak = kw.type == Tok::Break;
    std::uint32_t pos = kw.pos;
    const Item& it = nextNonSpace();
    if (it.type != Tok::RightDelim) unexpected(it, isBreak ? "{{break}}" : "{{continue}}");
    // Break and continue are refused while parsing unless a range body is open around them.
    if (rangeDepth_ == 0) {
      errorf(isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
    }
    Node n(isBreak ? Node::Type::Break : Node::Type::Continue);
    n.pos = pos;
    return n;
  }

  Node elseControl() {
    const Item& p = peekNonSpace();
    // "{{else if" and "{{else with" leave the keyword for the enclosing control.
    if (p.type == Tok::If || p.type == Tok::With) {
      Node n(kElse);
      n.pos = p.pos;
      return n;
    }
    Node n(kElse);
    n.pos = expect(Tok::RightDelim, "else").pos;
    return n;
  }

  Node control(Node::Type type, std::string_view context) {
    enter();
    // Taken before the pipeline, so that variables declared there are visible in the body and the
    // else branch and vanish with everything declared inside.
    size_t mark = vars_.size();
    Node n(type);
    n.pipe = pipeline(context, Tok::RightDelim);
    n.pos = n.pipe->pos;
    // Raised only around the body. A {{break}} in the {{else}} part of a range therefore counts
    // towards an outer range, if there is one.
    if (type == Node::Type::Range) rangeDepth_++;
    Node closer;
    n.list = itemList(closer);
    if (type == Node::Type::Range) rangeDepth_--;
    if (isElse(closer)) {
      n.hasElse = true;
      // {{else if b}} reads as {{else}}{{if b}}...{{end}}, sharing the final {{end}}.
      if (type == Node::Type::If && peek().type == Tok::If) {
        next();
        // The inner control() reads the shared {{end}}, so no list is read here. It runs before
        // depth_ is lowered, which makes every link of an else-if chain count as one more level of
        // nesting.
        n.elseList.push_back(control(Node::Type::If, "if"));
      } else if (type == Node::Type::With && peek().type == Tok::With) {
        next();
        n.elseList.push_back(control(Node::Type::With, "with"));
      } else {
        Node end;
        n.elseList = itemList(end);
        if (!isEnd(end)) errorf(fmt::format("expected end; found {}", endOrElse(end)));
      }
    }
    vars_.resize(mark);
    depth_--;
    return n;
  }

  std::string templateName(const Item& it, std::string_view context) {
    if (it.type != Tok::String && it.type != Tok::RawString) unexpected(it, context);
    std::string name;
    if (!strconv::Unquote(it.val, name)) errorf("invalid syntax");
    return name;
  }

  Node templateControl() {
    const Item& it = nextNonSpace();
    Node n(Node::Type::Template);
    n.pos = it.pos;
    n.text = templateName(it, "template clause");
    // The data argument is optional: for {{template "x"}} the pipe stays unset.
    if (nextNonSpace().type != Tok::RightDelim) {
      backup();
      n.pipe = pipeline("template clause", Tok::RightDelim);
    }
    return n;
  }

  // Works as a define and a template call in one: the body becomes a tree of its own, and the
  // returned node calls it by name with the given pipeline.
  Node blockControl() {
    enter();
    const Item& it = nextNonSpace();
    Node n(Node::Type::Template);
    n.pos = it.pos;
    n.text = templateName(it, "block clause");
    n.pipe = pipeline("block clause", Tok::RightDelim);
    auto t = newTree(n.text);
    // Only now, after the pipeline has been read with the outer variables, does the body get a
    // fresh scope. With rangeDepth_ at 0, a {{break}} in the body cannot refer to a range around
    // the block.
    auto savedVars = std::move(vars_);
    int savedRange = rangeDepth_;
    vars_ = {"$"};
    rangeDepth_ = 0;
    Node end;
    t->root = itemList(end);
    if (!isEnd(end)) errorf(fmt::format("unexpected {} in block clause", endOrElse(end)));
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    add(std::move(t));
    depth_--;
    return n;
  }

  // Reads optional declarations and then commands up to the item end. context names the clause in
  // messages, and the value "range" also permits two variables: "$i, $v := .xs" fills decl with
  // both names.
  std::unique_ptr<Pipe> pipeline(std::string_view context, Tok end) {
    auto pipe = std::make_unique<Pipe>();
    pipe->pos = peekNonSpace().pos;
    while (peekNonSpace().type == Tok::Variable) {
      size_t mark = idx_;
      const Item& v = next();
      const Item& nx = peekNonSpace();
      if (nx.type == Tok::Assign || nx.type == Tok::Declare) {
        pipe->isAssign = nx.type == Tok::Assign;
        nextNonSpace();
        pipe->decl.push_back(v.val);
        vars_.push_back(v.val);
        break;
      }
      if (nx.type == Tok::Char && nx.val == ",") {
        nextNonSpace();
        pipe->decl.push_back(v.val);
        vars_.push_back(v.val);
        // After the first comma decl holds one name and the loop goes on. A second comma finds two
        // names, so "$a, $b, $c" is too many.
        if (context == "range" && pipe->decl.size() < 2) {
          Tok t = peekNonSpace().type;
          if (t == Tok::Variable || t == Tok::RightDelim || t == Tok::RightParen) continue;
          errorf("range can only initialize variables");
        }
        errorf(fmt::format("too many declarations in {}", context));
      }
      // Going back also restores the blank after the variable, which command() needs as the
      // separator between operands.
      idx_ = mark;  // the variable is an operand, not a declaration
      break;
    }
    while (true) {
      const Item& it = nextNonSpace();
      if (it.type == end) {
        if (pipe->cmds.empty()) errorf(fmt::format("missing value for {}", context));
        // Stages after the first receive the previous result, so they cannot start with a constant
        // or a bare dot: "1 | 2" fails at stage 2. args[0] exists because command() refuses an
        // empty command.
        for (size_t i = 1; i < pipe->cmds.size(); i++) {
          switch (pipe->cmds[i].args[0].type) {
            case Arg::Type::Bool:
            case Arg::Type::Dot:
            case Arg::Type::Nil:
            case Arg::Type::Number:
            case Arg::Type::String:
              errorf(fmt::format("non executable command in pipeline stage {}", i + 1));
            default:
              break;
          }
        }
        return pipe;
      }
      switch (it.type) {
        case Tok::Bool:
        case Tok::CharConstant:
        case Tok::Dot:
        case Tok::Field:
        case Tok::Identifier:
        case Tok::Number:
        case Tok::Nil:
        case Tok::RawString:
        case Tok::String:
        case Tok::Variable:
        case Tok::LeftParen:
          backup();
          pipe->cmds.push_back(command());
          break;
        default:
          unexpected(it, context);
      }
    }
  }

  // Reads operands separated by blanks. A pipe sign ends the command and is consumed; a closing
  // delimiter or parenthesis is left for pipeline() to judge.
  Command command() {
    Command cmd;
    cmd.pos = peekNonSpace().pos;
    while (true) {
      peekNonSpace();
      // Nothing comes back when only a blank stood before the end, as in "f }}"; the next item
      // then ends the command.
      if (auto a = operand()) cmd.args.push_back(std::move(*a));
      const Item& it = next();
      if (it.type == Tok::Space) continue;
      if (it.type == Tok::RightDelim || it.type == Tok::RightParen) {
        backup();
      } else if (it.type != Tok::Pipe) {
        unexpected(it, "operand");
      }
      break;
    }
    if (cmd.args.empty()) errorf("empty command");
    return cmd;
  }

  std::optional<Arg> operand() {
    std::optional<Arg> node = term();
    if (!node) return node;
    // Uses peek(), which does not skip blanks: ".a.b" is one operand, ".a .b" two.
    if (peek().type == Tok::Field) {
      std::uint32_t pos = peek().pos;
      std::vector<std::string> fields;
      while (peek().type == Tok::Field) fields.push_back(next().val.substr(1));
      switch (node->type) {
        case Arg::Type::Field:
        case Arg::Type::Variable:
          node->pos = pos;
          // Fields and variables grow in place: "$x.a" has the ident list "$x", "a".
          for (auto& f : fields) node->ident.push_back(std::move(f));
          break;
        case Arg::Type::Bool:
        case Arg::Type::String:
        case Arg::Type::Number:
        case Arg::Type::Nil:
        case Arg::Type::Dot:
          errorf(fmt::format("unexpected . after term {}", quote(toString(*node))));
        default: {
          // Other terms, such as a parenthesized pipeline, become the base of a chain: "(f .x).y"
          // looks up y in the result of the parentheses.
          Arg chain(Arg::Type::Chain);
          chain.pos = pos;
          chain.base = std::make_unique<Arg>(std::move(*node));
          chain.ident = std::move(fields);
          node = std::move(chain);
        }
      }
    }
    return node;
  }

  // Turns one item, or a whole parenthesized pipeline, into an argument. An item that cannot start
  // one is given back and the result is empty, which is no error by itself.
  std::optional<Arg> term() {
    const Item& it = nextNonSpace();
    Arg a(Arg::Type::Dot);
    a.pos = it.pos;
    switch (it.type) {
      case Tok::Identifier:
        if (!hasFunction_(it.val)) errorf(fmt::format("function {} not defined", quote(it.val)));
        a.type = Arg::Type::Identifier;
        a.ident = {it.val};
        return a;
      case Tok::Dot:
        return a;
      case Tok::Nil:
        a.type = Arg::Type::Nil;
        return a;
      case Tok::Variable: {
        bool known = false;
        for (const auto& v : vars_) known = known || v == it.val;
        if (!known) errorf(fmt::format("undefined variable {}", quote(it.val)));
        a.type = Arg::Type::Variable;
        a.ident = {it.val};
        return a;
      }
      case Tok::Field:
        a.type = Arg::Type::Field;
        a.ident = {it.val.substr(1)};
        return a;
      case Tok::Bool:
        a.type = Arg::Type::Bool;
        a.boolean = it.val == "true";
        return a;
      case Tok::CharConstant: {
        a.type = Arg::Type::Number;
        a.text = it.val;
        std::string_view body = std::string_view(it.val).substr(1);
        size_t i = 0;
        char32_t r;
        bool multibyte;
        if (!strconv::UnquoteChar(body, i, '\'', r, multibyte)) errorf("invalid syntax");
        // For 'A' the body is A and the closing quote; one character is decoded and only the quote
        // may remain. 'ab' leaves b as well and is refused.
        if (body.substr(i) != "'") errorf("malformed character constant: " + it.val);
        a.num.isInt = a.num.isUint = a.num.isFloat = true;
        a.num.i = r;
        a.num.u = r;
        a.num.f = r;
        a.num.use = Number::Use::Int;
        return a;
      }
      case Tok::Number: {
        a.type = Arg::Type::Number;
        a.text = it.val;
        std::string err;
        if (!parseNumberText(it.val, a.num, err)) errorf(err);
        return a;
      }
      case Tok::LeftParen: {
        enter();
        a.type = Arg::Type::Pipe;
        a.pipe = pipeline("parenthesized pipeline", Tok::RightParen);
        depth_--;
        return a;
      }
      case Tok::String:
      case Tok::RawString:
        a.type = Arg::Type::String;
        // The source form is kept beside the decoded text.
        a.quoted = it.val;
        if (!strconv::Unquote(it.val, a.text)) errorf("invalid syntax");
        return a;
      default:
        backup();
        return std::nullopt;
    }
  }

  const std::string& name_;
  std::shared_ptr<const std::string> text_;
  const std::function<bool(std::string_view)>& hasFunction_;
  TreeSet& trees_;
  std::vector<Item> items_;
  size_t idx_ = 0;
  std::uint32_t lastPos_ = 0;
  // Names in order of declaration, with "$" first. Inner scopes append, and control() cuts the
  // list back to its former length.
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  std::uint32_t actionPos_ = 0;  // where the action being parsed starts
  bool inAction_ = false;
  int depth_ = 0;
};

}  // namespace

void lineAndColumn(std::string_view text, std::uint32_t pos, int& line, int& col) {
  std::string_view before = text.substr(0, std::min<size_t>(pos, text.size()));
  line = 1;
  for (char c : before) line += c == '\n';
  size_t nl = before.rfind('\n');
  col = static_cast<int>(nl == std::string_view::npos ? before.size() : before.size() - nl - 1);
}

// A list without nodes, or with nothing but blank text, is empty; a single action makes it count
// as filled. add() decides by this which tree gives way.
bool isEmptyTree(const std::vector<Node>& list) {
  for (const Node& n : list) {
    if (n.type != Node::Type::Text) return false;
    if (!strings::TrimSpace(n.text).empty()) return false;
  }
  return true;
}

// Definitions are added to trees as they are read and the main tree last, so after a failure the
// set can already contain some of them.
base::Result<void> parseTemplate(const std::string& name, std::string_view text,
                                 const std::function<bool(std::string_view)>& hasFunction,
                                 TreeSet& trees) {
  try {
    Parser(name, text, hasFunction, trees).parse();
  } catch (const ParseError& e) {
    return base::fail(base::Error(e.text));
  }
  return {};
}

}  // namespace gotemplate
