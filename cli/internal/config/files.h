// File steps of the configuration store; errors read like "open PATH: reason".
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tovra::config {

// Creates the file empty (0600, its folders 0755) unless something exists at
// `path`; an existing file is never changed, also one that another process
// creates meanwhile.
base::Result<void> initConfigFile(const std::string& path);

base::Result<std::string> readFile(const std::string& path);

// Writes `data` over the file at `path`, truncating one that exists (which keeps its mode) or
// creating it with `mode` less the process's file-creation mask. For files the user asked for
// by name; the program's own files go through replaceFile.
base::Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode);

enum class Flush { kToDisk, kNo };

// Writes a temporary file beside the target (beside a symlink's target, so
// the link stays) and renames it over the old file: a killed process or a
// full disk leaves the old file or the new one, never a part, and the result
// has mode 0600 whatever the old file had, and the old file's owner and group
// where the process may give them. With Flush::kToDisk the data reaches the
// disk before the rename, so a power cut leaves a whole file too; kNo saves
// that wait for files whose loss costs only a fetch. Temporary files of this
// file that a killed save left, a minute old or more, are removed.
base::Result<void> replaceFile(const std::string& path, const std::string& data,
                               Flush flush = Flush::kToDisk);

}  // namespace tovra::config
