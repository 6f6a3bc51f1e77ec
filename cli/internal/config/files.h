// File steps of the configuration store; errors read like "open PATH: reason".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tovra::config {

// Creates the file empty (0600, its folders 0755) unless something exists at
// `path`; an existing file is never changed, also one that another process
// creates meanwhile.
base::Result<void> initConfigFile(const std::string& path);

// The most a configuration or cache file may take.
inline constexpr std::size_t kMaxConfigFile = 4 << 20;
// The most a descriptor (of a service, a route, the observability settings) may take.
inline constexpr std::size_t kMaxDescriptor = 8 << 20;
// The most a file of key or credential bytes may take.
inline constexpr std::size_t kMaxKeyFile = 1 << 20;

// The whole file, at most `limit` bytes: past them "read PATH: larger than LIMIT bytes".
base::Result<std::string> readFile(const std::string& path, std::size_t limit);

// readFile for the configuration and cache files, which a user may name: a character device
// (/dev/null) reads as empty and is not opened, and what is neither that nor a regular file
// (a FIFO, a socket, a directory) is refused, "read PATH: not a regular file but a FIFO",
// without waiting for a writer.
base::Result<std::string> readStoreFile(const std::string& path, std::size_t limit);

enum class Flush { kToDisk, kNo };

// Writes `data` over the file at `path` as replaceFile does (a temporary file renamed over it,
// so that a full disk leaves the old content whole), but the file keeps the mode it had, and a
// new one gets `mode` less the process's file-creation mask. Something at `path` that is not a
// regular file (a terminal, a pipe, a device) is written in place. For files the user asked
// for by name; the program's own files go through replaceFile.
base::Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode);

// Writes a temporary file beside the target (beside a symlink's target, so
// the link stays) and renames it over the old file: a killed process or a
// full disk leaves the old file or the new one, never a part, and the result
// has mode 0600 whatever the old file had, and the old file's owner and group
// where the process may give them. With Flush::kToDisk the data reaches the
// disk before the rename, so a power cut leaves a whole file too; kNo saves
// that wait for files whose loss costs only a fetch. Temporary files of this
// file that a killed save left, a minute old or more, are removed. What is at
// `path` and is not a regular file is never replaced: nothing is written to a
// character device (/dev/null), and anything else (a FIFO, a socket, a
// directory) is refused, "write PATH: not a regular file but a FIFO".
base::Result<void> replaceFile(const std::string& path, const std::string& data,
                               Flush flush = Flush::kToDisk);

}  // namespace tovra::config
