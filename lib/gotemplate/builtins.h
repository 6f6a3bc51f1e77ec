// The builtin functions of the template language that work on values alone.
// A failure carries the text that follows "error calling NAME: ".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/gotemplate/template.h"

namespace gotemplate {

base::Result<Value> index(const Value& item, std::span<const Value> indexes);
base::Result<Value> slice(const Value& item, std::span<const Value> indexes);
base::Result<Value> length(const Value& item);

base::Result<bool> eq(const Value& a, std::span<const Value> others);
base::Result<bool> lt(const Value& a, const Value& b);
base::Result<bool> le(const Value& a, const Value& b);

// No value, or the untyped nil.
bool isNil(const Value& v);

// Go's truth: false, 0, nil, no value and empty strings, lists and maps are false.
bool truth(const Value& v);

std::string htmlEscape(std::string_view s);
std::string jsEscape(std::string_view s);
std::string urlQueryEscape(std::string_view s);

}  // namespace gotemplate
