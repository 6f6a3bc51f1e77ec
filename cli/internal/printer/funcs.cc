/*
 * Builds the function table for user templates and holds the text helpers behind it. The style
 * functions wrap their text in escape sequences or, with colour off, pass it through stripEscapes;
 * abbr limits its width and hands over to abbreviateLogger. The colour choice is fixed when
 * templateFuncs runs, so colourWanted has to be asked first. Nothing here keeps state between
 * calls.
 */
#include "cli/internal/printer/funcs.h"

#include <fmt/format.h>

#include <vector>

namespace tovra::printer {
namespace {

struct Style {
  const char* name;
  int code;
};

// The bg codes are the foreground codes plus 10: red is 31, bgRed 41.
constexpr Style kStyles[] = {
    {"black", 30},   {"red", 31},      {"green", 32},  {"yellow", 33},    {"blue", 34},
    {"magenta", 35}, {"cyan", 36},     {"white", 37},  {"bgBlack", 40},   {"bgRed", 41},
    {"bgGreen", 42}, {"bgYellow", 43}, {"bgBlue", 44}, {"bgMagenta", 45}, {"bgCyan", 46},
    {"bgWhite", 47}, {"bold", 1},      {"italic", 3},  {"underline", 4},
};

}  // namespace

std::string stripEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      // Parameter and intermediate bytes, then one final byte.
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x3f)
        ++j;
      if (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x40 &&
          static_cast<unsigned char>(text[j]) <= 0x7e) {
        // Stepping to the final byte lets the loop's ++i move past it. A sequence that breaks off
        // before its final byte does not get here and is copied as it stands.
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

gotemplate::FuncMap templateFuncs(bool colour) {
  gotemplate::FuncMap fns;
  for (const Style& s : kStyles) {
    int code = s.code;
    fns[s.name] = gotemplate::Function{
        .params = {gotemplate::Param::String},
        .variadic = false,
        .call = [code, colour](
                    std::span<const gotemplate::Value> args) -> base::Result<gotemplate::Value> {
          const std::string& text = args[0].asString();
          if (text.empty()) return gotemplate::Value::OfString("");
          if (!colour) return gotemplate::Value::OfString(stripEscapes(text));
          return gotemplate::Value::OfString(fmt::format("\x1b[{}m{}\x1b[0m", code, text));
        },
    };
  }
  fns["abbr"] = gotemplate::Function{
      .params = {gotemplate::Param::Int, gotemplate::Param::String},
      .variadic = false,
      .call = [](std::span<const gotemplate::Value> args) -> base::Result<gotemplate::Value> {
        std::int64_t width = args[0].asInt();
        // Both limits come before the cast to int, which would turn 4294967297 into 1.
        if (width > 1 << 20) width = 1 << 20;
        if (width < -1) width = -1;
        return gotemplate::Value::OfString(
            abbreviateLogger(static_cast<int>(width), args[1].asString()));
      },
  };
  return fns;
}

bool colourWanted(const std::function<std::string(const std::string&)>& getenv,
                  bool streamIsTerminal) {
  // An empty NO_COLOR counts as not set.
  if (!getenv("NO_COLOR").empty()) return false;
  if (getenv("TERM") == "dumb") return false;
  return streamIsTerminal;
}

std::string abbreviateLogger(int width, std::string_view name) {
  if (width < 0) return "";
  if (name.size() <= static_cast<std::size_t>(width)) return std::string(name);
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    std::size_t dot = name.find('.', start);
    segments.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string result;
  std::string_view sep;
  bool added = false;
  long w = width;
  for (long i = static_cast<long>(segments.size()) - 1; i >= 0; --i) {
    long len = static_cast<long>(result.size());
    if (len == w) break;
    // One byte left holds a dot but no letter: abc.de.f at width 4 becomes .d.f.
    if (added && w == len + 1) return "." + result;
    // Each of the i segments still to come needs a byte and a dot, hence 2 * i. At width 30, with
    // the last of five segments 18 bytes long, the room is 30 - 8 = 22 and it stays whole; the
    // next one gets 30 - 18 - 6 - 1 = 5 bytes.
    long room = w - len - 2 * i - (added ? 1 : 0);
    if (room < 1) room = 1;
    std::string_view seg = segments[static_cast<std::size_t>(i)];
    std::string part(seg.substr(0, static_cast<std::size_t>(room)));
    result = part + std::string(sep) + result;
    sep = ".";
    added = true;
  }
  return result;
}

}  // namespace tovra::printer
