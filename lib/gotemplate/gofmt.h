// Printing values the way Go's fmt package does, for print, printf, println
// and for the text of every action: "%v" of a map is map[k:v] with sorted
// keys, of a list [a b], of nil <nil>; printf knows Go's verbs, flags, widths,
// precisions and its in-band error texts such as "%!d(string=x)".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/gotemplate/template.h"
#include "lib/strconv/strconv.h"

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
inline std::string quote(std::string_view s) { return strconv::Quote(s); }
// strconv.FormatFloat(v, fmt, prec, 64) for fmt 'e', 'E', 'f', 'g', 'G';
// prec -1 gives the shortest text that reads back as v.
std::string formatFloat(double v, char fmt, int prec);

}  // namespace gotemplate
