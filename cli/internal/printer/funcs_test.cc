/*
 * Checks the template functions and their helpers with tables of cases. abbreviateLogger,
 * stripEscapes and colourWanted are called directly, while the colour functions and abbr run
 * through a printer with a go-template output, so that parsing and argument passing are covered
 * too. SCOPED_TRACE names the failing case.
 */
#include "cli/internal/printer/funcs.h"

#include <gtest/gtest.h>

#include <map>

#include "cli/internal/printer/records.h"
#include "cli/internal/printer/testutil.h"

namespace tovra::printer {
namespace {

// As the width shrinks, the cart name first loses letters of domain and then, at 20, of its last
// segment; widths 0 and -1 give an empty text.
TEST(AbbreviateLogger, CutsLeadingSegmentsFirst) {
  const std::string cart = "com.example.shoppingcart.domain.ShoppingCartEntity";
  struct Case {
    int width;
    std::string name, want;
  } cases[] = {
      {30, cart, "c.e.s.domai.ShoppingCartEntity"},
      {20, cart, "c.e.s.d.ShoppingCart"},
      {10, cart, "c.e.s.d.Sh"},
      {8, "org.foo.Bar", "o.fo.Bar"},
      {3, "nodotsatall", "nod"},
      {4, "abc.de.f", ".d.f"},
      {0, cart, ""},
      {-1, "short", ""},
      {30, "short.name", "short.name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.width));
    EXPECT_EQ(abbreviateLogger(c.width, c.name), c.want);
  }
}

// With colour off, even nested styles leave the plain name; an empty text gets no sequences even
// with colour on.
TEST(TemplateFuncs, ColoursOnlyWhenAsked) {
  struct Case {
    std::string tmpl;
    bool colour;
    std::string want;
  } cases[] = {
      {"{{red .Name}}", true, "\x1b[31merror\x1b[0m"},
      {"{{red .Name}}", false, "error"},
      {"{{bgCyan .Name}}{{bold .Name}}{{italic .Name}}{{underline .Name}}", true,
       "\x1b[46merror\x1b[0m\x1b[1merror\x1b[0m\x1b[3merror\x1b[0m\x1b[4merror\x1b[0m"},
      {"{{red \"\"}}", true, ""},
      {"{{green (red .Name)}}", false, "error"},
      {"{{.Name | abbr 3}}", false, "err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    testing::Harness h("go-template=" + c.tmpl, "", false, false, c.colour);
    ASSERT_TRUE(h.p->Object(RegionInfo{.Name = "error"}));
    EXPECT_EQ(h.out.str(), c.want);
  }
}

// ESC [K goes as well, though it sets no colour; the unfinished sequence in the second text stays.
TEST(StripEscapes, RemovesSelectGraphicRendition) {
  EXPECT_EQ(stripEscapes("\x1b[1;31mred\x1b[0m plain \x1b[K"), "red plain ");
  EXPECT_EQ(stripEscapes("cut \x1b[12"), "cut \x1b[12");
}

TEST(ColourWanted, TerminalOnlyAndNotWhenRefused) {
  // Unset variables read as an empty string, which colourWanted takes as absent.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? std::string() : it->second;
    };
  };
  EXPECT_TRUE(colourWanted(env({{"TERM", "xterm"}}), true));
  EXPECT_FALSE(colourWanted(env({{"TERM", "xterm"}}), false));
  EXPECT_FALSE(colourWanted(env({{"TERM", "dumb"}}), true));
  EXPECT_FALSE(colourWanted(env({{"NO_COLOR", "1"}}), true));
}

}  // namespace
}  // namespace tovra::printer
