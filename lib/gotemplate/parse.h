// The parse trees of templates, and the parser that builds them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace gotemplate {

struct Pipe;

struct Number {
  enum class Use : std::uint8_t { Int, Float, Overflow };
  bool isInt = false, isUint = false, isFloat = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  Use use = Use::Int;  // what the constant is where nothing asks for a type
};

// An operand of a command.
struct Arg {
  enum class Type : std::uint8_t {
    Field,       // .a.b: ident = {a, b}
    Variable,    // $x.a: ident = {$x, a}
    Dot,         // .
    Nil,         // nil
    Bool,        // true, false
    Number,      // text = the constant as written
    String,      // text = the value, quoted = as written
    Identifier,  // a function: ident = {name}
    Chain,       // (pipe).a.b or fn.a: base and ident = {a, b}
    Pipe,        // (pipe)
  };
  Arg() = default;
  explicit Arg(Type t);
  Type type = Type::Dot;
  std::uint32_t pos = 0;
  std::vector<std::string> ident;
  std::string text;
  std::string quoted;
  bool boolean = false;
  Number num;
  std::unique_ptr<Pipe> pipe;
  std::unique_ptr<Arg> base;
};

struct Command {
  std::uint32_t pos = 0;
  std::vector<Arg> args;
};

struct Pipe {
  std::uint32_t pos = 0;
  bool isAssign = false;          // $x = ... rather than $x := ...
  std::vector<std::string> decl;  // variables declared or assigned
  std::vector<Command> cmds;
};

// Here, not in Arg: the constructor destroys `pipe` when it throws, which needs Pipe whole.
inline Arg::Arg(Type t) : type(t) {}

struct Node {
  enum class Type : std::uint8_t { Text, Action, If, Range, With, Template, Break, Continue };
  Node() = default;
  explicit Node(Type t) : type(t) {}
  Type type = Type::Text;
  std::uint32_t pos = 0;
  std::string text;            // Text: the text; Template: the name
  std::unique_ptr<Pipe> pipe;  // absent for Text, Break, Continue, and a Template without one
  std::vector<Node> list;
  std::vector<Node> elseList;
  bool hasElse = false;
};

struct Tree {
  std::string name;
  std::string parseName;                    // the template whose text held this one
  std::shared_ptr<const std::string> text;  // that text, to turn positions into lines
  std::vector<Node> root;
};

using TreeSet = std::map<std::string, std::shared_ptr<const Tree>, std::less<>>;

// True when the tree holds nothing but blank text.
bool isEmptyTree(const std::vector<Node>& list);

// Parses `text` as the body of template `name` into `trees`, together with
// the templates it defines. `hasFunction` tells which identifiers name a
// function.
base::Result<void> parseTemplate(const std::string& name, std::string_view text,
                                 const std::function<bool(std::string_view)>& hasFunction,
                                 TreeSet& trees);

// The source form of a node, as used in error messages.
std::string toString(const Node& n);
std::string toString(const Pipe& p);
std::string toString(const Command& c);
std::string toString(const Arg& a);

// The line (from 1) and the byte column (from 0) of position `pos`.
void lineAndColumn(std::string_view text, std::uint32_t pos, int& line, int& col);

}  // namespace gotemplate
