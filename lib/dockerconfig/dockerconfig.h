// The container engine's client configuration file, "config.json" in its
// configuration directory. Only the map of credential helpers is read and
// changed; the rest of the document is written back in the very text it was
// read in, and so are the helpers that stay as they were.
#pragma once

#include <map>
#include <string>

#include "lib/base/error.h"

namespace dockerconfig {

// The configuration directory: `dockerConfigVariable` (DOCKER_CONFIG) when it
// is set, else ".docker" in `home`.
std::string Dir(const std::string& dockerConfigVariable, const std::string& home);

struct ConfigFile {
  std::string Filename{};  // DIR/config.json
  // "credHelpers": registry host to helper name.
  std::map<std::string, std::string> CredentialHelpers{};
  // The whole document's text as read, "{}" for a missing file.
  std::string document = "{}";
  // Whether the file was there when it was read.
  bool found = false;
};

// The file in `dir`; a missing one is empty.
base::Result<ConfigFile> Load(const std::string& dir);

// Writes the document with the credential helpers of `file` into a new file
// (mode 0600) beside the old one and puts it in its place, so a reader sees
// either the old document or the new one, whole. A symbolic link stays and
// its target is replaced. The directory is made (mode 0700) when missing.
// The file must still hold the text it was read with (or still be missing)
// just before it is replaced: another program's change made since is not
// written over, and the save fails saying so.
base::Result<void> Save(const ConfigFile& file);

}  // namespace dockerconfig
