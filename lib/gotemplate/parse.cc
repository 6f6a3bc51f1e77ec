#include "lib/gotemplate/parse.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include "lib/gotemplate/gofmt.h"
#include "lib/strconv/strconv.h"

namespace gotemplate {
namespace {

// Deeper nesting of blocks or parentheses than this is refused, so that
// neither parsing nor execution can run out of stack.
constexpr int kMaxNesting = 500;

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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isAlnumByte(unsigned char c) {
  // Bytes of non-ASCII code points count as letters.
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c >= 0x80;
}

std::string describeRune(std::string_view s, size_t i) {
  if (i >= s.size()) return "U+FFFFFFFF";  // end of input, as Go writes it
  size_t size;
  char32_t r = strconv::DecodeRune(s, i, size);
  std::string out = fmt::format("U+{:04X}", static_cast<std::uint32_t>(r));
  if (strconv::IsPrint(r)) {
    out += " '";
    strconv::AppendRune(out, r);
    out += "'";
  }
  return out;
}

class Lexer {
 public:
  Lexer(std::string_view input, const std::function<bool(std::string_view)>& hasFunction)
      : in_(input), hasFunction_(hasFunction) {}

  std::vector<Item> run() {
    while (!done_) insideAction_ ? lexInsideAction() : lexText();
    return std::move(items_);
  }

 private:
  void emit(Tok t) {
    items_.push_back(Item{t, static_cast<std::uint32_t>(start_),
                          std::string(in_.substr(start_, pos_ - start_))});
    start_ = pos_;
  }
  void error(std::string msg) {
    items_.push_back(Item{Tok::Error, static_cast<std::uint32_t>(start_), std::move(msg)});
    done_ = true;
  }
  bool startsWith(size_t at, std::string_view p) const {
    return at <= in_.size() && in_.substr(at).starts_with(p);
  }
  bool hasLeftTrimMarker(size_t at) const {
    return at + 1 < in_.size() && in_[at] == '-' && isSpace(in_[at + 1]);
  }
  bool hasRightTrimMarker(size_t at) const {
    return at + 1 < in_.size() && isSpace(in_[at]) && in_[at + 1] == '-';
  }
  // At a right delimiter, with or without the trim marker " -".
  bool atRightDelim(bool& trim) const {
    trim = false;
    if (hasRightTrimMarker(pos_) && startsWith(pos_ + 2, "}}")) {
      trim = true;
      return true;
    }
    return startsWith(pos_, "}}");
  }
  bool atTerminator() const {
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    if (isSpace(c)) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
    }
    return startsWith(pos_, "}}");
  }

  void lexText() {
    size_t x = in_.find("{{", pos_);
    if (x == std::string_view::npos) {
      pos_ = in_.size();
      if (pos_ > start_) emit(Tok::Text);
      emit(Tok::Eof);
      done_ = true;
      return;
    }
    if (x > pos_) {
      pos_ = x;
      size_t end = pos_;
      if (hasLeftTrimMarker(pos_ + 2)) {
        while (end > start_ && isSpace(in_[end - 1])) end--;
      }
      if (end > start_) {
        items_.push_back(Item{Tok::Text, static_cast<std::uint32_t>(start_),
                              std::string(in_.substr(start_, end - start_))});
      }
      start_ = pos_;
    }
    lexLeftDelim();
  }

  void lexLeftDelim() {
    pos_ += 2;
    bool trim = hasLeftTrimMarker(pos_);
    size_t afterMarker = trim ? 2 : 0;
    if (startsWith(pos_ + afterMarker, "/*")) {
      pos_ += afterMarker;
      start_ = pos_;
      lexComment();
      return;
    }
    items_.push_back(Item{Tok::LeftDelim, static_cast<std::uint32_t>(start_), "{{"});
    insideAction_ = true;
    pos_ += afterMarker;
    start_ = pos_;
    parenDepth_ = 0;
  }

  void lexComment() {
    pos_ += 2;
    size_t x = in_.find("*/", pos_);
    if (x == std::string_view::npos) return error("unclosed comment");
    pos_ = x + 2;
    bool trim;
    if (!atRightDelim(trim)) return error("comment ends before closing delimiter");
    if (trim) pos_ += 2;
    pos_ += 2;
    if (trim) {
      while (pos_ < in_.size() && isSpace(in_[pos_])) pos_++;
    }
    start_ = pos_;
  }

