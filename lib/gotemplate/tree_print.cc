/*
 * Turns a parsed template tree back into template source text. The toString overloads call one
 * another downwards: a node prints its pipe, a pipe its commands, a command its arguments, and an
 * argument may hold a pipe again. Block nodes also go through writeList, which calls back into the
 * node overload for the nodes nested in them.
 */
#include "lib/gotemplate/gofmt.h"
#include "lib/gotemplate/parse.h"

namespace gotemplate {
namespace {

void writeList(std::string& out, const std::vector<Node>& list);

}  // namespace

std::string toString(const Arg& a) {
  switch (a.type) {
    case Arg::Type::Field: {
      std::string s;
      for (const auto& f : a.ident) s += "." + f;
      return s;
    }
    // The first element is printed as stored, with no dot before it; ident must not be empty.
    // {"$x", "A", "B"} gives "$x.A.B", whereas a Field {"A", "B"} gives ".A.B".
    case Arg::Type::Variable: {
      std::string s = a.ident[0];
      for (size_t i = 1; i < a.ident.size(); i++) s += "." + a.ident[i];
      return s;
    }
    case Arg::Type::Dot:
      return ".";
    case Arg::Type::Nil:
      return "nil";
    case Arg::Type::Bool:
      return a.boolean ? "true" : "false";
    case Arg::Type::Number:
      return a.text;
    case Arg::Type::String:
      return a.quoted;
    case Arg::Type::Identifier:
      return a.ident[0];
    // A pipe as base needs its parentheses, or the fields would bind to its last argument: "(f
    // .X).Name" is not "f .X.Name".
    case Arg::Type::Chain: {
      std::string s =
          a.base->type == Arg::Type::Pipe ? "(" + toString(*a.base) + ")" : toString(*a.base);
      for (const auto& f : a.ident) s += "." + f;
      return s;
    }
    // No parentheses here: the Chain case and the Command overload add their own, so adding them
    // here would double them.
    case Arg::Type::Pipe:
      return toString(*a.pipe);
  }
  return "";
}

std::string toString(const Command& c) {
  std::string s;
  for (size_t i = 0; i < c.args.size(); i++) {
    if (i > 0) s += ' ';
    if (c.args[i].type == Arg::Type::Pipe) {
      s += "(" + toString(c.args[i]) + ")";
    } else {
      s += toString(c.args[i]);
    }
  }
  return s;
}

std::string toString(const Pipe& p) {
  std::string s;
  if (!p.decl.empty()) {
    for (size_t i = 0; i < p.decl.size(); i++) {
      if (i > 0) s += ", ";
      s += p.decl[i];
    }
    // Two declared names and one command print as "$i, $v := .Items", or with " = " when isAssign
    // is set.
    s += p.isAssign ? " = " : " := ";
  }
  for (size_t i = 0; i < p.cmds.size(); i++) {
    if (i > 0) s += " | ";
    s += toString(p.cmds[i]);
  }
  return s;
}

namespace {
void writeList(std::string& out, const std::vector<Node>& list) {
  for (const Node& n : list) out += toString(n);
}
}  // namespace

std::string toString(const Node& n) {
  switch (n.type) {
    case Node::Type::Text:
      return n.text;
    case Node::Type::Action:
      return "{{" + toString(*n.pipe) + "}}";
    case Node::Type::If:
    case Node::Type::Range:
    case Node::Type::With: {
      std::string s = n.type == Node::Type::If      ? "{{if "
                      : n.type == Node::Type::Range ? "{{range "
                                                    : "{{with ";
      s += toString(*n.pipe) + "}}";
      writeList(s, n.list);
      // The flag decides, not the list, so an empty else branch still prints its "{{else}}". An If
      // node inside elseList prints as a complete block with its own "{{end}}".
      if (n.hasElse) {
        s += "{{else}}";
        writeList(s, n.elseList);
      }
      return s + "{{end}}";
    }
    case Node::Type::Template:
      // A null pipe means the template is called without an argument.
      if (!n.pipe) return "{{template " + quote(n.text) + "}}";
      return "{{template " + quote(n.text) + " " + toString(*n.pipe) + "}}";
    case Node::Type::Break:
      return "{{break}}";
    case Node::Type::Continue:
      return "{{continue}}";
  }
  return "";
}

}  // namespace gotemplate
