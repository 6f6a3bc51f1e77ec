/*
 * Cuts template text into items with a cursor that switches between two modes, plain text and the
 * inside of an action. The bytes from start_ to pos_ are the pending item; emit() stores them and
 * moves start_ up, and code that wants bytes dropped, such as trimmed blanks or comments, moves
 * start_ itself. lexLeftDelim() enters an action, lexInsideAction() picks a routine by the next
 * byte, and lexRightDelim() returns to text. The first error stores its message as the last item
 * and ends the scan.
 */
#include "lib/gotemplate/lexer.h"

#include "lib/gotemplate/gofmt.h"
#include "lib/strconv/strconv.h"

namespace gotemplate {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isAlnumByte(unsigned char c) {
  // Bytes of non-ASCII code points count as letters.
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c >= 0x80;
}

// Describes the whole code point at byte i for an error message: é gives U+00E9 'é', while an
// unprintable character such as byte 7 gives only U+0007.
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

// Good for one run(), which moves the items out. The input and the predicate are borrowed and must
// outlive the object.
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
  // The item is placed at start_, where the pending item begins, not at the byte where the scan
  // stopped. Setting done_ means that no Eof item follows.
  void error(std::string msg) {
    items_.push_back(Item{Tok::Error, static_cast<std::uint32_t>(start_), std::move(msg)});
    done_ = true;
  }
  bool startsWith(size_t at, std::string_view p) const {
    // substr throws when at lies beyond the end, so the bound is tested first; at the very end it
    // yields an empty view and the answer is false.
    return at <= in_.size() && in_.substr(at).starts_with(p);
  }
  // The blank after the minus is required: "{{- 3}}" trims and holds 3, while "{{-3}}" holds the
  // number -3.
  bool hasLeftTrimMarker(size_t at) const {
    return at + 1 < in_.size() && in_[at] == '-' && isSpace(in_[at + 1]);
  }
  bool hasRightTrimMarker(size_t at) const {
    return at + 1 < in_.size() && isSpace(in_[at]) && in_[at + 1] == '-';
  }
  // At a right delimiter, with or without the trim marker " -".
  bool atRightDelim(bool& trim) const {
    // Set on both outcomes, because the callers pass an uninitialised variable.
    trim = false;
    if (hasRightTrimMarker(pos_) && startsWith(pos_ + 2, "}}")) {
      trim = true;
      return true;
    }
    return startsWith(pos_, "}}");
  }
  // Tells whether a word, field or variable may end at pos_. The dot is included so that ".a.b" is
  // cut into ".a" and ".b". The equals sign is not, so "$x:=1" is accepted but "$x=1" needs a
  // blank before the sign.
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
        // emit() would take everything up to pos_, including the blanks just trimmed, so the
        // shortened text is stored directly. Text that was all blanks leaves no item.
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
    // A comment must follow the delimiter or its trim marker at once. The 2 in afterMarker covers
    // the minus and one blank.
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
      // Leaves the marker out of the item, whose value is "}}" in both forms.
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
    // Tested before blanks and numbers, since otherwise the " -" of a trim marker would be read as
    // a space and the start of a number.
    if (atRightDelim(trim)) {
      if (parenDepth_ == 0) return lexRightDelim(trim);
      return error("unclosed left paren");
    }
    if (pos_ >= in_.size()) return error("unclosed action");
    char c = in_[pos_];
    if (isSpace(c)) return lexSpace();
    // From here pos_ is past c. Routines that need to see the first byte themselves, for numbers
    // and identifiers, are entered after stepping back.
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
      // With two blanks before "-}}", the last is given back: one blank becomes a Space item, and
      // the next round finds " -}}" as a closing delimiter.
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
      // The byte after a backslash is skipped unread, so \" does not close the string. Escapes
      // stay undecoded in the item; the parser resolves them.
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
    // The dot or dollar sign is already consumed. Standing alone, "." is a Dot and "$" a Variable
    // with that one-character name.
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

  // Checks only the rough shape; parseNumberText() in the parser decides whether the text is a
  // number. A lone "+" passes here and fails there.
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
    // The length tells the digit sets apart: 11 is decimal, 23 is hexadecimal. In hexadecimal e is
    // a digit, so the exponent there is marked by p.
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

}  // namespace

// The items own copies of their text, so the result stays valid after input is gone.
std::vector<Item> lex(std::string_view input,
                      const std::function<bool(std::string_view)>& hasFunction) {
  return Lexer(input, hasFunction).run();
}

}  // namespace gotemplate
