// Go's quoting of strings and runes, and the UTF-8 reading it rests on. Every
// text that reaches a user as a Go literal ("unknown command \"x\"", template
// errors, field values) goes through here, so they all escape alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strconv {

// strconv.Quote: a double-quoted literal; invalid bytes become \xNN, code
// points that are not printable \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);
// Quote with `quote` ('"' or '\'') as the delimiter; asciiOnly escapes every
// code point outside ASCII as well (strconv.QuoteToASCII).
std::string QuoteWith(std::string_view s, char quote, bool asciiOnly);
// One code point escaped as it stands inside a literal delimited by `quote`.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly);
// Whether a code point changes how a terminal shows the text around it rather
// than being shown: the C0 and C1 controls, DEL, and the bidirectional
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069), which
// reorder what follows them so that a line reads other than it is.
bool IsDisplayControl(char32_t r);
// Text from outside as a terminal may show it: every display control escaped
// as inside a literal (\x1b, \n, \u009b, \u202e) and bytes that are not
// UTF-8 as \xNN, so it can neither drive the terminal, nor break a line, nor
// reorder it; with `keepLines` line ends and tabs stay.
std::string EscapeControls(std::string_view text, bool keepLines);
// The same, appended to `out`.
void AppendEscapedControls(std::string& out, std::string_view text, bool keepLines);
// At most `max` bytes of `text`, cut at a character boundary, with a note of
// how long it was: "abc... (5000 bytes in all)".
std::string Shorten(std::string_view text, std::size_t max);
// How many bytes of a peer's body an error quotes.
inline constexpr std::size_t kSnippetSize = 512;
// What an error quotes of a peer's body: without the white space around it,
// shortened to kSnippetSize bytes and on one line (its line ends, tabs and
// other display controls escaped) when it is text (UTF-8 without control
// characters but line ends and tabs), else "N bytes that are not text".
std::string Snippet(std::string_view body);
// A double-quoted literal escaping only the quote, the backslash and the
// ASCII control bytes (as \xNN); every other byte stays as it is.
std::string QuoteControlBytes(std::string_view s);
// strconv.CanBackquote: s fits a raw `...` literal unchanged.
bool CanBackquote(std::string_view s);

// One code point of UTF-8 text at s[i]. An invalid sequence reads as U+FFFD
// of size 1; overlong forms, surrogates and values above U+10FFFF are invalid.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& size);
// The length (1 to 4) of the valid sequence that starts s, 0 when there is none.
int ValidLength(std::string_view s);
// UTF-8 of r; surrogates and values above U+10FFFF are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
// The character a one-letter JSON string escape stands for ('\n' for 'n'); none for 'u'
// and for letters that are no escape.
std::optional<char> JSONEscape(char e);
// The number of code points, each invalid byte counting as one.
std::size_t RuneCount(std::string_view s);
// unicode.IsPrint, except that unassigned code points count as printable:
// false for controls, spaces other than U+0020, format characters,
// surrogates, private use and non-characters.
bool IsPrint(char32_t r);

// strconv.UnquoteChar: one character or escape at s[i] of a literal quoted by
// `q`, advancing i past it. `multibyte` tells whether `value` is a code point
// (else a single byte, from \x or an octal escape). False on a bad escape or
// an unescaped `q`.
bool UnquoteChar(std::string_view s, std::size_t& i, char q, char32_t& value, bool& multibyte);
// strconv.Unquote of a "..." or `...` literal; a raw literal drops its
// carriage returns.
bool Unquote(std::string_view lit, std::string& out);
// strconv.ParseUint(s, 0, 64): decimal, or 0x, 0o, 0b or 0 for octal, with
// underscores between digits; no sign. False on bad syntax and overflow.
bool ParseUint(std::string_view s, std::uint64_t& out);
// Go's rule for underscores in a number literal with an optional sign: only
// between digits, or right after a base prefix.
bool UnderscoreOK(std::string_view s);

}  // namespace strconv
