// The lexer of the template language: the text cut into items.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace gotemplate {

enum class Tok : std::uint8_t {
  Error,
  Bool,
  Char,
  CharConstant,
  Assign,
  Declare,
  Eof,
  Field,
  Identifier,
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,
  // Keywords; printed as <word> in messages.
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Item {
  Tok type;
  std::uint32_t pos;
  std::string val;
};

// The items of `input`, ending with an Eof item or an Error item whose value
// is the message. `hasFunction` tells which identifiers name a function.
std::vector<Item> lex(std::string_view input,
                      const std::function<bool(std::string_view)>& hasFunction);

}  // namespace gotemplate