  void lexRightDelim(bool trim) {
    if (trim) {
      pos_ += 2;
      start_ = pos_;
    }
    pos_ += 2;
    emit(Tok::RightDelim);
    if (trim) {
      while (pos_ < in_.size() && isSpace(in_[pos_])) pos_++;
      start_ = pos_;
    }
    insideAction_ = false;
  }

  void lexInsideAction() {
    bool trim;
    if (atRightDelim(trim)) {
      if (parenDepth_ == 0) return lexRightDelim(trim);
      return error("unclosed left paren");
    }
    if (pos_ >= in_.size()) return error("unclosed action");
    char c = in_[pos_];
    if (isSpace(c)) return lexSpace();
    pos_++;
    switch (c) {
      case '=':
        return emit(Tok::Assign);
      case ':':
        if (pos_ >= in_.size() || in_[pos_] != '=') return error("expected :=");
        pos_++;
        return emit(Tok::Declare);
      case '|':
        return emit(Tok::Pipe);
      case '"':
        return lexQuote('"', Tok::String, "unterminated quoted string");
      case '`':
        return lexRawQuote();
      case '$':
        return lexFieldOrVariable(Tok::Variable);
      case '\'':
        return lexQuote('\'', Tok::CharConstant, "unterminated character constant");
      case '(':
        parenDepth_++;
        return emit(Tok::LeftParen);
      case ')':
        if (--parenDepth_ < 0) return error("unexpected right paren");
        return emit(Tok::RightParen);
      case '.':
        if (pos_ >= in_.size() || in_[pos_] < '0' || in_[pos_] > '9') {
          return lexFieldOrVariable(Tok::Field);
        }
        break;  // a number such as .5
    }
    if (c == '.' || c == '+' || c == '-' || (c >= '0' && c <= '9')) {
      pos_--;
      return lexNumber();
    }
    if (isAlnumByte(static_cast<unsigned char>(c))) {
      pos_--;
      return lexIdentifier();
    }
    if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
      return emit(Tok::Char);
    }
    pos_--;
    error("unrecognized character in action: " + describeRune(in_, pos_));
  }

  void lexSpace() {
    size_t n = 0;
    while (pos_ < in_.size() && isSpace(in_[pos_])) {
      pos_++;
      n++;
    }
    // A space followed by "-}}" belongs to the closing delimiter.
    if (hasRightTrimMarker(pos_ - 1) && startsWith(pos_ + 1, "}}")) {
      pos_--;
      if (n == 1) {
        start_ = pos_;
        return lexRightDelim(true);
      }
    }
    emit(Tok::Space);
  }

  void lexQuote(char q, Tok t, const char* unterminated) {
    while (true) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') return error(unterminated);
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size() || in_[pos_] == '\n') return error(unterminated);
        pos_++;
      } else if (c == q) {
        break;
      }
    }
    emit(t);
  }

  void lexRawQuote() {
    size_t x = in_.find('`', pos_);
    if (x == std::string_view::npos) return error("unterminated raw quoted string");
    pos_ = x + 1;
    emit(Tok::RawString);
  }

  void lexFieldOrVariable(Tok t) {
    if (atTerminator()) return emit(t == Tok::Variable ? Tok::Variable : Tok::Dot);
    while (pos_ < in_.size() && isAlnumByte(static_cast<unsigned char>(in_[pos_]))) pos_++;
    if (!atTerminator()) return error("bad character " + describeRune(in_, pos_));
    emit(t);
  }

  void lexIdentifier() {
    while (pos_ < in_.size() && isAlnumByte(static_cast<unsigned char>(in_[pos_]))) pos_++;
    if (!atTerminator()) return error("bad character " + describeRune(in_, pos_));
    std::string_view word = in_.substr(start_, pos_ - start_);
    static const std::map<std::string_view, Tok> keywords = {
        {"block", Tok::Block},
        {"break", Tok::Break},
        {"continue", Tok::Continue},
        {"define", Tok::Define},
        {"else", Tok::Else},
        {"end", Tok::End},
        {"if", Tok::If},
        {"range", Tok::Range},
        {"nil", Tok::Nil},
        {"template", Tok::Template},
        {"with", Tok::With},
    };
    if (auto it = keywords.find(word); it != keywords.end()) {
      // A function of that name makes break and continue plain identifiers.
      if ((it->second == Tok::Break || it->second == Tok::Continue) && hasFunction_(word)) {
        return emit(Tok::Identifier);
      }
      return emit(it->second);
    }
    if (word == "true" || word == "false") return emit(Tok::Bool);
    emit(Tok::Identifier);
  }

  bool accept(std::string_view valid) {
    if (pos_ < in_.size() && valid.find(in_[pos_]) != std::string_view::npos) {
      pos_++;
      return true;
    }
    return false;
  }
  void acceptRun(std::string_view valid) {
    while (accept(valid)) {
    }
  }

  void lexNumber() {
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (accept("oO")) {
        digits = "01234567_";
      } else if (accept("bB")) {
        digits = "01_";
      }
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (pos_ < in_.size() && isAlnumByte(static_cast<unsigned char>(in_[pos_]))) {
      pos_++;
      return error("bad number syntax: " + quote(in_.substr(start_, pos_ - start_)));
    }
    emit(Tok::Number);
  }

  std::string_view in_;
  const std::function<bool(std::string_view)>& hasFunction_;
  std::vector<Item> items_;
  size_t start_ = 0;
  size_t pos_ = 0;
  int parenDepth_ = 0;
  bool insideAction_ = false;
  bool done_ = false;
};

