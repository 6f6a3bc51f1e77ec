// The YAML form of the configuration and cache documents. Every key is
// written, also when empty; keys of `values` come out sorted.
#pragma once

#include <string>
#include <string_view>

#include "cli/internal/config/config.h"
#include "lib/base/error.h"

namespace tovra::config {

// Keys absent from `text` keep the values of `defaults`, unknown keys and null
// entries of `contexts` are skipped. Fails on text that is not YAML or holds
// a value of the wrong kind, naming the line and column.
base::Result<ConfigData> parseConfigData(std::string_view text, ConfigData defaults);

// Fails only on text that is no cache, so that a file the user named by mistake is not taken
// for one: text that is not YAML or not a mapping, or a mapping without `command-version`
// that holds a key no cache has (a configuration file). Empty text gives `defaults`, and a
// value of the wrong kind keeps its default while the rest is read.
base::Result<CacheData> parseCacheData(std::string_view text, CacheData defaults);

base::Result<std::string> encodeConfigData(const ConfigData& data);
base::Result<std::string> encodeCacheData(const CacheData& data);

// Whether a YAML reader of the older rules would read `s` as a number (decimal, hexadecimal,
// octal, binary, base 60, infinite or not a number) or a time; such text is written quoted.
bool looksLikeNumberOrTime(std::string_view s);

}  // namespace tovra::config
