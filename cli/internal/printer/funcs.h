// The functions that user templates may call beside the template language's
// own: colours and styles for log lines and results, and the abbreviation of
// dotted logger names.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/gotemplate/template.h"

namespace tovra::printer {

// black, red, green, yellow, blue, magenta, cyan, white, their bg* forms, bold,
// italic, underline: the text wrapped in its escape sequence and the reset
// sequence when `colour` is on; otherwise the text with any escape sequences
// removed. abbr WIDTH NAME: abbreviateLogger.
gotemplate::FuncMap templateFuncs(bool colour);

// Whether output to a stream may be coloured: not when NO_COLOR is set, when
// TERM is "dumb" or when the stream is not a terminal. Decide once at start.
bool colourWanted(const std::function<std::string(const std::string&)>& getenv,
                  bool streamIsTerminal);

// A dotted name cut to at most `width` bytes, leading segments first, keeping
// as much of the last segment as fits: c.e.s.domai.ShoppingCartEntity.
std::string abbreviateLogger(int width, std::string_view name);

// The text without ANSI escape sequences (ESC "[" parameters final byte).
std::string stripEscapes(std::string_view text);

}  // namespace tovra::printer