struct ParseError {
  std::string text;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strconv.UnquoteChar: one character or escape of a literal quoted by `q`.
// `multibyte` tells whether the result is a code point (else a single byte).
bool unquoteChar(std::string_view s, size_t& i, char q, char32_t& value, bool& multibyte) {
  multibyte = false;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == static_cast<unsigned char>(q)) return false;
  if (c >= 0x80) {
    size_t size;
    value = strconv::DecodeRune(s, i, size);
    i += size;
    multibyte = true;
    return true;
  }
  if (c != '\\') {
    value = c;
    i++;
    return true;
  }
  if (i + 1 >= s.size()) return false;
  char e = s[i + 1];
  i += 2;
  switch (e) {
    case 'a':
      value = '\a';
      return true;
    case 'b':
      value = '\b';
      return true;
    case 'f':
      value = '\f';
      return true;
    case 'n':
      value = '\n';
      return true;
    case 'r':
      value = '\r';
      return true;
    case 't':
      value = '\t';
      return true;
    case 'v':
      value = '\v';
      return true;
    case '\\':
      value = '\\';
      return true;
    case '\'':
    case '"':
      if (e != q) return false;
      value = static_cast<unsigned char>(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      std::uint32_t v = 0;
      for (size_t k = 0; k < n; k++) {
        int h = hexValue(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      i += n;
      if (e == 'x') {
        value = v;
        return true;
      }
      if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return false;
      value = v;
      multibyte = true;
      return true;
    }
    default:
      if (e >= '0' && e <= '7') {
        if (i + 2 > s.size()) return false;
        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
        for (size_t k = 0; k < 2; k++) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<std::uint32_t>(d - '0');
        }
        if (v > 255) return false;
        i += 2;
        value = v;
        return true;
      }
      return false;
  }
}

// strconv.Unquote of a string literal as lexed ("..." or `...`).
bool unquote(std::string_view lit, std::string& out) {
  out.clear();
  if (lit.size() < 2) return false;
  if (lit[0] == '`') {
    for (char c : lit.substr(1, lit.size() - 2)) {
      if (c != '\r') out += c;  // raw strings drop carriage returns
    }
    return true;
  }
  std::string_view s = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < s.size();) {
    char32_t v;
    bool multibyte;
    if (!unquoteChar(s, i, '"', v, multibyte)) return false;
    if (multibyte) {
      strconv::AppendRune(out, v);
    } else {
      out += static_cast<char>(v);
    }
  }
  return true;
}

bool underscoreOK(std::string_view s) {
  // Underscores must sit between digits, or right after a base prefix.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      std::string_view("bBoOxX").find(s[1]) != std::string_view::npos) {
    i = 2;
    saw = '0';
    hex = s[1] == 'x' || s[1] == 'X';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && hexValue(c) >= 0)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64) without a sign, and ParseInt(s, 0, 64).
bool parseUnsigned(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0' && s.size() > 1) {
    char b = s[1];
    if (b == 'x' || b == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (b == 'o' || b == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (b == 'b' || b == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    prefixed = true;
  }
  if (s.empty() && prefixed && base != 8) return false;
  std::uint64_t v = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    int d = hexValue(c);
    if (d < 0 || d >= base) return false;
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) /
                static_cast<unsigned>(base)) {
      return false;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    any = true;
  }
  if (!any && !(prefixed && base == 8)) return false;
  out = v;
  return true;
}

