/*
 * Case mapping here looks at one byte at a time and changes only A-Z and a-z, whatever the locale.
 * The splitting functions all go through one loop, and trimming both ends is a left trim followed
 * by a right trim. Trimming and splitting return views into the caller's text, which must outlive
 * them, while the case functions return new strings.
 */
#include "lib/strings/strings.h"

namespace strings {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::vector<std::string_view> cut(std::string_view s, std::string_view sep, bool keepSep) {
  std::vector<std::string_view> out;
  // An empty separator would be found at 0 and remove nothing, so the loop would never end.
  if (sep.empty()) return {s};
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, keepSep ? at + sep.size() : at));
    s.remove_prefix(at + sep.size());
  }
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t first = s.find_first_not_of(cutset);
  // When every byte is in cutset the result is empty but still points at the end of s.
  return first == std::string_view::npos ? s.substr(s.size()) : s.substr(first);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t last = s.find_last_not_of(cutset);
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, kSpace); }

std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The separator view points at the parameter and dies with this call; the pieces point only into
  // s.
  return cut(s, std::string_view(&sep, 1), false);
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  return cut(s, sep, false);
}

std::vector<std::string_view> SplitAfter(std::string_view s, std::string_view sep) {
  return cut(s, sep, true);
}

}  // namespace strings
