// Printing values the way Go's fmt package does, for print, printf, println
// and for the text of every action: "%v" of a map is map[k:v] with sorted
// keys, of a list [a b], of nil <nil>; printf knows Go's verbs, flags, widths,
// precisions and its in-band error texts such as "%!d(string=x)".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/gotemplate/template.h"

namespace gotemplate {

// fmt.Sprint: a blank between two operands when neither is a string.
void sprint(std::string& out, std::span<const Value> args);
// fmt.Sprintln: blanks between all operands and a line end.
void sprintln(std::string& out, std::span<const Value> args);
// fmt.Sprintf.
void sprintf(std::string& out, std::string_view format, std::span<const Value> args);
// "%v" of one value; a missing value prints as <nil>.
void printValue(std::string& out, const Value& v);

// strconv.Quote: a double-quoted Go string literal.
std::string quote(std::string_view s);
// strconv.FormatFloat(v, fmt, prec, 64) for fmt 'e', 'E', 'f', 'g', 'G';
// prec -1 gives the shortest text that reads back as v.
std::string formatFloat(double v, char fmt, int prec);

// One code point of UTF-8 text at s[i]; an invalid byte reads as U+FFFD of size 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& size);
void appendRune(std::string& out, char32_t r);
size_t runeCount(std::string_view s);
// unicode.IsPrint, close enough for escaping: false for controls, for spaces
// other than U+0020, format characters and private-use code points.
bool isPrint(char32_t r);

}  // namespace gotemplate