bool parseNumberText(std::string_view text, Number& n, std::string& err) {
  bool hasUnderscore = text.find('_') != std::string_view::npos;
  if (hasUnderscore && !underscoreOK(text)) {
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
  if (!body.empty() && text[0] != '+' && text[0] != '-' && parseUnsigned(body, u)) {
    n.isUint = true;
    n.u = u;
  }
  if (parseUnsigned(body, u)) {
    if (!neg && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      n.isInt = true;
      n.i = static_cast<std::int64_t>(u);
    } else if (neg &&
               u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.isInt = true;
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
    n.isFloat = true;
    n.f = static_cast<double>(n.u);
  } else {
    std::string clean;
    for (char c : text) {
      if (c != '_') clean += c;
    }
    bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
    bool hexExp = clean.find_first_of("pP") != std::string::npos;
    if (!clean.empty() && (!hex || hexExp)) {
      errno = 0;
      char* end = nullptr;
      double f = std::strtod(clean.c_str(), &end);
      bool ok = end == clean.c_str() + clean.size() &&
                !(errno == ERANGE && (f == HUGE_VAL || f == -HUGE_VAL));
      if (ok) {
        if (text.find_first_of(".eEpP") == std::string_view::npos) {
          err = "integer overflow: " + std::string(text);
          return false;
        }
        n.isFloat = true;
        n.f = f;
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

class Parser {
 public:
  Parser(const std::string& name, std::string_view text,
         const std::function<bool(std::string_view)>& hasFunction, TreeSet& trees)
      : name_(name),
        text_(std::make_shared<const std::string>(text)),
        hasFunction_(hasFunction),
        trees_(trees) {}

  void parse() {
    items_ = Lexer(*text_, hasFunction_).run();
    auto main = newTree(name_);
    vars_ = {"$"};
    while (peek().type != Tok::Eof) {
      if (peek().type == Tok::LeftDelim) {
        size_t mark = idx_;
        next();
        if (nextNonSpace().type == Tok::Define) {
          parseDefinition();
          continue;
        }
        idx_ = mark;
      }
      Node n = textOrAction();
      if (isEnd(n) || isElse(n)) errorf(fmt::format("unexpected {}", endOrElse(n)));
      main->root.push_back(std::move(n));
    }
    add(std::move(main));
  }

 private:
  // Pseudo nodes for {{end}} and {{else}}, which close lists.
  static constexpr auto kEnd = static_cast<Node::Type>(100);
  static constexpr auto kElse = static_cast<Node::Type>(101);
  static bool isEnd(const Node& n) { return n.type == kEnd; }
  static bool isElse(const Node& n) { return n.type == kElse; }
  static std::string endOrElse(const Node& n) { return isEnd(n) ? "{{end}}" : "{{else}}"; }

  std::shared_ptr<Tree> newTree(std::string name) {
    auto t = std::make_shared<Tree>();
    t->name = std::move(name);
    t->parseName = name_;
    t->text = text_;
    return t;
  }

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
    const Item& it = items_[std::min(idx_, items_.size() - 1)];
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
  const Item& peekNonSpace() {
    const Item& it = nextNonSpace();
    backup();
    return it;
  }

  static std::string describe(const Item& it) {
    if (it.type == Tok::Eof) return "EOF";
    if (it.type == Tok::Error) return it.val;
    if (it.type >= Tok::Block) return "<" + it.val + ">";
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

  void enter() {
    if (++depth_ > kMaxNesting) errorf("max expression depth exceeded");
  }

  void parseDefinition() {
    const Item& it = nextNonSpace();
    if (it.type != Tok::String && it.type != Tok::RawString) unexpected(it, "define clause");
    std::string name;
    if (!unquote(it.val, name)) errorf("invalid syntax");
    expect(Tok::RightDelim, "define clause");
    auto t = newTree(name);
    auto saved = std::move(vars_);
    vars_ = {"$"};
    Node end;
    t->root = itemList(end);
    if (!isEnd(end)) errorf(fmt::format("unexpected {} in define clause", endOrElse(end)));
    vars_ = std::move(saved);
    add(std::move(t));
  }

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
    size_t mark = vars_.size();
    Node n(type);
    n.pipe = pipeline(context, Tok::RightDelim);
    n.pos = n.pipe->pos;
    if (type == Node::Type::Range) rangeDepth_++;
    Node closer;
    n.list = itemList(closer);
    if (type == Node::Type::Range) rangeDepth_--;
    if (isElse(closer)) {
      n.hasElse = true;
      // {{else if b}} reads as {{else}}{{if b}}...{{end}}, sharing the final {{end}}.
      if (type == Node::Type::If && peek().type == Tok::If) {
        next();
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
    if (!unquote(it.val, name)) errorf("invalid syntax");
    return name;
  }

  Node templateControl() {
    const Item& it = nextNonSpace();
    Node n(Node::Type::Template);
    n.pos = it.pos;
    n.text = templateName(it, "template clause");
    if (nextNonSpace().type != Tok::RightDelim) {
      backup();
      n.pipe = pipeline("template clause", Tok::RightDelim);
    }
    return n;
  }

  Node blockControl() {
    enter();
    const Item& it = nextNonSpace();
    Node n(Node::Type::Template);
    n.pos = it.pos;
    n.text = templateName(it, "block clause");
    n.pipe = pipeline("block clause", Tok::RightDelim);
    auto t = newTree(n.text);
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
        if (context == "range" && pipe->decl.size() < 2) {
          Tok t = peekNonSpace().type;
          if (t == Tok::Variable || t == Tok::RightDelim || t == Tok::RightParen) continue;
          errorf("range can only initialize variables");
        }
        errorf(fmt::format("too many declarations in {}", context));
      }
      idx_ = mark;  // the variable is an operand, not a declaration
      break;
    }
    while (true) {
      const Item& it = nextNonSpace();
      if (it.type == end) {
        if (pipe->cmds.empty()) errorf(fmt::format("missing value for {}", context));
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

  Command command() {
    Command cmd;
    cmd.pos = peekNonSpace().pos;
    while (true) {
      peekNonSpace();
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
    if (peek().type == Tok::Field) {
      std::uint32_t pos = peek().pos;
      std::vector<std::string> fields;
      while (peek().type == Tok::Field) fields.push_back(next().val.substr(1));
      switch (node->type) {
        case Arg::Type::Field:
        case Arg::Type::Variable:
          node->pos = pos;
          for (auto& f : fields) node->ident.push_back(std::move(f));
          break;
        case Arg::Type::Bool:
        case Arg::Type::String:
        case Arg::Type::Number:
        case Arg::Type::Nil:
        case Arg::Type::Dot:
          errorf(fmt::format("unexpected . after term {}", quote(toString(*node))));
        default: {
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
        if (!unquoteChar(body, i, '\'', r, multibyte)) errorf("invalid syntax");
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
        a.quoted = it.val;
        if (!unquote(it.val, a.text)) errorf("invalid syntax");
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
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  std::uint32_t actionPos_ = 0;  // where the action being parsed starts
  bool inAction_ = false;
  int depth_ = 0;
};

void writeList(std::string& out, const std::vector<Node>& list);

}  // namespace

void lineAndColumn(std::string_view text, std::uint32_t pos, int& line, int& col) {
  std::string_view before = text.substr(0, std::min<size_t>(pos, text.size()));
  line = 1;
  for (char c : before) line += c == '\n';
  size_t nl = before.rfind('\n');
  col = static_cast<int>(nl == std::string_view::npos ? before.size() : before.size() - nl - 1);
}

bool isEmptyTree(const std::vector<Node>& list) {
  for (const Node& n : list) {
    if (n.type != Node::Type::Text) return false;
    for (char c : n.text) {
      if (!isSpace(c) && c != '\v' && c != '\f') return false;
    }
  }
  return true;
}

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

std::string toString(const Arg& a) {
  switch (a.type) {
    case Arg::Type::Field: {
      std::string s;
      for (const auto& f : a.ident) s += "." + f;
      return s;
    }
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
    case Arg::Type::Chain: {
      std::string s =
          a.base->type == Arg::Type::Pipe ? "(" + toString(*a.base) + ")" : toString(*a.base);
      for (const auto& f : a.ident) s += "." + f;
      return s;
    }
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
      if (n.hasElse) {
        s += "{{else}}";
        writeList(s, n.elseList);
      }
      return s + "{{end}}";
    }
    case Node::Type::Template:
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
